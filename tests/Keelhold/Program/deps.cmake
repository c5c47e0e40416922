set(VL_TEST_DEPS platform_registry platform_service platform_text common_registry)
add_dependencies(${exe} Keelhold.exe)
target_compile_definitions(${exe} PRIVATE VL_KEELHOLD_PROGRAM="$<TARGET_FILE:Keelhold.exe>")
