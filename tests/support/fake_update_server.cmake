# The fake update server fixture. It does not link the generated messages itself (see
# fake_update_server.h): its users link either the static protocol component or qvcore.
if(NOT TARGET protobuf::libprotobuf)
  find_package(Protobuf REQUIRED)
endif()
add_library(qv_fake_update_server STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_update_server.cpp)
set_target_properties(qv_fake_update_server PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(qv_fake_update_server PUBLIC
  ${PROJECT_SOURCE_DIR} $<TARGET_PROPERTY:qv_protocol,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(qv_fake_update_server PUBLIC protobuf::libprotobuf Threads::Threads)
add_dependencies(qv_fake_update_server qv_protocol)
