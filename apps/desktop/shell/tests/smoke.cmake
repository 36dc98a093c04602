# The window smoke test: the real program with a test page, on a virtual display and a private
# session bus.
velmor_embed_table(velmor_smoke_assets brotli embedded_assets "${CMAKE_CURRENT_SOURCE_DIR}/tests/smoke/page")
add_executable(velmor_smoke_program tests/smoke/smoke_program.cpp)
target_link_libraries(velmor_smoke_program PRIVATE velmor_desktop_lib velmor_smoke_assets PkgConfig::VELMOR_GTK)

add_executable(window_smoke tests/smoke/window_smoke.cpp)
target_link_libraries(window_smoke PRIVATE velmor_test_support GTest::gtest_main)
add_dependencies(window_smoke velmor_smoke_program)
target_compile_definitions(window_smoke PRIVATE
  VELMOR_SMOKE_PROGRAM="$<TARGET_FILE:velmor_smoke_program>"
  VELMOR_SMOKE_SHOT="${CMAKE_CURRENT_BINARY_DIR}/window-smoke.png")

find_program(VELMOR_XVFB_RUN xvfb-run)
find_program(VELMOR_DBUS_RUN_SESSION dbus-run-session)
if(VELMOR_XVFB_RUN AND VELMOR_DBUS_RUN_SESSION)
  add_test(NAME WindowSmoke COMMAND ${VELMOR_XVFB_RUN} -a -s "-screen 0 1024x768x24"
    ${VELMOR_DBUS_RUN_SESSION} -- $<TARGET_FILE:window_smoke>)
else()
  # Without xvfb-run the test reports its skip reason.
  add_test(NAME WindowSmoke COMMAND window_smoke)
endif()
set_tests_properties(WindowSmoke PROPERTIES TIMEOUT 600)
