# Loopback echo throughput of the network core against socat (bench/net_echo.sh).
add_executable(qv_net_echo_bench ${CMAKE_CURRENT_LIST_DIR}/net_echo_bench.cpp)
target_link_libraries(qv_net_echo_bench PRIVATE qv_net)
