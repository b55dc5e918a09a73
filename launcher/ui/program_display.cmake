# The start of a windowed program on the GTK backend, shared by QVLauncher and HostSurvey.
qv_component(qv_program_display
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_display.cpp
  DEPS qv_window_gtk qv_gfx)
