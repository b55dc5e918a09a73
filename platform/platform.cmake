# The platform layer: the system's stand-ins for the Windows services the other components
# were shaped around (text codecs, INI and registry files, atomic files, clock, processes,
# library loading).
qv_component(qv_platform CORE
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/clock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/files.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ini_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/library_loader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/process.cpp
    ${CMAKE_CURRENT_LIST_DIR}/registry_store.cpp
    ${CMAKE_CURRENT_LIST_DIR}/text_codec.cpp
  DEPS ${CMAKE_DL_LIBS})

add_executable(platform_argv_probe ${CMAKE_CURRENT_LIST_DIR}/tests/argv_probe.cpp)

# The loader test opens this as "qvplatform_testlib.dll" from the test folder.
add_library(qvplatform_testlib MODULE ${CMAKE_CURRENT_LIST_DIR}/tests/test_library.c)
set_target_properties(qvplatform_testlib PROPERTIES PREFIX "" C_VISIBILITY_PRESET hidden)
qv_test_double(qvplatform_testlib)
qv_test_double(platform_argv_probe)

qv_test(platform_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/clock_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/files_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ini_file_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/library_loader_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/process_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/registry_store_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/text_codec_test.cpp
  LIBS qv_platform)
add_dependencies(platform_test platform_argv_probe qvplatform_testlib)
