# The web-bridge core with machine identification. Built with hidden visibility: each plug-in
# library links its own copy and exports only its entry points.
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)

qv_component(qv_plugin_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/bridge_crypto.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bridge_settings.cpp
    ${CMAKE_CURRENT_LIST_DIR}/machine_id.cpp
    ${CMAKE_CURRENT_LIST_DIR}/web_bridge.cpp
  DEPS qv_platform qv_launcher_cmdline OpenSSL::Crypto)
set_target_properties(qv_plugin_core PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

# A stand-in launcher for the tests: records its working folder and arguments.
qv_test(plugin_core_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/bridge_fixture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/machine_id_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/web_bridge_test.cpp
  LIBS qv_plugin_core)
