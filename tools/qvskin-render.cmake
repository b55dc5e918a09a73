# qvskin-render: one dialog of a skin archive drawn headless into a PNG file, for review.
if(TARGET qv_launcher_skin)
  # fontconfig keeps its caches to the end of the process; the leak checker is told so.
  add_executable(qvskin-render ${CMAKE_CURRENT_LIST_DIR}/qvskin-render.cpp
    ${PROJECT_SOURCE_DIR}/platform/window/tests/lsan_suppressions.cpp)
  target_link_libraries(qvskin-render PRIVATE qv_launcher_dialog_windows qv_launcher_skin qv_launcher_skin_widgets
    qv_launcher_services)

  # The demo skin: drawn by its script and packed by the archive writer into bin/Skin.pak, its
  # licence pages into bin/License.pak.
  set(qv_demo_skin_script ${PROJECT_SOURCE_DIR}/launcher/ui/skin/demo/make_demo_skin.py)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/bin/Skin.pak ${PROJECT_BINARY_DIR}/bin/License.pak
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${PROJECT_BINARY_DIR}/demo-skin
    COMMAND /usr/bin/python3 ${qv_demo_skin_script} ${PROJECT_BINARY_DIR}/demo-skin
            --pack $<TARGET_FILE:qvlcore> ${PROJECT_BINARY_DIR}/bin/Skin.pak
    DEPENDS qvlcore ${qv_demo_skin_script}
    COMMENT "Drawing and packing the demo skin"
    VERBATIM)
  add_custom_target(qv_demo_skin_pack ALL DEPENDS ${PROJECT_BINARY_DIR}/bin/Skin.pak ${PROJECT_BINARY_DIR}/bin/License.pak)
endif()

if(TARGET qvskin-render)
  # Skin archives whose pictures are made hostile, for the tests and bench/skin_pictures.sh.
  add_library(qv_hostile_skin STATIC ${PROJECT_SOURCE_DIR}/launcher/ui/skin/tests/hostile_skin.cpp)
  target_include_directories(qv_hostile_skin PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(qv_hostile_skin PUBLIC qv_hostile_pictures qv_encoded_pictures qv_test_support GTest::gtest)
  add_executable(qv_hostile_skin_tool ${PROJECT_SOURCE_DIR}/launcher/ui/skin/tests/hostile_skin_tool.cpp)
  set_target_properties(qv_hostile_skin_tool PROPERTIES OUTPUT_NAME qv_hostile_skin)
  target_link_libraries(qv_hostile_skin_tool PRIVATE qv_hostile_skin)
  qv_test_double(qv_hostile_skin_tool)

  qv_test(qvskin_render_test
    SOURCES ${PROJECT_SOURCE_DIR}/launcher/ui/skin/tests/qvskin_render_test.cpp
    LIBS qv_hostile_skin qv_encoded_pictures)
  add_dependencies(qvskin_render_test qvskin-render qv_demo_skin_pack qv_message_pack qvlcore)
endif()
