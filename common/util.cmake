# Shared launcher utilities: folder trees, progress texts, URL encoding, publisher edition.
qv_component(qv_util CORE
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/util/folders.cpp
    ${CMAKE_CURRENT_LIST_DIR}/util/progress_text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/util/publisher.cpp
    ${CMAKE_CURRENT_LIST_DIR}/util/url_encode.cpp
  DEPS qv_platform)
