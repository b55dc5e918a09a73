# The window layer (window/): the window tree and its messages with the headless backend
# (qv_window, no display needed), drawing (qv_gfx) and the GTK 3 backend (qv_window_gtk). None
# of them goes into libqvcore: the launcher's user interface and the collector link them, the
# launcher core never does.
pkg_check_modules(QV_GFX_DEPS REQUIRED IMPORTED_TARGET cairo pangocairo pangoft2 gdk-pixbuf-2.0 fontconfig)

set(qv_window_dir ${CMAKE_CURRENT_LIST_DIR}/window)

# The picture reader decodes with Debian's format libraries, bounded by their caller.
pkg_check_modules(QV_PICTURE_DEPS REQUIRED IMPORTED_TARGET libpng libjpeg)
find_package(GIF 5 REQUIRED)
find_package(ZLIB REQUIRED)

qv_component(qv_gfx
  SOURCES ${qv_window_dir}/gfx.cpp ${qv_window_dir}/picture_reader.cpp
  DEPS qv_platform PkgConfig::QV_GFX_DEPS PkgConfig::QV_PICTURE_DEPS GIF::GIF ZLIB::ZLIB)

qv_component(qv_window
  SOURCES
    ${qv_window_dir}/window.cpp
    ${qv_window_dir}/controls.cpp
    ${qv_window_dir}/headless.cpp
    ${qv_window_dir}/native_controls.cpp
    ${qv_window_dir}/rich_text.cpp
    ${qv_window_dir}/services.cpp
  DEPS qv_gfx qv_platform)

pkg_check_modules(QV_GTK_DEPS REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 x11)
qv_component(qv_window_gtk
  SOURCES
    ${qv_window_dir}/gtk_backend.cpp
    ${qv_window_dir}/gtk_services.cpp
  DEPS qv_window PkgConfig::QV_GTK_DEPS)

# The start of a windowed program on the GTK backend, shared by QVLauncher and HostSurvey.
qv_component(qv_program_display
  SOURCES ${qv_window_dir}/program_display.cpp
  DEPS qv_window_gtk qv_gfx)

# The leak checker's suppression of fontconfig's process-lifetime caches, for programs that are
# no tests (the fuzz targets that lay out text): linked as an object, so the definition is kept.
add_library(qv_window_lsan_suppressions OBJECT ${qv_window_dir}/tests/lsan_suppressions.cpp)

# The font alias file goes beside the programs, where LoadFontAliases looks for it.
configure_file(${qv_window_dir}/qv-fonts.conf ${PROJECT_BINARY_DIR}/bin/qv-fonts.conf COPYONLY)

qv_test(window_test
  SOURCES
    ${qv_window_dir}/tests/window_test.cpp
    ${qv_window_dir}/tests/rich_text_test.cpp
    ${qv_window_dir}/tests/services_test.cpp
    ${qv_window_dir}/tests/controls_test.cpp
    ${qv_window_dir}/tests/lsan_suppressions.cpp
  LIBS qv_window)

qv_test(gfx_test
  SOURCES ${qv_window_dir}/tests/gfx_test.cpp ${qv_window_dir}/tests/picture_reader_test.cpp
    ${qv_window_dir}/tests/lsan_suppressions.cpp
  LIBS qv_gfx qv_hostile_pictures qv_encoded_pictures)
# Decodes a picture in a process of its own, under an address-space limit, for gfx_test.
add_executable(gfx_decode_probe ${qv_window_dir}/tests/decode_probe.cpp)
target_link_libraries(gfx_decode_probe PRIVATE qv_gfx)
qv_test_double(gfx_decode_probe)
add_dependencies(gfx_test gfx_decode_probe)

# Needs the X server the test command starts (label display); GTK keeps process-lifetime
# allocations that the leak checker would report, hence no sanitizer run.
qv_test(window_gtk_test
  SOURCES ${qv_window_dir}/tests/gtk_backend_test.cpp
  LIBS qv_window_gtk
  LABELS display
  NO_SANITIZE SERIAL)

qv_test(window_thread_test
  SOURCES ${qv_window_dir}/tests/window_thread_test.cpp
  LIBS qv_window
  LABELS tsan)

# Pictures that cost their decoder far more than their bytes, made by the tests and the bench's
# skin maker instead of being kept as files.
add_library(qv_hostile_pictures STATIC ${qv_window_dir}/tests/hostile_pictures.cpp)
target_include_directories(qv_hostile_pictures PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qv_hostile_pictures PRIVATE ZLIB::ZLIB PkgConfig::QV_PICTURE_DEPS)

# Pictures as real encoders write them (cjpeg, Python's imaging library, ImageMagick), made by
# the tests at run time.
add_library(qv_encoded_pictures STATIC ${qv_window_dir}/tests/encoded_pictures.cpp)
target_include_directories(qv_encoded_pictures PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qv_encoded_pictures PRIVATE qv_test_support GTest::gtest)
