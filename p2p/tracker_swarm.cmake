# A swarm of our own sessions on loopback that finds itself only through the fake tracker.
qv_test(tracker_swarm_test
  SOURCES tests/tracker_swarm_test.cpp
  LIBS qv_p2p_session qv_p2p_peerwire qv_p2p_torrent qv_fake_tracker
  TIMEOUT 180)
