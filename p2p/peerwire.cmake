# The peer wire on real sockets: handshake, messages 0-8, keep-alives, accept refill and
# idle time-outs, behind the engine's PeerNetwork seam.
qv_component(qv_p2p_peerwire CORE
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/peer_messages.cpp
    ${CMAKE_CURRENT_LIST_DIR}/peer_network.cpp
  DEPS qv_p2p_torrent qv_p2p_formats qv_net qv_platform)

qv_test(peerwire_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/peerwire_test.cpp
  LIBS qv_p2p_peerwire qv_p2p_torrent
  TIMEOUT 180
  LABELS tsan)
target_compile_definitions(peerwire_test PRIVATE QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

# qvp2p is defined in tools/, which is read after this folder: give it the peer wire for
# "qvp2p seed" and "qvp2p get --peer", and make the tests that run it wait for it.
function(qv_peerwire_link_tool)
  if(TARGET qvp2p)
    target_link_libraries(qvp2p PRIVATE qv_p2p_peerwire)
    add_dependencies(peerwire_test qvp2p)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL qv_peerwire_link_tool)
