# A binary tracker on loopback for the tracker tests. The fake UPnP gateway is a python3
# script (fake_upnp_gateway.py) the tests start themselves.
add_library(qv_fake_tracker STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_tracker.cpp)
target_include_directories(qv_fake_tracker PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qv_fake_tracker PUBLIC Threads::Threads)
