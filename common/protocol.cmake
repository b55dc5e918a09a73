# Update-server messages: the two description files under common/protocol/include,
# compiled by protoc into the build tree, plus the frame helpers both peers use.
# A CORE component, so the generated descriptors are registered once per process,
# from libqvcore.so.
if(NOT TARGET protobuf::libprotobuf)
  find_package(Protobuf REQUIRED)
endif()

set(qv_proto_src ${PROJECT_SOURCE_DIR}/common/protocol/include)
set(qv_proto_out ${PROJECT_BINARY_DIR}/generated/common/protocol/include)
file(MAKE_DIRECTORY ${qv_proto_out})
set(qv_proto_sources)
foreach(qv_proto ZelmarLauncherToUpdateServer UpdateServerToZelmarLauncher)
  add_custom_command(
    OUTPUT ${qv_proto_out}/${qv_proto}.pb.cc ${qv_proto_out}/${qv_proto}.pb.h
    COMMAND protobuf::protoc --proto_path=${qv_proto_src} --cpp_out=${qv_proto_out}
            ${qv_proto_src}/${qv_proto}.proto
    DEPENDS ${qv_proto_src}/${qv_proto}.proto protobuf::protoc
    COMMENT "protoc ${qv_proto}.proto"
    VERBATIM)
  list(APPEND qv_proto_sources ${qv_proto_out}/${qv_proto}.pb.cc)
endforeach()
# Generated code is the compiler's, not ours: keep our warning flags off it.
set_source_files_properties(${qv_proto_sources} PROPERTIES COMPILE_OPTIONS "-w")

qv_component(qv_protocol CORE
  SOURCES ${qv_proto_sources}
          protocol/update_server_framing.cpp
  DEPS protobuf::libprotobuf)
# "common/protocol/include/X.pb.h" resolves against the generated tree.
target_include_directories(qv_protocol PUBLIC ${PROJECT_BINARY_DIR}/generated)

qv_test(usclient_protocol_test
  SOURCES protocol/tests/usclient_protocol_test.cpp
  LIBS qv_protocol)
add_dependencies(usclient_protocol_test usclient_protocol_plugin)
target_compile_definitions(usclient_protocol_test PRIVATE
  QV_PROTO_DIR="${qv_proto_src}")

# One process, two modules linking libqvcore.so, both using the generated messages:
# the descriptors must be registered once, not once per module.
add_library(usclient_protocol_plugin SHARED ${CMAKE_CURRENT_LIST_DIR}/protocol/tests/usclient_protocol_plugin.cpp)
target_link_libraries(usclient_protocol_plugin PRIVATE qvcore protobuf::libprotobuf)
qv_test_double(usclient_protocol_plugin)
target_include_directories(usclient_protocol_plugin PRIVATE ${PROJECT_BINARY_DIR}/generated)
add_dependencies(usclient_protocol_plugin qv_protocol)
qv_test(usclient_protocol_load_test
  SOURCES protocol/tests/usclient_protocol_load_test.cpp
  LIBS qvcore protobuf::libprotobuf ${CMAKE_DL_LIBS})
target_include_directories(usclient_protocol_load_test PRIVATE ${PROJECT_BINARY_DIR}/generated)
add_dependencies(usclient_protocol_load_test qv_protocol usclient_protocol_plugin)
