# The execution road of tests/e2e/ExecutionControl, the Scheduler with its scan steps, the real
# scanner program and the local management server.
include(${PROJECT_SOURCE_DIR}/tests/e2e/ExecutionControl/deps.cmake)
list(APPEND VL_TEST_DEPS keelhold_scheduler vlserver_core)
add_dependencies(${exe} Siftwell.exe)
target_compile_definitions(${exe} PRIVATE VL_SIFTWELL_PROGRAM="$<TARGET_FILE:Siftwell.exe>")
