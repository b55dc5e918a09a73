# The launcher's command line (option syntax, splitter, parsed record, start-up checks). A
# component of its own without windows, so the browser plug-in links the same splitter.
qv_component(qv_launcher_cmdline
  SOURCES command_line.cpp
  DEPS qv_platform qv_util)

qv_test(launcher_cmdline_test
  SOURCES tests/command_line_test.cpp
  LIBS qv_launcher_cmdline)

