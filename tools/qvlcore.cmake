# qvlcore: drives the launcher core headless (pack archives, messages, registry, settings).
# The launcher's own archives by file; the shared core comes from libqvcore.so.
if(NOT TARGET CURL::libcurl)
  find_package(CURL REQUIRED)
endif()
add_executable(qvlcore ${CMAKE_CURRENT_LIST_DIR}/qvlcore.cpp ${CMAKE_CURRENT_LIST_DIR}/qvlcore_run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qvlcore_install.cpp)
target_link_libraries(qvlcore PRIVATE
  $<TARGET_FILE:qv_launcher_setup> $<TARGET_FILE:qv_launcher_states> $<TARGET_FILE:qv_launcher_binding> $<TARGET_FILE:qv_launcher_services> $<TARGET_FILE:qv_launcher_records> $<TARGET_FILE:qv_launcher_core>
  $<TARGET_FILE:qv_launcher_cmdline>
  qvcore tinyxml2 CURL::libcurl Threads::Threads)
add_dependencies(qvlcore qv_launcher_setup qv_launcher_states qv_launcher_binding qv_launcher_services qv_launcher_records qv_launcher_core qv_launcher_cmdline)

# Stands in for the game in runs of qvlcore and the launcher: records its arguments.
add_executable(qvlcore_fake_game ${CMAKE_CURRENT_LIST_DIR}/qvlcore_fake_game.cpp)

# The shipped message pack: one Message.xml per locale, packed beside the programs.
set(qv_message_sources)
set(qv_message_items)
foreach(locale Jpn Eng Deu Fra)
  set(src ${PROJECT_SOURCE_DIR}/launcher/core/messages/${locale}/Message.xml)
  list(APPEND qv_message_sources ${src})
  list(APPEND qv_message_items "Message\\${locale}\\Message.xml=${src}")
endforeach()
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/bin/Message.pak
  COMMAND qvlcore pack-build ${PROJECT_BINARY_DIR}/bin/Message.pak ${qv_message_items}
  DEPENDS qvlcore ${qv_message_sources}
  COMMENT "Packing the message tables"
  VERBATIM)
add_custom_target(qv_message_pack ALL DEPENDS ${PROJECT_BINARY_DIR}/bin/Message.pak)

qv_test(qvlcore_tool_test
  SOURCES tests/qvlcore_test.cpp)
add_dependencies(qvlcore_tool_test qvlcore qv_message_pack)

qv_test(qvlcore_run_test
  SOURCES tests/qvlcore_run_test.cpp
  LIBS qv_nginx_fixture qv_sample_game qv_platform
  TIMEOUT 300)
add_dependencies(qvlcore_run_test qvlcore qvlcore_fake_game qv_message_pack qv-fake-update-server qvpublish QVUpdater)

# The older update roads end to end: the real wrapper and game modules against their test servers.
qv_test(qvlcore_older_road_test
  SOURCES tests/qvlcore_older_road_test.cpp
  LIBS qv_channel_feed_server qv_patch_packet_server qv_platform)
add_dependencies(qvlcore_older_road_test qvlcore qvlcore_fake_game qv_message_pack QVUpdaterWrapper
  VarnethIntUpdater QVV2Updater patchw32 QVUpdater)

# The launcher's road in a shared install where a member puts things at the names it reads
# and writes (its hand-off file, the version file): as root and as another member.
qv_test(qvlcore_damage_test
  SOURCES tests/qvlcore_damage_test.cpp
  LIBS qv_nginx_fixture qv_sample_game qv_platform
  TIMEOUT 900)
add_dependencies(qvlcore_damage_test qvlcore qvlcore_fake_game qv_message_pack qv-fake-update-server qvpublish QVUpdater)
