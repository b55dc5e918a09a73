# Fuzz targets of this folder's readers of outside input (see docs/fuzz.md).
qv_fuzz_target(metainfo fuzz/metainfo_fuzz.cpp LIBS qv_p2p_formats)
