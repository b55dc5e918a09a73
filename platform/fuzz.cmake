# Fuzz targets of this folder's readers of outside input (see docs/fuzz.md).
qv_fuzz_target(ini_file fuzz/ini_file_fuzz.cpp LIBS qv_platform)
qv_fuzz_target(registry_store fuzz/registry_store_fuzz.cpp LIBS qv_platform)
# TIMEOUT 2: a player waits for a licence page; an input that takes seconds is a finding.
qv_fuzz_target(rich_text fuzz/rich_text_fuzz.cpp LIBS qv_window TIMEOUT 2)
