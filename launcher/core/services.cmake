# The launcher core's services on the shared records: pack archives, configuration, message
# table, game info, hand-off file, registry services and debug log.
qv_component(qv_launcher_services
  SOURCES
    debug_log.cpp
    game_info.cpp
    launcher_config.cpp
    launcher_ini.cpp
    message_table.cpp
    pack_archive.cpp
    registry_services.cpp
  DEPS qv_launcher_records qv_launcher_core qv_launcher_cmdline qv_util qv_platform tinyxml2)

qv_test(launcher_services_test
  SOURCES
    tests/config_messages_test.cpp
    tests/game_info_test.cpp
    tests/handoff_registry_test.cpp
    tests/pack_archive_test.cpp
  LIBS qv_launcher_services qv_launcher_core_fakes)
add_dependencies(launcher_services_test qv_message_pack)
