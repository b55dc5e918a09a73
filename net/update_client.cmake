# The update-server client: result records, the client over the TCP node, the synchronous
# interface with its time-outs, and the launcher's session.
qv_component(qv_usclient CORE
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/update_client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/update_client_context.cpp
    ${CMAKE_CURRENT_LIST_DIR}/update_server_session.cpp
  DEPS qv_protocol qv_net qv_platform)

qv_test(usclient_client_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/usclient_client_test.cpp
  LIBS qv_fake_update_server qv_usclient
  LABELS tsan
  TIMEOUT 120)
target_compile_definitions(usclient_client_test PRIVATE
  QV_PROTO_DIR="${PROJECT_SOURCE_DIR}/common/protocol/include")

qv_test(usclient_tools_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/usclient_tools_test.cpp
  LIBS qv_fake_update_server qv_protocol)
add_dependencies(usclient_tools_test qv-usquery qv-fake-update-server)
