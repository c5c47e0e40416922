set(VL_TEST_DEPS platform_devicechannel platform_environment platform_text keelhold_processprovider
                 nlohmann_json::nlohmann_json)
add_dependencies(${exe} vldriver)
