# nginx on loopback and a misbehaving python3 HTTP server, for tests that speak HTTP.
add_library(qv_nginx_fixture STATIC
  ${CMAKE_CURRENT_LIST_DIR}/nginx_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_child_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_misbehaving_server.cpp)
target_include_directories(qv_nginx_fixture PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qv_nginx_fixture PUBLIC qv_test_support)
