# The transfer phases of the updater library: repository fetch and work area, file checks
# and changes, the torrents of a version step, the patch and verify phases.

qv_component(qv_phases
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/patch_phase.cpp
    ${CMAKE_CURRENT_LIST_DIR}/phases.cpp
  DEPS qv_updater qv_manifest qv_delta qv_p2p_session qv_p2p_torrent qv_p2p_formats
    qv_http qv_platform updater_error_trace)
