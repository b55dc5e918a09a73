# npqvgxv3.so: the NPAPI front-end; its version script shows the entry points.
qv_plugin_module(npqvgxv3 ${CMAKE_CURRENT_LIST_DIR}/np_plugin.cpp ${CMAKE_CURRENT_LIST_DIR}/npqvgxv3.map)

# The browser side: loads the plug-in, makes an instance for a page and calls it by name.
qv_component(qv_np_host SOURCES np_host.cpp DEPS qv_platform qv_plugin_host_values)
add_executable(npqvgxv3-host ${CMAKE_CURRENT_LIST_DIR}/npqvgxv3_host_main.cpp)
target_link_libraries(npqvgxv3-host PRIVATE qv_np_host)
add_dependencies(npqvgxv3-host npqvgxv3)
