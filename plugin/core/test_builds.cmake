# Test builds of both plug-in libraries and of qvbridge: the same sources plus one file that
# hands the core the machine hive named by $QV_TEST_MACHINE_HIVE, so the tests and the demo
# use hives of their own. The shipped builds read only the root-owned hive at its fixed place.
# These live in test-plugins/, never in bin/.
set(qv_test_plugins_dir ${PROJECT_BINARY_DIR}/test-plugins)
set(qv_test_hive_source ${CMAKE_CURRENT_LIST_DIR}/tests/test_hive_source.cpp)

function(qv_plugin_test_build name source map)
  add_library(${name} MODULE ${source} ${qv_test_hive_source})
  set_target_properties(${name} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${qv_test_plugins_dir} LINK_DEPENDS ${map})
  target_link_libraries(${name} PRIVATE qv_plugin_core)
  target_link_options(${name} PRIVATE -Wl,--version-script=${map} -Wl,--exclude-libs,ALL -Wl,--no-undefined)
endfunction()

qv_plugin_test_build(qvgxv3-testhive ${PROJECT_SOURCE_DIR}/plugin/activex/qvgxv_ctrl.cpp
  ${PROJECT_SOURCE_DIR}/plugin/activex/qvgxv3.map)
qv_plugin_test_build(npqvgxv3-testhive ${PROJECT_SOURCE_DIR}/plugin/npapi/np_plugin.cpp
  ${PROJECT_SOURCE_DIR}/plugin/npapi/npqvgxv3.map)
add_executable(qvbridge-testhive ${PROJECT_SOURCE_DIR}/tools/qvbridge.cpp ${qv_test_hive_source})
set_target_properties(qvbridge-testhive PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${qv_test_plugins_dir})
target_link_libraries(qvbridge-testhive PRIVATE qv_plugin_core)
