set(VL_TEST_DEPS vlserver_core CURL::libcurl ZLIB::ZLIB)
add_dependencies(${exe} vlserver)
# Scripted answers name only the fields they set.
target_compile_options(${exe} PRIVATE -Wno-missing-field-initializers)
