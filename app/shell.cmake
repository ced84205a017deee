# The application shell: links, logging set-up, the host window's state and
# render model, the watch window, and the program itself.
target_sources(tavro_app PRIVATE diag.cpp link.cpp ui/options.cpp)
target_link_libraries(tavro_app PUBLIC tavro_core tavro_base)

tavro_test(app_shell_test
  SOURCES diag_test.cpp link_test.cpp ui/options_test.cpp
  DEPS tavro_app)
