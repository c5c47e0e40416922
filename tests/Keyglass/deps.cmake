set(VL_TEST_DEPS platform_registry platform_text)
add_dependencies(${exe} Keyglass.exe)
target_compile_definitions(${exe} PRIVATE VL_KEYGLASS_PROGRAM="$<TARGET_FILE:Keyglass.exe>")
