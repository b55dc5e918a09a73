# Torrents: layout, selection and references; piece storage and the disk manager; the
# per-torrent peer list and per-tick work.
qv_component(qv_p2p_torrent CORE
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/checked_pieces.cpp
    ${CMAKE_CURRENT_LIST_DIR}/disk_manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/open_file_cache.cpp
    ${CMAKE_CURRENT_LIST_DIR}/peer_entry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/torrent.cpp
    ${CMAKE_CURRENT_LIST_DIR}/torrent_peers.cpp
    ${CMAKE_CURRENT_LIST_DIR}/torrent_storage.cpp
  DEPS qv_p2p_formats qv_net qv_http qv_util qv_platform)

qv_test(torrent_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/torrent_layout_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/torrent_peers_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/disk_storage_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/disk_open_files_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/disk_checked_pieces_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/disk_tool_test.cpp
  LIBS qv_p2p_torrent qv_nginx_fixture
  TIMEOUT 120
  LABELS tsan)
