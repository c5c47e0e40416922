set(VL_TEST_DEPS keelhold_msgmaster platform_process platform_registry platform_accounts platform_text
    common_accounts nlohmann_json::nlohmann_json)
add_dependencies(${exe} Trayden.exe)
target_compile_definitions(${exe} PRIVATE VL_TRAYDEN_PROGRAM="$<TARGET_FILE:Trayden.exe>")
if(TARGET Chimebox.exe)
  add_dependencies(${exe} Chimebox.exe)
  target_compile_definitions(${exe} PRIVATE VL_CHIMEBOX_PROGRAM="$<TARGET_FILE:Chimebox.exe>")
endif()
