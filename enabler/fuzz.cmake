# Fuzz targets of the enabler's readers of the browsers' preference files (see docs/fuzz.md).
qv_fuzz_target(firefox_prefs fuzz/firefox_prefs_fuzz.cpp LIBS qv_enabler qv_test_support)
qv_fuzz_target(chrome_policy fuzz/chrome_policy_fuzz.cpp LIBS qv_enabler qv_test_support)
