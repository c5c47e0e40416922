set(VL_TEST_DEPS platform_process platform_file nlohmann_json::nlohmann_json)
# The tray-program stand-in the tests stage as vl_bin/Trayden.exe.
add_dependencies(${exe} vl_tray_peer)
target_compile_definitions(${exe} PRIVATE VL_TRAY_PEER="$<TARGET_FILE:vl_tray_peer>")
