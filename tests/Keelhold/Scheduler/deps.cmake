set(VL_TEST_DEPS common_store vlserver_core platform_registry platform_process)
# Table cases name only the fields they set.
target_compile_options(${exe} PRIVATE -Wno-missing-field-initializers)
