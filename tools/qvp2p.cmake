# qvp2p: command-line driver of the peer-to-peer engine (torrent info and verify, packed
# files, SHA-1, web-seed and peer downloads, seeding). It links the one shared core.
add_executable(qvp2p ${CMAKE_CURRENT_LIST_DIR}/qvp2p.cpp)
target_link_libraries(qvp2p PRIVATE qvcore)
# Tests that run the tool wait for it.
foreach(qv_t formats_test torrent_test session_test peerwire_test)
  if(TARGET ${qv_t})
    add_dependencies(${qv_t} qvp2p)
  endif()
endforeach()
