# One launcher per instance name and user: lock file and local socket.
qv_component(qv_launcher_instance
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/single_instance.cpp)

add_executable(launcher_instance_probe ${CMAKE_CURRENT_LIST_DIR}/tests/instance_probe.cpp)
target_link_libraries(launcher_instance_probe PRIVATE qv_launcher_instance)

qv_test(launcher_instance_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/single_instance_test.cpp
  LIBS qv_launcher_instance qv_platform)
add_dependencies(launcher_instance_test launcher_instance_probe)
