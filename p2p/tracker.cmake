# Tracker announces over the binary tracker protocol, and the UPnP port mapping of the
# listen port.
qv_component(qv_p2p_tracker CORE
  SOURCES
    qv_tracker.cpp
    tracker.cpp
    tracker_torrent.cpp
  DEPS qv_p2p_torrent qv_net qv_platform)

qv_test(tracker_test
  SOURCES
    tests/tracker_protocol_test.cpp
    tests/tracker_announce_test.cpp
    tests/tracker_torrent_test.cpp
  LIBS qv_p2p_tracker qv_fake_tracker
  LABELS tsan
  TIMEOUT 120)

pkg_check_modules(QV_MINIUPNPC REQUIRED IMPORTED_TARGET miniupnpc)
qv_component(qv_p2p_upnp CORE
  SOURCES upnp_port_mapper.cpp
  PRIVATE_DEPS PkgConfig::QV_MINIUPNPC)

qv_test(upnp_test
  SOURCES tests/upnp_mapper_test.cpp
  LIBS qv_p2p_upnp qv_nginx_fixture
  TIMEOUT 120)
target_compile_definitions(upnp_test PRIVATE
  QV_FAKE_UPNP_GATEWAY="${PROJECT_SOURCE_DIR}/tests/support/fake_upnp_gateway.py")
