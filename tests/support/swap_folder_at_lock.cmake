# A preloaded library that swaps the game folder for an empty one as soon as its lock is
# taken, in the test folder: tests show that a program writes into the folder it locked.
add_library(qv_swap_folder_at_lock MODULE ${CMAKE_CURRENT_LIST_DIR}/swap_folder_at_lock.cpp)
set_target_properties(qv_swap_folder_at_lock PROPERTIES PREFIX "")
target_link_libraries(qv_swap_folder_at_lock PRIVATE ${CMAKE_DL_LIBS})
qv_test_double(qv_swap_folder_at_lock)
