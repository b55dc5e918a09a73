# The pre-download, seed and content-level phases of the updater library.

# Used by the patch torrents of the version steps as well.
qv_component(qv_level_select
  SOURCES level_select.cpp
  DEPS qv_updater qv_manifest qv_p2p_torrent)

qv_component(qv_level_phases
  SOURCES
    download_phase.cpp
    level_phase.cpp
    seed_phase.cpp
  DEPS qv_level_select qv_phases qv_updater qv_manifest qv_p2p_torrent updater_error_trace)

# End to end through the library: a published sample game with levels and language folders
# behind nginx and the fake update server.
if(TARGET qv_sample_game)
  qv_updater_world_test(levels_e2e_test QVUpdater LABELS tsan DEPENDS qvupdate)

  # The test build of the library, which maps listen ports on the fake gateway.
  qv_updater_world_test(seed_phase_test QVUpdater-testgateway LIBS qv_fake_tracker)
  target_compile_definitions(seed_phase_test PRIVATE QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()

qv_test(levels_units_test
  SOURCES tests/levels_units_test.cpp
  LIBS qv_level_phases)

# The patch phase's pre-download of the next version, in the same world.
if(TARGET qv_sample_game)
  qv_updater_world_test(phases_predownload_test QVUpdater)
endif()
