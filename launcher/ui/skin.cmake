# The launcher's skins: description values, the loader with its records, the dialog
# background painters, the dialog base and the simple skinned controls, on the window layer.
qv_component(qv_launcher_skin
  SOURCES
    skin/base_dialog.cpp
    skin/skin_controls.cpp
    skin/skin_loader.cpp
    skin/skin_painters.cpp
    skin/skin_values.cpp
  DEPS qv_launcher_services qv_window qv_gfx qv_util qv_platform tinyxml2)

# The demo skin, drawn by its script, read by the tests from a temporary folder.
add_library(qv_demo_skin_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/skin/tests/demo_skin_fixture.cpp)
target_link_libraries(qv_demo_skin_fixture PUBLIC qv_launcher_skin qv_test_support)

qv_test(launcher_skin_test
  SOURCES
    skin/tests/skin_loader_test.cpp
    skin/tests/skin_paint_test.cpp
    ${PROJECT_SOURCE_DIR}/platform/window/tests/lsan_suppressions.cpp
  LIBS qv_demo_skin_fixture qv_launcher_skin qv_launcher_skin_widgets qv_hostile_pictures qv_encoded_pictures)
