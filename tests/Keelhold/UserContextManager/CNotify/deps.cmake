set(VL_TEST_DEPS keelhold_usercontextmanager_cnotify keelhold_uihandler nlohmann_json::nlohmann_json)
# A tray program for the logoff test: the scripted stand-in, started through the messenger
# tests' launch helper (tests/Keelhold/MsgMaster/MsgMasterSupport.h).
add_dependencies(${exe} vl_tray_peer)
target_compile_definitions(${exe} PRIVATE VL_TRAY_PEER="$<TARGET_FILE:vl_tray_peer>")
