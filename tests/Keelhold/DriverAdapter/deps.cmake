set(VL_TEST_DEPS platform_devicechannel keelhold_processprovider nlohmann_json::nlohmann_json)
add_dependencies(${exe} vldriver)
