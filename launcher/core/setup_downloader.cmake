# The installer downloaders: setup files over HTTP with resume and progress.
qv_component(qv_launcher_setup
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_downloader.cpp
  DEPS qv_http qv_util qv_platform)

qv_test(launcher_setup_downloader_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/setup_downloader_test.cpp
  LIBS qv_launcher_setup qv_nginx_fixture
  TIMEOUT 180
  LABELS tsan)
