include(${PROJECT_SOURCE_DIR}/tests/Platform/Service/TestServiceTarget.cmake)
set(VL_TEST_DEPS keelhold_commandpipe common_commandpipe common_registry platform_service platform_registry platform_pipe
    platform_accounts platform_file platform_process platform_text nlohmann_json::nlohmann_json)
# Its own main: the tests run in process-id and mount namespaces of their own (see the file).
target_sources(${exe} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/OwnNamespaces.cpp)
add_dependencies(${exe} Pakrun.exe Keelhold.exe vl_test_service vlsupervisor vldriver)
target_compile_definitions(${exe} PRIVATE VL_PAKRUN_PROGRAM="$<TARGET_FILE:Pakrun.exe>"
                                          VL_KEELHOLD_PROGRAM="$<TARGET_FILE:Keelhold.exe>"
                                          VL_TEST_SERVICE="$<TARGET_FILE:vl_test_service>"
                                          VL_SUPERVISOR_PROGRAM="$<TARGET_FILE:vlsupervisor>"
                                          VL_DRIVER_PROGRAM="$<TARGET_FILE:vldriver>")
