# Shared launcher utilities: folder trees, progress texts, URL encoding, publisher edition,
# printf-style strings, checks of outside names and addresses.
qv_component(qv_util CORE
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/util/folders.cpp
    ${CMAKE_CURRENT_LIST_DIR}/util/names.cpp
    ${CMAKE_CURRENT_LIST_DIR}/util/progress_text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/util/publisher.cpp
    ${CMAKE_CURRENT_LIST_DIR}/util/string_format.cpp
    ${CMAKE_CURRENT_LIST_DIR}/util/url_encode.cpp
    ${CMAKE_CURRENT_LIST_DIR}/util/xml_nesting.cpp
  DEPS qv_platform)

qv_test(util_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/util/tests/folders_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/util/tests/names_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/util/tests/progress_text_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/util/tests/url_encode_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/util/tests/xml_nesting_test.cpp
  LIBS qv_util tinyxml)
