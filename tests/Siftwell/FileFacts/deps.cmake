set(VL_TEST_DEPS platform_file OpenSSL::Crypto)
