# VarnethIntUpdater.so: the first game's updater module (channel feed, gzip files, pack
# archives with DES-encrypted indexes). The static component holds everything but the
# exports, so unit tests link it directly.
find_package(ZLIB REQUIRED)
pkg_check_modules(QV_VARNETH_CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)

qv_component(qv_varnethint
  SOURCES
    varnethint/channel_feed.cpp
    varnethint/gzip_reader.cpp
    varnethint/pack_archive.cpp
  DEPS qv_platform qv_gamemodule_interface ZLIB::ZLIB PkgConfig::QV_VARNETH_CRYPTOPP)

add_library(VarnethIntUpdater MODULE ${CMAKE_CURRENT_LIST_DIR}/varnethint/varnethint_module.cpp)
set_target_properties(VarnethIntUpdater PROPERTIES
  PREFIX ""
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  LINK_DEPENDS ${QV_GAMEMODULE_MAP})
target_link_options(VarnethIntUpdater PRIVATE -Wl,--version-script=${QV_GAMEMODULE_MAP} -Wl,--no-undefined)
target_link_libraries(VarnethIntUpdater PRIVATE qv_varnethint Threads::Threads ${CMAKE_DL_LIBS})

qv_test(varnethint_formats_test
  SOURCES
    varnethint/tests/gzip_reader_test.cpp
    varnethint/tests/pack_archive_test.cpp
  LIBS qv_varnethint)

qv_test(varnethint_module_test
  SOURCES varnethint/tests/module_test.cpp
  LIBS qv_channel_feed_server qv_platform qv_failing_allocations
  LABELS tsan)
add_dependencies(varnethint_module_test VarnethIntUpdater)
