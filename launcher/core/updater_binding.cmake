# Run-time binding of the updater library chosen by the update-method code.
qv_component(qv_launcher_binding
  SOURCES updater_binding.cpp
  DEPS qv_launcher_records qv_platform)

# Stand-ins for the binding tests: the complete set of exports, the set without
# QVUpdaterStop, the set without QVUpdaterGetUpdateFileCount, and the wrapper's 23.
foreach(form full nostop nogufc common)
  add_library(qvlcore_fake_updater_${form} MODULE ${CMAKE_CURRENT_LIST_DIR}/tests/fake_updater_module.cpp)
  set_target_properties(qvlcore_fake_updater_${form} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden)
  target_include_directories(qvlcore_fake_updater_${form} PRIVATE ${PROJECT_SOURCE_DIR})
  qv_test_double(qvlcore_fake_updater_${form})
endforeach()
target_compile_definitions(qvlcore_fake_updater_nostop PRIVATE QV_FAKE_WITHOUT_STOP)
target_compile_definitions(qvlcore_fake_updater_nogufc PRIVATE QV_FAKE_WITHOUT_GUFC)
target_compile_definitions(qvlcore_fake_updater_common PRIVATE QV_FAKE_COMMON_ONLY)

qv_test(launcher_binding_test
  SOURCES tests/updater_binding_test.cpp
  LIBS qv_launcher_binding)
add_dependencies(launcher_binding_test QVUpdater
  qvlcore_fake_updater_full qvlcore_fake_updater_nostop qvlcore_fake_updater_nogufc qvlcore_fake_updater_common)
