# The web-bridge core with machine identification. Built with hidden visibility: each plug-in
# library links its own copy and exports only its entry points.
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)

qv_component(qv_plugin_core
  SOURCES
    bridge_crypto.cpp
    bridge_settings.cpp
    machine_id.cpp
    web_bridge.cpp
  DEPS qv_platform qv_util qv_launcher_cmdline OpenSSL::Crypto)
set_target_properties(qv_plugin_core PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

# The core against openssl, python3's hashlib, the launcher's parser and a recording launcher.
qv_test(plugin_core_test
  SOURCES
    tests/bridge_fixture.cpp
    tests/machine_id_test.cpp
    tests/test_hive_source.cpp
    tests/web_bridge_test.cpp
  LIBS qv_plugin_core)
add_dependencies(plugin_core_test qvbridge qvbridge-testhive)

# What both plug-in hosts share: page arguments and host command lines.
qv_component(qv_plugin_host_values SOURCES host_values.cpp DEPS qv_platform)

# Both front-ends through their hosts, in one process and as programs.
qv_test(plugin_frontend_test
  SOURCES
    tests/bridge_fixture.cpp
    tests/frontend_test.cpp
    tests/test_hive_source.cpp
  LIBS qv_qvgxv_host qv_np_host qv_plugin_core)
add_dependencies(plugin_frontend_test qvgxv3 npqvgxv3 qvgxv3-host npqvgxv3-host qvgxv3-testhive npqvgxv3-testhive qvbridge)
