# The updater wrapper: the older update-server messages (their own file and package names,
# compiled here and never linked beside the launcher's newer pair), the client socket, the
# query object, the proxy behind a handle, and the deliverable QVUpdaterWrapper.so.
if(NOT TARGET protobuf::libprotobuf)
  find_package(Protobuf REQUIRED)
endif()

set(qv_wproto_src ${CMAKE_CURRENT_LIST_DIR}/proto)
set(qv_wproto_out ${PROJECT_BINARY_DIR}/generated/wrapper/proto)
file(MAKE_DIRECTORY ${qv_wproto_out})
set(qv_wproto_sources)
foreach(qv_proto WrapperLauncherToUpdateServer WrapperUpdateServerToLauncher)
  add_custom_command(
    OUTPUT ${qv_wproto_out}/${qv_proto}.pb.cc ${qv_wproto_out}/${qv_proto}.pb.h
    COMMAND protobuf::protoc --proto_path=${qv_wproto_src} --cpp_out=${qv_wproto_out}
            ${qv_wproto_src}/${qv_proto}.proto
    DEPENDS ${qv_wproto_src}/${qv_proto}.proto protobuf::protoc
    COMMENT "protoc ${qv_proto}.proto"
    VERBATIM)
  list(APPEND qv_wproto_sources ${qv_wproto_out}/${qv_proto}.pb.cc)
endforeach()
set_source_files_properties(${qv_wproto_sources} PROPERTIES COMPILE_OPTIONS "-w")

qv_component(qv_wrapper
  SOURCES
    ${qv_wproto_sources}
    client_socket.cpp
    game_info_query.cpp
    updater_proxy.cpp
  DEPS qv_platform updater_error_trace protobuf::libprotobuf)
target_include_directories(qv_wrapper PUBLIC ${PROJECT_BINARY_DIR}/generated)

# QVUpdaterWrapper.so: the exports over the wrapper's archive and the one shared core.
add_library(QVUpdaterWrapper SHARED ${CMAKE_CURRENT_LIST_DIR}/qvupdaterwrapper_api.cpp)
set_target_properties(QVUpdaterWrapper PROPERTIES
  PREFIX ""
  OUTPUT_NAME "QVUpdaterWrapper"
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/qvupdaterwrapper.map)
target_include_directories(QVUpdaterWrapper PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
# Resident once loaded (nodelete): its generated messages register in the process-wide
# descriptor pool, which keeps their names after an unload, so a second load would abort.
target_link_options(QVUpdaterWrapper PRIVATE
  -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/qvupdaterwrapper.map -Wl,--no-undefined -Wl,-z,nodelete)
target_link_libraries(QVUpdaterWrapper PRIVATE
  $<TARGET_FILE:qv_wrapper> $<TARGET_FILE:updater_error_trace>
  qvcore protobuf::libprotobuf Threads::Threads ${CMAKE_DL_LIBS})
add_dependencies(QVUpdaterWrapper qv_wrapper updater_error_trace)

# The query object against the older update server fixture (the test holds the wrapper's
# messages through the static component; the fixture's frame helpers bring the newer pair,
# whose names differ).
qv_test(wrapper_query_test
  SOURCES tests/query_test.cpp
  LIBS qv_wrapper qv_older_update_server qv_fake_update_server qv_protocol
  LABELS tsan)

# The proxy's runs against the fake game updater module (taken from the test folder).
qv_test(wrapper_proxy_test
  SOURCES tests/proxy_test.cpp
  LIBS qv_wrapper qv_older_update_server qv_fake_update_server qv_protocol
  LABELS tsan)
add_dependencies(wrapper_proxy_test QVUniUpdater2)

# The library as the launcher binds it, beside the real updater library in one process,
# from a test installation that adds the fake method-5 module beside the real ones.
qv_test(wrapper_exports_test
  SOURCES tests/exports_test.cpp
  LIBS qv_older_update_server qv_fake_update_server qvcore protobuf::libprotobuf
  LABELS tsan)
add_dependencies(wrapper_exports_test QVUpdaterWrapper QVUpdater QVUniUpdater2 QVV2Updater
  VarnethIntUpdater patchw32)

# qvupdate drives the wrapper with --method as it drives the updater library.
if(NOT TARGET ZLIB::ZLIB)
  find_package(ZLIB REQUIRED)
endif()
qv_test(wrapper_qvupdate_test
  SOURCES tests/qvupdate_wrapper_test.cpp
  LIBS qv_older_update_server qv_fake_update_server qv_protocol qv_channel_feed_server
    qv_patch_packet_server qv_platform ZLIB::ZLIB)
add_dependencies(wrapper_qvupdate_test qvupdate QVUpdaterWrapper QVUniUpdater2 VarnethIntUpdater
  QVV2Updater patchw32 qv_no_folder_locks qv_swap_folder_during_run)
