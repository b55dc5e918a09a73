# Fuzz targets of the launcher core's readers of outside input (see docs/fuzz.md).
# TIMEOUT 2: a player waits on these readers; an input that takes seconds is a finding.
# MAX_LEN: an XML text just past its size bound.
qv_fuzz_target(launcher_pack fuzz/launcher_pack_fuzz.cpp LIBS qv_launcher_services TIMEOUT 2)
qv_fuzz_target(message_table fuzz/message_table_fuzz.cpp LIBS qv_launcher_services TIMEOUT 2 MAX_LEN 262145)
qv_fuzz_target(game_info fuzz/game_info_fuzz.cpp LIBS qv_launcher_services TIMEOUT 2 MAX_LEN 65537)
qv_fuzz_target(launcher_command_line fuzz/launcher_command_line_fuzz.cpp LIBS qv_launcher_services TIMEOUT 2)
