# Tests of qvlcore's installer-download commands (the commands live in qvlcore_install.cpp).
qv_test(qvlcore_install_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/qvlcore_install_test.cpp
  LIBS qv_p2p_formats qv_nginx_fixture
  TIMEOUT 180)
add_dependencies(qvlcore_install_test qvlcore)
