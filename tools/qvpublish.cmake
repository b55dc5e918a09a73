# qvpublish: builds a game's HTTP repository (packed manifests, whole files, deltas and
# torrents) from folders of its releases, with the answers a fake update server gives for it.
# A test and demo fixture; no library links it.
add_executable(qvpublish ${CMAKE_CURRENT_LIST_DIR}/qvpublish.cpp)
target_link_libraries(qvpublish PRIVATE qv_p2p_formats qv_manifest qv_platform qv_ordered_jobs)

if(TARGET qv_sample_game)
  add_dependencies(qv_sample_game qvpublish)
endif()

qv_test(publish_test
  SOURCES tests/publish_test.cpp
  LIBS qv_sample_game qv_manifest qv_p2p_formats qv_protocol)
add_dependencies(publish_test qvpublish qvp2p qvdelta)
