# The platform layer: the system's stand-ins for the Windows services the other components
# were shaped around (text codecs, INI and registry files, atomic files, clock, processes,
# library loading).
qv_component(qv_platform CORE
  SOURCES
    clock.cpp
    files.cpp
    folder.cpp
    folder_lock.cpp
    ini_file.cpp
    library_loader.cpp
    memory.cpp
    process.cpp
    registry_store.cpp
    sockets.cpp
    text_codec.cpp
  DEPS ${CMAKE_DL_LIBS})

add_executable(platform_argv_probe ${CMAKE_CURRENT_LIST_DIR}/tests/argv_probe.cpp)

# The loader test opens this as "qvplatform_testlib.dll" from the test folder.
add_library(qvplatform_testlib MODULE ${CMAKE_CURRENT_LIST_DIR}/tests/test_library.c)
set_target_properties(qvplatform_testlib PROPERTIES PREFIX "" C_VISIBILITY_PRESET hidden)
qv_test_double(qvplatform_testlib)
qv_test_double(platform_argv_probe)

qv_test(platform_test
  SOURCES
    tests/clock_test.cpp
    tests/files_test.cpp
    tests/folder_lock_test.cpp
    tests/ini_file_test.cpp
    tests/library_loader_test.cpp
    tests/memory_test.cpp
    tests/process_test.cpp
    tests/registry_store_test.cpp
    tests/sockets_test.cpp
    tests/text_codec_test.cpp
    tests/work_area_test.cpp
  LIBS qv_platform)
add_dependencies(platform_test platform_argv_probe qvplatform_testlib)
