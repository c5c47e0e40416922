# These tests hold every program start of the machine: one at a time, alone.
set(VL_TEST_SERIAL ON)
set(VL_TEST_DEPS keelhold_driveradapter platform_devicechannel platform_environment platform_text
                 nlohmann_json::nlohmann_json)
add_dependencies(${exe} vldriver)
