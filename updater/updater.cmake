# The updater library: step trace, updater object and its phases, the exported functions
# and the deliverable QVUpdater.so.

qv_component(updater_error_trace SOURCES ${CMAKE_CURRENT_LIST_DIR}/error_trace.cpp DEPS qv_util)

qv_component(qv_updater
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/check_phase.cpp
    ${CMAKE_CURRENT_LIST_DIR}/code_maps.cpp
    ${CMAKE_CURRENT_LIST_DIR}/update_server_link_net.cpp
    ${CMAKE_CURRENT_LIST_DIR}/updater.cpp
    ${CMAKE_CURRENT_LIST_DIR}/version_info_ini.cpp
  DEPS qv_platform qv_http qv_usclient qv_manifest updater_error_trace)

qv_test(updater_error_trace_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/error_trace_test.cpp
  LIBS updater_error_trace)

qv_test(updater_object_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/scripted_link.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/updater_object_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/version_info_test.cpp
  LIBS qv_updater
  LABELS tsan)

# QVUpdater.so: the exported functions over the static updater components and the one
# shared core. Only the names in qvupdater.map are exported.
add_library(QVUpdater SHARED ${CMAKE_CURRENT_LIST_DIR}/qvupdater_api.cpp)
set_target_properties(QVUpdater PROPERTIES
  PREFIX ""
  OUTPUT_NAME "QVUpdater"
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/qvupdater.map)
target_include_directories(QVUpdater PRIVATE ${PROJECT_SOURCE_DIR})
target_link_options(QVUpdater PRIVATE
  -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/qvupdater.map -Wl,--no-undefined)
# The updater's own archives by file, so their dependencies on the core components come
# from libqvcore.so and are not linked a second time.
target_link_libraries(QVUpdater PRIVATE
  $<TARGET_FILE:qv_level_phases> $<TARGET_FILE:qv_phases>
  $<TARGET_FILE:qv_level_select> $<TARGET_FILE:qv_updater> $<TARGET_FILE:qv_manifest>
  $<TARGET_FILE:qv_delta> $<TARGET_FILE:updater_error_trace> $<TARGET_FILE:qv_ordered_jobs>
  qvcore ZLIB::ZLIB Threads::Threads)
add_dependencies(QVUpdater qv_level_phases qv_phases qv_level_select qv_updater qv_manifest qv_delta updater_error_trace
  qv_ordered_jobs)

qv_test(updater_exports_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/exports_test.cpp
  LIBS QVUpdater
  LABELS tsan)

# The check phase through the library against the fake update server. The test shares the
# generated messages with the library through libqvcore.so, never a second copy.
if(NOT TARGET protobuf::libprotobuf)
  find_package(Protobuf REQUIRED)
endif()
qv_test(updater_check_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/check_server_test.cpp
  LIBS QVUpdater qv_fake_update_server qvcore protobuf::libprotobuf
  TIMEOUT 120)
