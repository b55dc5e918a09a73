# QVV2Updater.so, the second game's updater module, and patchw32.so, our stand-in for the
# outside patch library it calls (loaded from the module's folder at the first patch).
find_package(ZLIB REQUIRED)

qv_component(qv_v2
  SOURCES v2/patch_packet.cpp
  DEPS qv_platform qv_gamemodule_interface ZLIB::ZLIB)

add_library(QVV2Updater MODULE ${CMAKE_CURRENT_LIST_DIR}/v2/v2_module.cpp ${CMAKE_CURRENT_LIST_DIR}/v2/v2_worker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/v2/v2_packets.cpp ${CMAKE_CURRENT_LIST_DIR}/v2/v2_downloads.cpp)
set(qv_v2_map ${CMAKE_CURRENT_LIST_DIR}/v2/v2module.map)
set_target_properties(QVV2Updater PROPERTIES
  PREFIX "" CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  LINK_DEPENDS ${qv_v2_map})
target_link_options(QVV2Updater PRIVATE -Wl,--version-script=${qv_v2_map} -Wl,--no-undefined)
target_link_libraries(QVV2Updater PRIVATE qv_v2 Threads::Threads ${CMAKE_DL_LIBS})

function(qv_patchw32 name)
  add_library(${name} MODULE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/v2/patchw32.cpp)
  set_target_properties(${name} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${name} PRIVATE -Wl,--version-script=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/v2/patchw32.map -Wl,--no-undefined)
  target_link_libraries(${name} PRIVATE qv_delta qv_platform)
endfunction()
qv_patchw32(patchw32)
add_dependencies(QVV2Updater patchw32)

# The test build: appends each command line to the file named by $QV_PATCHW32_LOG. The tests
# copy it beside a copy of the module as patchw32.so. Never beside the programs.
qv_patchw32(patchw32-testlog)
target_compile_definitions(patchw32-testlog PRIVATE QV_PATCHW32_TEST_LOG)
qv_test_double(patchw32-testlog)

qv_test(v2_module_test
  SOURCES v2/tests/v2_test.cpp
  LIBS qv_v2 qv_patch_packet_server qv_failing_allocations
  LABELS tsan)
add_dependencies(v2_module_test QVV2Updater patchw32 patchw32-testlog)
