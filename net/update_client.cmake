# The update-server client: result records, the client over the TCP node, the synchronous
# interface with its time-outs, and the launcher's session.
qv_component(qv_usclient CORE
  SOURCES
    update_client.cpp
    update_client_context.cpp
    update_server_session.cpp
  DEPS qv_protocol qv_net qv_platform)

qv_test(usclient_client_test
  SOURCES
    tests/usclient_client_test.cpp
  LIBS qv_fake_update_server qv_usclient
  LABELS tsan
  TIMEOUT 120)
target_compile_definitions(usclient_client_test PRIVATE
  QV_PROTO_DIR="${PROJECT_SOURCE_DIR}/common/protocol/include")

qv_test(usclient_tools_test
  SOURCES tests/usclient_tools_test.cpp
  LIBS qv_fake_update_server qv_protocol)
add_dependencies(usclient_tools_test qv-usquery qv-fake-update-server)
