# A preloaded library that swaps the game folder for a link to another folder at a moment the
# test chooses (the lock, or a folder or file of the run put in place), in the test folder:
# tests show that a run reaches nothing by the folder's path after its lock.
add_library(qv_swap_folder_during_run MODULE ${CMAKE_CURRENT_LIST_DIR}/swap_folder_during_run.cpp)
set_target_properties(qv_swap_folder_during_run PROPERTIES PREFIX "")
target_link_libraries(qv_swap_folder_during_run PRIVATE ${CMAKE_DL_LIBS})
qv_test_double(qv_swap_folder_during_run)
