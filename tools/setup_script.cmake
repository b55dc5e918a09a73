# The set-up script run against stand-in package and service tools: what it would stop.
qv_test(setup_script_test
  SOURCES tests/setup_script_test.cpp
  LIBS qv_test_support)
target_compile_definitions(setup_script_test PRIVATE QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
