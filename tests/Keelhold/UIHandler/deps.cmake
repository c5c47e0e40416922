set(VL_TEST_DEPS common_store common_strings platform_registry platform_process platform_accounts
    keelhold_processevaluator nlohmann_json::nlohmann_json)
# The scripted tray program the tray tests stage as Trayden.exe.
add_dependencies(${exe} vl_tray_peer)
target_compile_definitions(${exe} PRIVATE VL_TRAY_PEER="$<TARGET_FILE:vl_tray_peer>")
