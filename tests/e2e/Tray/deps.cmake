include(${PROJECT_SOURCE_DIR}/tests/Platform/Service/TestServiceTarget.cmake)
# The test program writes the service's stores (it may link SQLCipher; the tray program may not).
set(VL_TEST_DEPS keelhold_core keelhold_msgmaster platform_service platform_process platform_registry platform_accounts
    platform_token platform_locations platform_text common_accounts nlohmann_json::nlohmann_json)
add_dependencies(${exe} Trayden.exe Keelhold.exe vl_test_service vlsupervisor vldriver)
target_compile_definitions(${exe} PRIVATE VL_TRAYDEN_PROGRAM="$<TARGET_FILE:Trayden.exe>"
                                          VL_KEELHOLD_PROGRAM="$<TARGET_FILE:Keelhold.exe>"
                                          VL_TEST_SERVICE="$<TARGET_FILE:vl_test_service>"
                                          VL_SUPERVISOR_PROGRAM="$<TARGET_FILE:vlsupervisor>"
                                          VL_DRIVER_PROGRAM="$<TARGET_FILE:vldriver>")
if(TARGET Chimebox.exe)
  add_dependencies(${exe} Chimebox.exe)
  target_compile_definitions(${exe} PRIVATE VL_CHIMEBOX_PROGRAM="$<TARGET_FILE:Chimebox.exe>")
endif()
