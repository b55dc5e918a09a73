# HTTP transfer object over libcurl's easy interface.
if(NOT TARGET CURL::libcurl)
  find_package(CURL REQUIRED)
endif()

qv_component(qv_http CORE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_downloader.cpp
  PRIVATE_DEPS CURL::libcurl)

qv_test(http_downloader_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/http_downloader_test.cpp
  LIBS qv_http qv_nginx_fixture CURL::libcurl
  TIMEOUT 120
  LABELS tsan)

qv_test(http_nginx_fixture_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/http_nginx_fixture_test.cpp
  LIBS qv_nginx_fixture
  TIMEOUT 60)
