# Tracker announces over the binary tracker protocol, and the UPnP port mapping of the
# listen port.
qv_component(qv_p2p_tracker CORE
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/qv_tracker.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tracker.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tracker_torrent.cpp
  DEPS qv_p2p_torrent qv_net qv_platform)

qv_test(tracker_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/tracker_protocol_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/tracker_announce_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/tracker_torrent_test.cpp
  LIBS qv_p2p_tracker qv_fake_tracker
  TIMEOUT 120)
