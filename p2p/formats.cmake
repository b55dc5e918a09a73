# Engine formats and services: bencoding and torrent metainfo, packed files, the engine
# timer and time-outs, and the records the engine's parts share.
pkg_check_modules(QV_LIBLZMA REQUIRED IMPORTED_TARGET liblzma)
pkg_check_modules(QV_CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)

qv_component(qv_p2p_formats CORE
  SOURCES
    bencode.cpp
    engine_timer.cpp
    lzma_file.cpp
    metainfo.cpp
    piece_bitfield.cpp
    rate_meter.cpp
    sha1.cpp
    timeout_manager.cpp
    torrent_error_detail.cpp
  DEPS qv_platform
  PRIVATE_DEPS PkgConfig::QV_LIBLZMA PkgConfig::QV_CRYPTOPP)

qv_test(formats_test
  SOURCES
    tests/formats_bencode_test.cpp
    tests/formats_metainfo_test.cpp
    tests/formats_lzma_test.cpp
    tests/formats_records_test.cpp
  LIBS qv_p2p_formats)
# The timer and time-out tests run threads against one manager.
qv_test(formats_timer_test
  SOURCES tests/formats_timer_test.cpp
  LIBS qv_p2p_formats
  LABELS tsan)

# The tests run tools/qvp2p; tools/qvp2p.cmake adds that dependency (tools come later).
target_compile_definitions(formats_test PRIVATE
  QV_FORMATS_DATA_DIR="${CMAKE_CURRENT_LIST_DIR}/tests/data")
