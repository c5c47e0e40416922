set(VL_TEST_DEPS common_store platform_registry platform_file)
list(APPEND VL_TEST_DEPS common_registry OpenSSL::Crypto)
