# Fuzz targets of the web-bridge core's readers of a page's input (see docs/fuzz.md).
# TIMEOUT 2: a player waits on these readers; an input that takes seconds is a finding.
qv_fuzz_target(page_options fuzz/page_options_fuzz.cpp LIBS qv_plugin_core qv_test_support TIMEOUT 2)
qv_fuzz_target(signed_address fuzz/signed_address_fuzz.cpp LIBS qv_plugin_core qv_test_support TIMEOUT 2)
