# Engine formats and services: bencoding and torrent metainfo, packed files, the engine
# timer and time-outs, and the records the engine's parts share.
pkg_check_modules(QV_LIBLZMA REQUIRED IMPORTED_TARGET liblzma)
pkg_check_modules(QV_CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)

qv_component(qv_p2p_formats CORE
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/bencode.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine_timer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lzma_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/metainfo.cpp
    ${CMAKE_CURRENT_LIST_DIR}/piece_bitfield.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rate_meter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sha1.cpp
    ${CMAKE_CURRENT_LIST_DIR}/timeout_manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/torrent_error_detail.cpp
  DEPS qv_platform
  PRIVATE_DEPS PkgConfig::QV_LIBLZMA PkgConfig::QV_CRYPTOPP)

qv_test(formats_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/formats_bencode_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/formats_metainfo_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/formats_lzma_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/formats_records_test.cpp
  LIBS qv_p2p_formats)
# The timer and time-out tests run threads against one manager.
qv_test(formats_timer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/formats_timer_test.cpp
  LIBS qv_p2p_formats
  LABELS tsan)

# The tests run tools/qvp2p; tools/qvp2p.cmake adds that dependency (tools come later).
target_compile_definitions(formats_test PRIVATE
  QV_FORMATS_DATA_DIR="${CMAKE_CURRENT_LIST_DIR}/tests/data")
