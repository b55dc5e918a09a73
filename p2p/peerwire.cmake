# The peer wire on real sockets: handshake, messages 0-8, keep-alives, accept refill and
# idle time-outs, behind the engine's PeerNetwork seam.
qv_component(qv_p2p_peerwire CORE
  SOURCES
    peer_admission.cpp
    peer_messages.cpp
    peer_network.cpp
  DEPS qv_p2p_torrent qv_p2p_formats qv_net qv_platform)

qv_test(peerwire_test
  SOURCES tests/peerwire_test.cpp
  LIBS qv_p2p_peerwire qv_p2p_session qv_p2p_torrent
  TIMEOUT 180
  LABELS tsan)
target_compile_definitions(peerwire_test PRIVATE QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

# qvp2p against silent connections, request floods, a descriptor limit and crowds of peers
# (tests/support/crowd_peers.py), measured from /proc; one at a time, so the measures see
# only their own seeder. Not under a sanitizer,
# whose own memory and time would be measured (peerwire_test runs these paths under tsan).
qv_test(peerwire_hostile_test
  SOURCES tests/peerwire_hostile_test.cpp
  LIBS qv_p2p_peerwire qv_p2p_torrent
  NO_SANITIZE
  SERIAL
  TIMEOUT 300)
target_compile_definitions(peerwire_hostile_test PRIVATE QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(peerwire_hostile_test qvp2p)

# Our seeder and downloader against transmission-cli, 256 MiB each way over an address of
# the test's own (a network namespace): heavy, so only in the optimised pass.
qv_test(peerwire_transmission_test
  SOURCES tests/peerwire_transmission_test.cpp
  LIBS qv_p2p_peerwire
  NO_SANITIZE
  SERIAL
  TIMEOUT 600)
target_compile_definitions(peerwire_transmission_test PRIVATE QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(peerwire_transmission_test qvp2p)

# qvp2p get beside an honest qvp2p seed and hostile peers of plain sockets (blame by
# evidence, from the program's entry). The same rules run under the sanitizers in
# session_test (SchedulerVerdict, SchedulerBudget) against the fake network.
qv_test(peerwire_blame_test
  SOURCES tests/peerwire_blame_test.cpp
  LIBS qv_p2p_session qv_p2p_torrent
  NO_SANITIZE
  TIMEOUT 120)
target_compile_definitions(peerwire_blame_test PRIVATE QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(peerwire_blame_test qvp2p)

# The admission's rules on a clock the test moves (bounds before the handshake, which
# connection gives way, the wait after an idle turnover).
qv_test(peerwire_admission_test
  SOURCES tests/peerwire_admission_test.cpp
  LIBS qv_p2p_peerwire
  TIMEOUT 300
  LABELS tsan)
