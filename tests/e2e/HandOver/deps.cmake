include(${PROJECT_SOURCE_DIR}/tests/Platform/Service/TestServiceTarget.cmake)
set(VL_TEST_DEPS keelhold_core platform_service platform_registry platform_text platform_process)
add_dependencies(${exe} vl_test_service vlsupervisor vldriver)
target_compile_definitions(${exe} PRIVATE VL_TEST_SERVICE="$<TARGET_FILE:vl_test_service>"
                                          VL_SUPERVISOR_PROGRAM="$<TARGET_FILE:vlsupervisor>"
                                          VL_DRIVER_PROGRAM="$<TARGET_FILE:vldriver>")
