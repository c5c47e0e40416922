set(VL_TEST_DEPS common_store)
