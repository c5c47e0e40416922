# These tests hold every program start of the machine: one at a time, alone.
set(VL_TEST_SERIAL ON)
set(VL_TEST_DEPS keelhold_driveradapter platform_devicechannel platform_environment platform_text
                 nlohmann_json::nlohmann_json)
add_dependencies(${exe} vldriver)
# A static program for late starts: nothing of it is held before it runs, so it is built without
# the sanitizers (which cannot link statically).
if(NOT TARGET vl_fork_tree)
  add_executable(vl_fork_tree ${CMAKE_CURRENT_LIST_DIR}/ForkTree.c)
  target_compile_options(vl_fork_tree PRIVATE -fno-sanitize=all -Wall -Wextra -Werror)
  target_link_options(vl_fork_tree PRIVATE -fno-sanitize=all -static)
endif()
add_dependencies(${exe} vl_fork_tree)
target_compile_definitions(${exe} PRIVATE VL_FORK_TREE="$<TARGET_FILE:vl_fork_tree>")
