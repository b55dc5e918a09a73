# The file manifest ("FileInfoMap_<game id>.dat"), the manifest steps of the phases and the
# update languages.

qv_component(qv_manifest
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/file_info.cpp
    ${CMAKE_CURRENT_LIST_DIR}/language_manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/manifest.cpp
  DEPS qv_platform updater_error_trace)

qv_test(manifest_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/manifest_file_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/manifest_compare_test.cpp
  LIBS qv_manifest)

qv_test(language_manager_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/language_manager_test.cpp
  LIBS qv_manifest)
