# Fuzz targets of this folder's readers of outside input (see docs/fuzz.md).
qv_fuzz_target(update_answers fuzz/update_answers_fuzz.cpp LIBS qv_usclient)
