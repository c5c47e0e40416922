set(VL_TEST_DEPS platform_registry)
