# The skinned controls over the system classes: button, check box, two-line label, edit field,
# scroll bars, list view with its header.
qv_component(qv_launcher_skin_widgets
  SOURCES skin/skin_widgets.cpp skin/skin_scrollbar.cpp
    skin/skin_listview.cpp
  DEPS qv_launcher_skin qv_window qv_gfx qv_platform)

qv_test(launcher_skin_widgets_test
  SOURCES
    skin/tests/skin_widgets_test.cpp
    skin/tests/skin_scrollbar_test.cpp
    skin/tests/skin_listview_test.cpp
    ${PROJECT_SOURCE_DIR}/platform/window/tests/lsan_suppressions.cpp
  LIBS qv_launcher_skin_widgets)
