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
