# Tests of qvlcore's installer-download commands (the commands live in qvlcore_install.cpp).
qv_test(qvlcore_install_test
  SOURCES tests/qvlcore_install_test.cpp
  LIBS qv_p2p_formats qv_nginx_fixture qv_platform
  TIMEOUT 180)
add_dependencies(qvlcore_install_test qvlcore qv_swap_folder_at_lock)

qv_test(qvlcore_install_run_test
  SOURCES tests/qvlcore_install_run_test.cpp
  LIBS qv_nginx_fixture qv_sample_game qv_platform
  TIMEOUT 300)
add_dependencies(qvlcore_install_run_test qvlcore qvlcore_fake_game qv_message_pack qv-fake-update-server qvpublish QVUpdater)
