# qvselfcheck: version and a self-check of the platform layer on this machine.
add_executable(qvselfcheck ${CMAKE_CURRENT_LIST_DIR}/qvselfcheck.cpp)
target_link_libraries(qvselfcheck PRIVATE qv_util qv_platform)
target_compile_definitions(qvselfcheck PRIVATE QV_VERSION="${PROJECT_VERSION}")
add_test(NAME SelfCheck.AllChecksPass COMMAND qvselfcheck)
set_tests_properties(SelfCheck.AllChecksPass PROPERTIES TIMEOUT 60 PASS_REGULAR_EXPRESSION "8 of 8 checks passed")
qv_program_test(qvselfcheck)
