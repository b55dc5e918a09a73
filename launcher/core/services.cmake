# The launcher core's services on the shared records: pack archives, configuration, message
# table, game info, hand-off file, registry services and debug log.
qv_component(qv_launcher_services
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/debug_log.cpp
    ${CMAKE_CURRENT_LIST_DIR}/game_info.cpp
    ${CMAKE_CURRENT_LIST_DIR}/launcher_config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/launcher_ini.cpp
    ${CMAKE_CURRENT_LIST_DIR}/message_table.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pack_archive.cpp
    ${CMAKE_CURRENT_LIST_DIR}/registry_services.cpp
  DEPS qv_launcher_records qv_launcher_core qv_launcher_cmdline qv_util qv_platform tinyxml)

qv_test(launcher_services_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/config_messages_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/game_info_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/handoff_registry_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/pack_archive_test.cpp
  LIBS qv_launcher_services qv_launcher_core_fakes)
add_dependencies(launcher_services_test qv_message_pack)
