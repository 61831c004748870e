# The launch contract test reads the backend's names from its headers.
target_link_libraries(desktop_shell_tests PRIVATE dashboard_server)

# The window tests: the application's GTK side, its web view and this build's backend on a
# virtual display. Under TSan the web engine's own threads (not instrumented) make every run
# report races that are not ours, so that configuration lists them as skipped.
if(NOT TAVRIN_SANITIZE STREQUAL "thread")
  add_executable(desktop_shell_display_tests "${CMAKE_CURRENT_SOURCE_DIR}/desktop_shell/display/window_display_test.cpp")
  target_compile_options(desktop_shell_display_tests PRIVATE ${TAVRIN_TEST_OPTIONS})
  target_link_libraries(desktop_shell_display_tests PRIVATE desktop_shell test_kit PkgConfig::WEBKIT GTest::gtest)
  add_dependencies(desktop_shell_display_tests tavrin-server Tavrin frontend)
endif()
set(display_wrapper "${CMAKE_CURRENT_SOURCE_DIR}/desktop_shell/display/run_with_display.sh")
foreach(suite IN ITEMS DesktopWindow Application)
  set(name "desktop_shell_display_${suite}")
  if(TAVRIN_SANITIZE STREQUAL "thread")
    add_test(NAME ${name} COMMAND sh -c
      "echo 'SKIP: the window tests do not run under TSan: the web engine and GTK are not instrumented'; exit 77")
  else()
    add_test(NAME ${name} COMMAND "${display_wrapper}" "$<TARGET_FILE:desktop_shell_display_tests>"
      "--gtest_filter=${suite}.*")
  endif()
  # One virtual display and web engine at a time (the browser suites take the same web engine
  # lock); leak reports of the window system's libraries are not ours.
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77 RESOURCE_LOCK "desktop_display;web_engine"
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:halt_on_error=1")
endforeach()
