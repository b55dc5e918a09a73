# qvgxv3.so: the ActiveX-style control; its version script shows the four server exports.
qv_plugin_module(qvgxv3 ${CMAKE_CURRENT_LIST_DIR}/qvgxv_ctrl.cpp ${CMAKE_CURRENT_LIST_DIR}/qvgxv3.map)

# The container side: loads the library, registers it, makes controls and calls them by name.
qv_component(qv_qvgxv_host SOURCES qvgxv_host.cpp DEPS qv_platform qv_plugin_host_values)
add_executable(qvgxv3-host ${CMAKE_CURRENT_LIST_DIR}/qvgxv3_host_main.cpp)
target_link_libraries(qvgxv3-host PRIVATE qv_qvgxv_host)
add_dependencies(qvgxv3-host qvgxv3)
