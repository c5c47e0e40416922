set(VL_TEST_DEPS keelhold_msgmaster platform_registry platform_process common_store common_registry)
# The tests run the real program.
add_dependencies(${exe} Siftwell.exe)
target_compile_definitions(${exe} PRIVATE VL_SIFTWELL="$<TARGET_FILE:Siftwell.exe>")
