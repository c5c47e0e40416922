set(VL_TEST_DEPS keelhold_driveradapter platform_devicechannel platform_file platform_text vldriver_core nlohmann_json::nlohmann_json)
add_dependencies(${exe} vldriver)
target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tools)
# The kernel gate's probe: static, so that another user runs it from the watched folder alone.
add_executable(vldriver_gate_probe ${CMAKE_CURRENT_LIST_DIR}/probe/gate_probe.c)
set_property(TARGET vldriver_gate_probe PROPERTY COMPILE_OPTIONS -O1)
set_property(TARGET vldriver_gate_probe PROPERTY LINK_OPTIONS -static)
add_dependencies(${exe} vldriver_gate_probe)
target_compile_definitions(${exe} PRIVATE VL_GATE_PROBE="$<TARGET_FILE:vldriver_gate_probe>")
