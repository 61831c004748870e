# The launch contract test reads the backend's names from its headers.
target_link_libraries(desktop_shell_tests PRIVATE dashboard_server)
