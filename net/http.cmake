# HTTP transfer object over libcurl's easy interface.
if(NOT TARGET CURL::libcurl)
  find_package(CURL REQUIRED)
endif()

qv_component(qv_http CORE
  SOURCES http_downloader.cpp
  PRIVATE_DEPS CURL::libcurl)

qv_test(http_downloader_test
  SOURCES tests/http_downloader_test.cpp
  LIBS qv_http qv_nginx_fixture CURL::libcurl
  TIMEOUT 120
  LABELS tsan)

qv_test(http_nginx_fixture_test
  SOURCES tests/http_nginx_fixture_test.cpp
  LIBS qv_nginx_fixture
  TIMEOUT 60)
