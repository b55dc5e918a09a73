# qvupdate's download, seed and levels commands, in a source of their own.
target_sources(qvupdate PRIVATE ${CMAKE_CURRENT_LIST_DIR}/qvupdate_more.cpp)
