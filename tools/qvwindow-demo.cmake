# qvwindow-demo: the window layer on the screen (GTK) or drawn headless into a PNG.
add_executable(qvwindow-demo ${CMAKE_CURRENT_LIST_DIR}/qvwindow-demo.cpp)
target_link_libraries(qvwindow-demo PRIVATE qv_window_gtk qv_window qv_platform)

# Needs the X server the test command starts (label display); GTK and WebKit keep
# process-lifetime allocations that the leak checker would report, hence no sanitizer run.
qv_test(window_demo_test
  SOURCES tests/window_demo_test.cpp
  LIBS qv_gfx qv_platform
  LABELS display
  NO_SANITIZE SERIAL)
add_dependencies(window_demo_test qvwindow-demo)
