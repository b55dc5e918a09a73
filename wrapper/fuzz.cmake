# Fuzz targets of the wrapper's readers of outside input (see docs/fuzz.md).
qv_fuzz_target(older_server_answer fuzz/older_server_answer_fuzz.cpp LIBS qv_wrapper qv_fuzz_peer)
