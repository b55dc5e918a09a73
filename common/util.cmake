# Shared launcher utilities: folder trees, progress texts, URL encoding, publisher edition,
# printf-style strings, checks of outside names and addresses.
qv_component(qv_util CORE
  SOURCES
    util/folders.cpp
    util/names.cpp
    util/progress_text.cpp
    util/publisher.cpp
    util/string_format.cpp
    util/url_encode.cpp
    util/xml_text.cpp
  DEPS qv_platform tinyxml2)

qv_test(util_test
  SOURCES
    util/tests/folders_test.cpp
    util/tests/names_test.cpp
    util/tests/progress_text_test.cpp
    util/tests/url_encode_test.cpp
    util/tests/xml_text_test.cpp
  LIBS qv_util)
