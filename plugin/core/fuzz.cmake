# Fuzz targets of the web-bridge core's readers of a page's input (see docs/fuzz.md).
qv_fuzz_target(page_options fuzz/page_options_fuzz.cpp LIBS qv_plugin_core qv_test_support)
qv_fuzz_target(signed_address fuzz/signed_address_fuzz.cpp LIBS qv_plugin_core qv_test_support)
