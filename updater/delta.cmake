# Delta decoding: our own streaming VCDIFF decoder and the file-to-file application of a
# delta that the patch steps use. Part of the updater library.
find_package(ZLIB REQUIRED)

qv_component(qv_delta
  SOURCES
    delta_decoding.cpp
    delta_io.cpp
    vcdiff_decoder.cpp
  DEPS qv_platform
  PRIVATE_DEPS ZLIB::ZLIB)

qv_test(vcdiff_decoder_test
  SOURCES
    tests/vcdiff_decoder_test.cpp
    tests/vcdiff_test_util.cpp
  LIBS qv_delta)

qv_test(vcdiff_file_test
  SOURCES
    tests/vcdiff_file_test.cpp
    tests/vcdiff_test_util.cpp
  LIBS qv_delta)

# Decodes deltas made by xdelta3 with the qvdelta tool and with xdelta3 itself.
qv_test(vcdiff_xdelta_test
  SOURCES
    tests/vcdiff_xdelta_test.cpp
    tests/vcdiff_test_util.cpp
  LIBS qv_delta)
add_dependencies(vcdiff_xdelta_test qvdelta)
