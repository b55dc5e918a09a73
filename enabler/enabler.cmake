# The plug-in enabler BrowserPrep: Firefox preference files, Chrome policy values in the
# user's registry hive, finding and restarting browsers.
qv_component(qv_enabler
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/browser_prep.cpp
    ${CMAKE_CURRENT_LIST_DIR}/browser_processes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chrome_policy.cpp
    ${CMAKE_CURRENT_LIST_DIR}/enabler_log.cpp
    ${CMAKE_CURRENT_LIST_DIR}/firefox_prefs.cpp
  DEPS qv_platform qv_util)

add_executable(BrowserPrep ${CMAKE_CURRENT_LIST_DIR}/browser_prep_main.cpp)
target_link_libraries(BrowserPrep PRIVATE qv_enabler)

# Stands in for a browser in the tests: waits until a signal ends it.
add_executable(enabler_fake_browser ${CMAKE_CURRENT_LIST_DIR}/tests/fake_browser.cpp)
qv_test_double(enabler_fake_browser)

qv_test(enabler_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/firefox_prefs_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/chrome_policy_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/browser_prep_test.cpp
  LIBS qv_enabler)
add_dependencies(enabler_test BrowserPrep enabler_fake_browser)
