# Torrents: layout, selection and references; piece storage and the disk manager; the
# per-torrent peer list and per-tick work.
qv_component(qv_p2p_torrent CORE
  SOURCES
    checked_pieces.cpp
    disk_manager.cpp
    open_file_cache.cpp
    peer_entry.cpp
    torrent.cpp
    torrent_peers.cpp
    torrent_storage.cpp
  DEPS qv_p2p_formats qv_net qv_http qv_util qv_platform)

qv_test(torrent_test
  SOURCES
    tests/torrent_layout_test.cpp
    tests/torrent_peers_test.cpp
    tests/disk_storage_test.cpp
    tests/disk_open_files_test.cpp
    tests/disk_checked_pieces_test.cpp
    tests/disk_tool_test.cpp
  LIBS qv_p2p_torrent qv_nginx_fixture
  TIMEOUT 120
  LABELS tsan)
