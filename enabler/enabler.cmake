# The plug-in enabler BrowserPrep: Firefox preference files, Chrome policy values in the
# user's registry hive, finding and restarting browsers.
qv_component(qv_enabler
  SOURCES
    browser_prep.cpp
    browser_processes.cpp
    chrome_policy.cpp
    enabler_log.cpp
    firefox_prefs.cpp
  DEPS qv_platform qv_util)

add_executable(BrowserPrep ${CMAKE_CURRENT_LIST_DIR}/browser_prep_main.cpp)
target_link_libraries(BrowserPrep PRIVATE qv_enabler)

# The test build: browser names and the restart's exit wait from the environment
# ($QV_ENABLER_BROWSERS, $QV_ENABLER_EXIT_WAIT_MS), so tests find only their own stand-in
# browsers. Never beside the programs.
add_executable(BrowserPrep-testswitches ${CMAKE_CURRENT_LIST_DIR}/browser_prep_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/test_switches_source.cpp)
target_link_libraries(BrowserPrep-testswitches PRIVATE qv_enabler)
set_target_properties(BrowserPrep-testswitches PROPERTIES OUTPUT_NAME BrowserPrep)
qv_test_double(BrowserPrep-testswitches)

# Stands in for a browser in the tests: waits until a signal ends it.
add_executable(enabler_fake_browser ${CMAKE_CURRENT_LIST_DIR}/tests/fake_browser.cpp)
qv_test_double(enabler_fake_browser)

qv_test(enabler_test
  SOURCES
    tests/firefox_prefs_test.cpp
    tests/chrome_policy_test.cpp
    tests/browser_prep_test.cpp
  LIBS qv_enabler)
add_dependencies(enabler_test BrowserPrep BrowserPrep-testswitches enabler_fake_browser)
