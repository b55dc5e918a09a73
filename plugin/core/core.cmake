# The web-bridge core with machine identification. Built with hidden visibility: each plug-in
# library links its own copy and exports only its entry points.
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)

qv_component(qv_plugin_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/bridge_crypto.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bridge_settings.cpp
    ${CMAKE_CURRENT_LIST_DIR}/machine_id.cpp
    ${CMAKE_CURRENT_LIST_DIR}/web_bridge.cpp
  DEPS qv_platform qv_util qv_launcher_cmdline OpenSSL::Crypto)
set_target_properties(qv_plugin_core PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

# The core against openssl, python3's hashlib, the launcher's parser and a recording launcher.
qv_test(plugin_core_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/bridge_fixture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/machine_id_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/test_hive_source.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/web_bridge_test.cpp
  LIBS qv_plugin_core)
add_dependencies(plugin_core_test qvbridge qvbridge-testhive)

# What both plug-in hosts share: page arguments and host command lines.
qv_component(qv_plugin_host_values SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_values.cpp DEPS qv_platform)

# Both front-ends through their hosts, in one process and as programs.
qv_test(plugin_frontend_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/bridge_fixture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/frontend_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/test_hive_source.cpp
  LIBS qv_qvgxv_host qv_np_host qv_plugin_core)
add_dependencies(plugin_frontend_test qvgxv3 npqvgxv3 qvgxv3-host npqvgxv3-host qvgxv3-testhive npqvgxv3-testhive qvbridge)
