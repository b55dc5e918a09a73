# The installer downloaders: setup files over HTTP with resume and progress, and the full
# client through the peer-to-peer engine.
qv_component(qv_launcher_setup
  SOURCES
    setup_downloader.cpp
    torrent_installer.cpp
  DEPS qv_http qv_p2p_session qv_p2p_peerwire qv_p2p_formats qv_launcher_services qv_util qv_platform)

qv_test(launcher_setup_downloader_test
  SOURCES tests/setup_downloader_test.cpp
  LIBS qv_launcher_setup qv_nginx_fixture
  TIMEOUT 180
  LABELS tsan)

qv_test(launcher_torrent_installer_test
  SOURCES tests/torrent_installer_test.cpp
  LIBS qv_launcher_setup qv_nginx_fixture
  TIMEOUT 300
  LABELS tsan)

# The installer states (built into qv_launcher_states) on the state machine.
qv_test(launcher_installer_states_test
  SOURCES tests/installer_states_test.cpp
  LIBS qv_launcher_states qv_nginx_fixture
  TIMEOUT 180
  LABELS tsan)
