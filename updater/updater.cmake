# The updater library: step trace, updater object and its phases, the exported functions
# and the deliverable QVUpdater.so.

qv_component(updater_error_trace SOURCES error_trace.cpp DEPS qv_util)

qv_component(qv_updater
  SOURCES
    check_phase.cpp
    code_maps.cpp
    update_server_link_net.cpp
    updater.cpp
    version_info_ini.cpp
  DEPS qv_platform qv_http qv_usclient qv_manifest updater_error_trace)

qv_test(updater_error_trace_test
  SOURCES tests/error_trace_test.cpp
  LIBS updater_error_trace)

qv_test(updater_object_test
  SOURCES
    tests/scripted_link.cpp
    tests/updater_object_test.cpp
    tests/version_info_test.cpp
  LIBS qv_updater
  LABELS tsan)

# QVUpdater.so: the exported functions over the static updater components and the one
# shared core. Only the names in qvupdater.map are exported. A test build (same sources plus
# files that hand the library its test fixtures) is made by the same function.
function(qv_updater_library name)
  add_library(${name} SHARED ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/qvupdater_api.cpp ${ARGN})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/qvupdater.map)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/qvupdater.map -Wl,--no-undefined)
  # The updater's own archives by file, so their dependencies on the core components come
  # from libqvcore.so and are not linked a second time.
  target_link_libraries(${name} PRIVATE
    $<TARGET_FILE:qv_level_phases> $<TARGET_FILE:qv_phases>
    $<TARGET_FILE:qv_level_select> $<TARGET_FILE:qv_updater> $<TARGET_FILE:qv_manifest>
    $<TARGET_FILE:qv_delta> $<TARGET_FILE:updater_error_trace> $<TARGET_FILE:qv_ordered_jobs>
    qvcore ZLIB::ZLIB Threads::Threads)
  add_dependencies(${name} qv_level_phases qv_phases qv_level_select qv_updater qv_manifest qv_delta
    updater_error_trace qv_ordered_jobs)
endfunction()

qv_updater_library(QVUpdater)
set_target_properties(QVUpdater PROPERTIES OUTPUT_NAME "QVUpdater")

# The test build: the session maps its listen port on the gateway named by
# $QV_UPNP_GATEWAY_URL (the tests' fake gateway). Never beside the programs.
qv_updater_library(QVUpdater-testgateway ${CMAKE_CURRENT_LIST_DIR}/tests/test_gateway_source.cpp)
qv_test_double(QVUpdater-testgateway)

qv_test(updater_exports_test
  SOURCES tests/exports_test.cpp
  LIBS QVUpdater
  LABELS tsan)
add_dependencies(updater_exports_test QVUpdater-testgateway)

# The check phase through the library against the fake update server.
qv_test(updater_check_server_test
  SOURCES tests/check_server_test.cpp
  LIBS QVUpdater qv_fake_update_server qvcore protobuf::libprotobuf
  TIMEOUT 120)
