include(${PROJECT_SOURCE_DIR}/tests/Platform/Service/TestServiceTarget.cmake)
set(VL_TEST_DEPS keelhold_core platform_service platform_registry platform_text platform_process platform_accounts
    platform_token platform_locations common_accounts nlohmann_json::nlohmann_json)
add_dependencies(${exe} Keelhold.exe Trayden.exe vl_test_service vlsupervisor vldriver)
target_compile_definitions(${exe} PRIVATE VL_KEELHOLD_PROGRAM="$<TARGET_FILE:Keelhold.exe>"
                                          VL_TRAYDEN_PROGRAM="$<TARGET_FILE:Trayden.exe>"
                                          VL_TEST_SERVICE="$<TARGET_FILE:vl_test_service>"
                                          VL_SUPERVISOR_PROGRAM="$<TARGET_FILE:vlsupervisor>"
                                          VL_DRIVER_PROGRAM="$<TARGET_FILE:vldriver>")
