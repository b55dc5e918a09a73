# A preloaded library that makes the game folder's lock file refuse flock (ENOLCK), in the
# test folder: tests run the real programs on a "file system without locks" through it.
add_library(qv_no_folder_locks MODULE ${CMAKE_CURRENT_LIST_DIR}/no_folder_locks.cpp)
set_target_properties(qv_no_folder_locks PROPERTIES PREFIX "")
target_link_libraries(qv_no_folder_locks PRIVATE ${CMAKE_DL_LIBS})
qv_test_double(qv_no_folder_locks)
