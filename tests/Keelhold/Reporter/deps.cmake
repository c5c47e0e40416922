set(VL_TEST_DEPS common_store vlserver_core)
# Scripted answers name only the fields they set.
target_compile_options(${exe} PRIVATE -Wno-missing-field-initializers)
