# The update server's XML texts read as the launcher reads them (bench/xml.sh).
add_executable(qv_xml_bench ${CMAKE_CURRENT_LIST_DIR}/xml_bench.cpp)
target_link_libraries(qv_xml_bench PRIVATE qv_launcher_services)
