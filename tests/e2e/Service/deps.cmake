include(${PROJECT_SOURCE_DIR}/tests/Platform/Service/TestServiceTarget.cmake)
set(VL_TEST_DEPS keelhold_core keelhold_commandpipe platform_service platform_registry platform_process platform_text
    vlserver_core nlohmann_json::nlohmann_json)
add_dependencies(${exe} Keelhold.exe Siftwell.exe vl_test_service vlsupervisor vldriver vlsc vlreg)
target_compile_definitions(${exe} PRIVATE VL_KEELHOLD_PROGRAM="$<TARGET_FILE:Keelhold.exe>"
                                          VL_SIFTWELL_PROGRAM="$<TARGET_FILE:Siftwell.exe>"
                                          VL_TEST_SERVICE="$<TARGET_FILE:vl_test_service>"
                                          VL_SUPERVISOR_PROGRAM="$<TARGET_FILE:vlsupervisor>"
                                          VL_DRIVER_PROGRAM="$<TARGET_FILE:vldriver>"
                                          VL_VLSC_PROGRAM="$<TARGET_FILE:vlsc>"
                                          VL_VLREG_PROGRAM="$<TARGET_FILE:vlreg>"
                                          VL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
