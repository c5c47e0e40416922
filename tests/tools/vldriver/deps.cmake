set(VL_TEST_DEPS keelhold_driveradapter platform_devicechannel platform_file platform_text vldriver_core nlohmann_json::nlohmann_json)
add_dependencies(${exe} vldriver)
target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tools)
