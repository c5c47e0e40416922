set(VL_TEST_DEPS keelhold_usercontextmanager_cnotify keelhold_uihandler nlohmann_json::nlohmann_json)
# A tray program for the logoff test: the messenger tests' scripted stand-in, started through
# their launch helper (tests/Keelhold/MsgMaster/MsgMasterSupport.h).
if(EXISTS ${PROJECT_SOURCE_DIR}/tests/peer/CMakeLists.txt)
  add_dependencies(${exe} vl_tray_peer)
  target_compile_definitions(${exe} PRIVATE VL_TRAY_PEER="$<TARGET_FILE:vl_tray_peer>")
endif()
