# The pre-download, seed and content-level phases of the updater library.

qv_component(qv_level_phases
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/download_phase.cpp
    ${CMAKE_CURRENT_LIST_DIR}/level_phase.cpp
    ${CMAKE_CURRENT_LIST_DIR}/seed_phase.cpp
  DEPS qv_phases qv_updater qv_manifest qv_p2p_torrent updater_error_trace)
