set(VL_TEST_DEPS vlserver_core)
# Table cases name only the fields they set.
target_compile_options(${exe} PRIVATE -Wno-missing-field-initializers)
