# Network core: completion port, epoll reactor, worker pools and task queues, socket
# endpoints and contexts, packet framing, TCP nodes, the framed TCP client.
qv_component(qv_net CORE
  SOURCES
    completion_port.cpp
    epoll_backend.cpp
    framed_tcp_client.cpp
    packet_parser.cpp
    socket_endpoint.cpp
    socket_engine.cpp
    tcp_node.cpp)

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/netcore.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/netcore.cmake)
endif()
