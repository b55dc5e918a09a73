# The launcher's state machine and its states, on the updater binding and the core services.
qv_component(qv_launcher_states
  SOURCES
    state_machine.cpp
    update_states.cpp
    installer_states.cpp
  DEPS qv_launcher_setup qv_launcher_binding qv_launcher_services qv_launcher_records qv_launcher_core qv_util qv_platform)

# The fake updater in its two personalities, each in a folder of its own under the file
# name the binding loads.
add_library(qvlcore_fake_library MODULE ${CMAKE_CURRENT_LIST_DIR}/testing/fake_updater_module.cpp)
add_library(qvlcore_fake_wrapper MODULE ${CMAKE_CURRENT_LIST_DIR}/testing/fake_updater_module.cpp)
target_compile_definitions(qvlcore_fake_wrapper PRIVATE QV_FAKE_WRAPPER)
foreach(fake qvlcore_fake_library qvlcore_fake_wrapper)
  target_include_directories(${fake} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${fake} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden)
endforeach()
set_target_properties(qvlcore_fake_library PROPERTIES OUTPUT_NAME QVUpdater)
set_target_properties(qvlcore_fake_wrapper PROPERTIES OUTPUT_NAME QVUpdaterWrapper)
qv_test_double(qvlcore_fake_library fake-updater/library)
qv_test_double(qvlcore_fake_wrapper fake-updater/wrapper)

qv_test(launcher_states_test
  SOURCES tests/state_machine_test.cpp
  LIBS qv_launcher_states qv_launcher_core_fakes ${CMAKE_DL_LIBS})
add_dependencies(launcher_states_test qvlcore_fake_library qvlcore_fake_wrapper)
