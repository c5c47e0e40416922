set(VL_TEST_DEPS keelhold_driveradapter platform_devicechannel nlohmann_json::nlohmann_json)
add_dependencies(${exe} vldriver)
