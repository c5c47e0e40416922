set(VL_TEST_DEPS platform_registry)
add_dependencies(${exe} vlreg)
