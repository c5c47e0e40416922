set(VL_TEST_DEPS vlserver_core CURL::libcurl ZLIB::ZLIB)
add_dependencies(${exe} vlserver)
