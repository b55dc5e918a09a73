# The fake game updater module under the outside module's name (update-method code 5),
# QVUniUpdater2.so, in the test folder: tests put it beside a copy of the wrapper.
add_library(QVUniUpdater2 MODULE ${CMAKE_CURRENT_LIST_DIR}/fake_game_module.cpp)
set_target_properties(QVUniUpdater2 PROPERTIES
  PREFIX ""
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  LINK_DEPENDS ${PROJECT_SOURCE_DIR}/gamemodules/interface/gamemodule.map)
target_include_directories(QVUniUpdater2 PRIVATE ${PROJECT_SOURCE_DIR})
target_link_options(QVUniUpdater2 PRIVATE
  -Wl,--version-script=${PROJECT_SOURCE_DIR}/gamemodules/interface/gamemodule.map -Wl,--no-undefined)
target_link_libraries(QVUniUpdater2 PRIVATE qv_platform Threads::Threads)
qv_test_double(QVUniUpdater2)
