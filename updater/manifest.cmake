# The file manifest ("FileInfoMap_<game id>.dat"), the manifest steps of the phases and the
# update languages.

qv_component(qv_manifest
  SOURCES
    file_info.cpp
    language_manager.cpp
    manifest.cpp
  DEPS qv_platform updater_error_trace)

qv_test(manifest_test
  SOURCES
    tests/manifest_file_test.cpp
    tests/manifest_compare_test.cpp
  LIBS qv_manifest)

qv_test(language_manager_test
  SOURCES tests/language_manager_test.cpp
  LIBS qv_manifest)
