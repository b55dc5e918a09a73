# Network core: completion port, epoll reactor, worker pools and task queues, socket
# endpoints and contexts, packet framing, TCP nodes, the framed TCP client.
qv_component(qv_net CORE
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/completion_port.cpp
    ${CMAKE_CURRENT_LIST_DIR}/epoll_backend.cpp
    ${CMAKE_CURRENT_LIST_DIR}/framed_tcp_client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/packet_parser.cpp
    ${CMAKE_CURRENT_LIST_DIR}/socket_endpoint.cpp
    ${CMAKE_CURRENT_LIST_DIR}/socket_engine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tcp_node.cpp)

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/netcore.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/netcore.cmake)
endif()
