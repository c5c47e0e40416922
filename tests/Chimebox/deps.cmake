# The window tests run the real program.
add_dependencies(${exe} Chimebox.exe)
target_compile_definitions(${exe} PRIVATE VL_CHIMEBOX_PROGRAM="$<TARGET_FILE:Chimebox.exe>")
set(VL_TEST_DEPS platform_process platform_accounts)
