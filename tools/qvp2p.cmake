# qvp2p: command-line driver of the peer-to-peer engine (torrent info, packed files, SHA-1).
add_executable(qvp2p ${CMAKE_CURRENT_LIST_DIR}/qvp2p.cpp)
target_link_libraries(qvp2p PRIVATE qv_p2p_formats)
if(TARGET formats_test)
  add_dependencies(formats_test qvp2p)
endif()
