# A deterministic sample game (release folders) and its repository made by tools/qvpublish,
# for the publisher's tests and the end-to-end updater tests. tools/qvpublish.cmake makes
# this library depend on the program.
add_library(qv_sample_game STATIC ${CMAKE_CURRENT_LIST_DIR}/sample_game.cpp)
target_include_directories(qv_sample_game PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qv_sample_game PUBLIC qv_test_support)
