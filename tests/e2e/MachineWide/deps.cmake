# These tests hold every program start of the machine: one at a time, alone.
set(VL_TEST_SERIAL ON)
include(${PROJECT_SOURCE_DIR}/tests/Platform/Service/TestServiceTarget.cmake)
set(VL_TEST_DEPS keelhold_driveradapter keelhold_processevaluator platform_devicechannel platform_environment
                 platform_service platform_registry platform_text vlserver_core nlohmann_json::nlohmann_json)
add_dependencies(${exe} vldriver)
# The start-budget test runs the installed service (with its scanner: the policy follows the
# first inventory).
add_dependencies(${exe} Keelhold.exe Siftwell.exe vl_test_service vlsupervisor)
target_compile_definitions(${exe} PRIVATE VL_KEELHOLD_PROGRAM="$<TARGET_FILE:Keelhold.exe>"
                                          VL_SIFTWELL_PROGRAM="$<TARGET_FILE:Siftwell.exe>"
                                          VL_TEST_SERVICE="$<TARGET_FILE:vl_test_service>"
                                          VL_SUPERVISOR_PROGRAM="$<TARGET_FILE:vlsupervisor>"
                                          VL_DRIVER_PROGRAM="$<TARGET_FILE:vldriver>")
# A static program for late starts: nothing of it is held before it runs, so it is built without
# the sanitizers (which cannot link statically).
if(NOT TARGET vl_fork_tree)
  add_executable(vl_fork_tree ${CMAKE_CURRENT_LIST_DIR}/ForkTree.c)
  target_compile_options(vl_fork_tree PRIVATE -fno-sanitize=all -Wall -Wextra -Werror)
  target_link_options(vl_fork_tree PRIVATE -fno-sanitize=all -static)
endif()
add_dependencies(${exe} vl_fork_tree)
target_compile_definitions(${exe} PRIVATE VL_FORK_TREE="$<TARGET_FILE:vl_fork_tree>")
