# The peer-to-peer session: engine thread and limits, download scheduler, web seeding and
# upload queue.
qv_component(qv_p2p_session CORE
  SOURCES
    download_scheduler.cpp
    p2p_session.cpp
    piece_verdict.cpp
    scheduler_tail_take_over.cpp
    scheduler_verdict_actions.cpp
    scheduler_web_seed_cut.cpp
    upload_queue.cpp
    web_seeding.cpp
  DEPS qv_p2p_torrent qv_p2p_tracker qv_p2p_upnp qv_http qv_net qv_util qv_platform)

qv_test(session_test
  SOURCES
    tests/qvp2p_cause_test.cpp
    tests/session_engine_test.cpp
    tests/scheduler_budget_test.cpp
    tests/scheduler_verdict_test.cpp
    tests/upload_queue_test.cpp
    tests/webseed_download_test.cpp
    tests/webseed_fetch_test.cpp
  LIBS qv_p2p_session qv_nginx_fixture qv_fake_tracker
  LABELS tsan
  TIMEOUT 120)
target_compile_definitions(session_test PRIVATE
  QV_FAKE_UPNP_GATEWAY="${PROJECT_SOURCE_DIR}/tests/support/fake_upnp_gateway.py")
