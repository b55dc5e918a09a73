# The transfer phases of the updater library: the phase run (phases.cpp), repository fetch
# and work area, file checks and changes, the making of files on the pool, the torrents of
# a version step, the patch and verify phases and the release repair they end with. The patch
# phase ends with the pre-download of the level phases' library, which builds on this one.

# Jobs on a pool whose results come back in list order (the phases' file work, qvpublish).
qv_component(qv_ordered_jobs SOURCES ordered_jobs.cpp)

qv_component(qv_phases
  SOURCES
    phases.cpp
    work_area.cpp
    file_changes.cpp
    file_making.cpp
    phase_torrents.cpp
    patch_phase.cpp
    verify_phase.cpp
    release_repair.cpp
  DEPS qv_ordered_jobs qv_updater qv_level_select qv_level_phases qv_manifest qv_delta qv_p2p_session qv_p2p_peerwire qv_p2p_torrent qv_p2p_formats
    qv_http qv_platform updater_error_trace)

# End to end through the library: a published sample game behind nginx and the fake
# update server; qvupdate runs as a child process for the kill test.
if(TARGET qv_sample_game)
  qv_updater_world_test(phases_e2e_test QVUpdater LABELS tsan TIMEOUT 600 DEPENDS qvupdate qv_no_folder_locks qv_swap_folder_at_lock qv_swap_folder_during_run)
  qv_updater_world_test(links_e2e_test QVUpdater TIMEOUT 600 DEPENDS qvupdate)
endif()

qv_test(phases_units_test
  SOURCES tests/phases_units_test.cpp
  LIBS qv_phases qv_nginx_fixture)

qv_test(phase_detail_test
  SOURCES tests/phase_detail_test.cpp
  LIBS qv_phases)

qv_test(ordered_jobs_test
  SOURCES tests/ordered_jobs_test.cpp
  LIBS qv_ordered_jobs
  LABELS tsan)
