# The pre-download, seed and content-level phases of the updater library.

# Used by the patch torrents of the version steps as well.
qv_component(qv_level_select
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/level_select.cpp
  DEPS qv_updater qv_manifest qv_p2p_torrent)

qv_component(qv_level_phases
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/download_phase.cpp
    ${CMAKE_CURRENT_LIST_DIR}/level_phase.cpp
    ${CMAKE_CURRENT_LIST_DIR}/seed_phase.cpp
  DEPS qv_level_select qv_phases qv_updater qv_manifest qv_p2p_torrent updater_error_trace)

# End to end through the library: a published sample game with levels and language folders
# behind nginx and the fake update server.
if(TARGET qv_sample_game)
  if(NOT TARGET protobuf::libprotobuf)
    find_package(Protobuf REQUIRED)
  endif()
  qv_test(levels_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/levels_e2e_test.cpp
    LIBS QVUpdater qv_fake_update_server qv_sample_game qv_nginx_fixture qvcore protobuf::libprotobuf
    LABELS tsan
    TIMEOUT 300)
  add_dependencies(levels_e2e_test qvpublish qvupdate QVUpdater)

  # The test build of the library, which maps listen ports on the fake gateway.
  qv_test(seed_phase_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/seed_phase_test.cpp
    LIBS QVUpdater-testgateway qv_fake_update_server qv_fake_tracker qv_sample_game qv_nginx_fixture qvcore
      protobuf::libprotobuf
    TIMEOUT 300)
  target_compile_definitions(seed_phase_test PRIVATE QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(seed_phase_test qvpublish QVUpdater-testgateway)
endif()

qv_test(levels_units_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/levels_units_test.cpp
  LIBS qv_level_phases)

# The patch phase's pre-download of the next version, in the same world.
if(TARGET qv_sample_game)
  qv_test(phases_predownload_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/phases_predownload_test.cpp
    LIBS QVUpdater qv_fake_update_server qv_sample_game qv_nginx_fixture qvcore protobuf::libprotobuf
    TIMEOUT 300)
  add_dependencies(phases_predownload_test qvpublish QVUpdater)
endif()
