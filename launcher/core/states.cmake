# The launcher's state machine and its states, on the updater binding and the core services.
qv_component(qv_launcher_states
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/state_machine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/update_states.cpp
  DEPS qv_launcher_binding qv_launcher_services qv_launcher_records qv_launcher_core qv_util qv_platform)
