# Fuzz targets of this folder's readers of outside input (see docs/fuzz.md).
qv_fuzz_target(metainfo fuzz/metainfo_fuzz.cpp LIBS qv_p2p_formats)
qv_fuzz_target(packed_file fuzz/packed_file_fuzz.cpp LIBS qv_p2p_formats)
qv_fuzz_target(peerwire fuzz/peerwire_fuzz.cpp LIBS qv_p2p_peerwire)
qv_fuzz_target(peerwire_engine fuzz/peerwire_engine_fuzz.cpp LIBS qv_p2p_session qv_p2p_peerwire qv_p2p_torrent)
qv_fuzz_target(tracker_reply fuzz/tracker_reply_fuzz.cpp LIBS qv_p2p_tracker)
