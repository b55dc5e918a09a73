# Fuzz targets of the launcher user interface's readers of outside input (see docs/fuzz.md).
qv_fuzz_target(skin fuzz/skin_fuzz.cpp LIBS qv_launcher_skin qv_launcher_skin_widgets qv_window_lsan_suppressions)
qv_fuzz_target(skin_image fuzz/skin_image_fuzz.cpp LIBS qv_gfx)
qv_fuzz_target(server_info fuzz/server_info_fuzz.cpp LIBS qv_launcher_startup_core qv_launcher_dialogs)
