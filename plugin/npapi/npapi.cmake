# npqvgxv3.so: the NPAPI front-end over its own copy of the web-bridge core. Only the entry
# points are visible (version script); everything else, the core included, is local.
add_library(npqvgxv3 MODULE ${CMAKE_CURRENT_LIST_DIR}/np_plugin.cpp)
set_target_properties(npqvgxv3 PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/npqvgxv3.map)
target_link_libraries(npqvgxv3 PRIVATE qv_plugin_core)
target_link_options(npqvgxv3 PRIVATE -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/npqvgxv3.map
  -Wl,--exclude-libs,ALL -Wl,--no-undefined)

# The browser side: loads the plug-in, makes an instance for a page and calls it by name.
qv_component(qv_np_host SOURCES ${CMAKE_CURRENT_LIST_DIR}/np_host.cpp DEPS qv_platform qv_plugin_host_values)
add_executable(npqvgxv3-host ${CMAKE_CURRENT_LIST_DIR}/npqvgxv3_host_main.cpp)
target_link_libraries(npqvgxv3-host PRIVATE qv_np_host)
add_dependencies(npqvgxv3-host npqvgxv3)
