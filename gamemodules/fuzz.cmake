# Fuzz targets of the game modules' readers of outside input (see docs/fuzz.md).
qv_fuzz_target(varneth_feed fuzz/varneth_feed_fuzz.cpp LIBS qv_varnethint qv_fuzz_peer)
qv_fuzz_target(varneth_gzip fuzz/varneth_gzip_fuzz.cpp LIBS qv_varnethint qv_test_support)
qv_fuzz_target(varneth_pack_index fuzz/varneth_pack_index_fuzz.cpp LIBS qv_varnethint qv_test_support)
qv_fuzz_target(v2_session fuzz/v2_session_fuzz.cpp LIBS qv_fuzz_peer qv_platform DEPENDS QVV2Updater patchw32)
qv_fuzz_target(v2_patch_file fuzz/v2_patch_file_fuzz.cpp LIBS qv_test_support qv_platform DEPENDS patchw32)
