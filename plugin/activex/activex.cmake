# qvgxv3.so: the ActiveX-style control over its own copy of the web-bridge core. Only the four
# server exports are visible (version script); everything else, the core included, is local.
add_library(qvgxv3 MODULE ${CMAKE_CURRENT_LIST_DIR}/qvgxv_ctrl.cpp)
set_target_properties(qvgxv3 PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/qvgxv3.map)
target_link_libraries(qvgxv3 PRIVATE qv_plugin_core)
target_link_options(qvgxv3 PRIVATE -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/qvgxv3.map
  -Wl,--exclude-libs,ALL -Wl,--no-undefined)

# The container side: loads the library, registers it, makes controls and calls them by name.
qv_component(qv_qvgxv_host SOURCES ${CMAKE_CURRENT_LIST_DIR}/qvgxv_host.cpp DEPS qv_platform qv_plugin_host_values)
add_executable(qvgxv3-host ${CMAKE_CURRENT_LIST_DIR}/qvgxv3_host_main.cpp)
target_link_libraries(qvgxv3-host PRIVATE qv_qvgxv_host)
add_dependencies(qvgxv3-host qvgxv3)
