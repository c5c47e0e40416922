set(VL_TEST_DEPS keelhold_scheduler keelhold_updater vlserver_core platform_registry platform_proxyconfig platform_token
    common_store)
# Scripted answers and policy replies name only the fields they set.
target_compile_options(${exe} PRIVATE -Wno-missing-field-initializers)
