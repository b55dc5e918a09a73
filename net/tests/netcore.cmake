# Tests of the network core. Labelled tsan as well: the thread sanitizer pass runs them.
qv_test(netcore_engine_test SOURCES netcore_engine_test.cpp
  LIBS qv_net LABELS tsan TIMEOUT 120)
qv_test(netcore_socket_test SOURCES netcore_socket_test.cpp
  LIBS qv_net LABELS tsan TIMEOUT 120)
qv_test(netcore_parser_test SOURCES netcore_parser_test.cpp
  LIBS qv_net LABELS tsan TIMEOUT 120)
qv_test(netcore_tcp_test SOURCES netcore_tcp_test.cpp
  LIBS qv_net LABELS tsan TIMEOUT 120)
# Sizes shrink under the sanitizers (see the test).
pkg_check_modules(QV_NETCORE_CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)
qv_test(netcore_load_test SOURCES netcore_load_test.cpp
  LIBS qv_net PkgConfig::QV_NETCORE_CRYPTOPP LABELS tsan TIMEOUT 300)
qv_test(netcore_backend_test SOURCES netcore_backend_test.cpp
  LIBS qv_net LABELS tsan TIMEOUT 120)
