# Fuzz targets of the launcher user interface's readers of outside input (see docs/fuzz.md).
# TIMEOUT 2: a player waits on these readers; an input that takes seconds is a finding.
# MAX_LEN: an XML text just past its size bound (the start-up answers hold five of them); for
# pictures, 4 MiB: long enough for a costly picture (10 million clear codes, a megabyte of image
# data after the rows) to take seconds where the reader misses its cost, and so, past TIMEOUT 2,
# to show as a finding.
qv_fuzz_target(skin fuzz/skin_fuzz.cpp LIBS qv_launcher_skin qv_launcher_skin_widgets qv_window_lsan_suppressions TIMEOUT 2 MAX_LEN 262145)
qv_fuzz_target(skin_image fuzz/skin_image_fuzz.cpp LIBS qv_gfx TIMEOUT 2 MAX_LEN 4194304)
qv_fuzz_target(server_info fuzz/server_info_fuzz.cpp LIBS qv_launcher_startup_core qv_launcher_dialogs TIMEOUT 2 MAX_LEN 327690)
