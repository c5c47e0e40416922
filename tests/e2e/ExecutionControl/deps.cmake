include(${PROJECT_SOURCE_DIR}/tests/Platform/Service/TestServiceTarget.cmake)
set(VL_TEST_DEPS keelhold_core platform_service platform_registry platform_text platform_process platform_sessions
    platform_accounts nlohmann_json::nlohmann_json)
add_dependencies(${exe} vl_test_service vlsupervisor vldriver vl_tray_peer)
target_compile_definitions(${exe} PRIVATE VL_TEST_SERVICE="$<TARGET_FILE:vl_test_service>"
                                          VL_SUPERVISOR_PROGRAM="$<TARGET_FILE:vlsupervisor>"
                                          VL_DRIVER_PROGRAM="$<TARGET_FILE:vldriver>"
                                          VL_TRAY_PEER="$<TARGET_FILE:vl_tray_peer>")
