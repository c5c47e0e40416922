set(VL_TEST_DEPS common_sharedmem platform_process platform_text nlohmann_json::nlohmann_json)
add_dependencies(${exe} vl_tray_peer)
