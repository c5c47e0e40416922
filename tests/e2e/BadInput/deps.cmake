# The programs as a user runs them, each from the build.
add_dependencies(${exe} Keelhold.exe Siftwell.exe Trayden.exe Chimebox.exe Pakrun.exe Keyglass.exe vlmsi vlsupervisor
                 vldriver-mark)
target_compile_definitions(${exe} PRIVATE VL_KEELHOLD_PROGRAM="$<TARGET_FILE:Keelhold.exe>"
                                          VL_SIFTWELL_PROGRAM="$<TARGET_FILE:Siftwell.exe>"
                                          VL_TRAYDEN_PROGRAM="$<TARGET_FILE:Trayden.exe>"
                                          VL_CHIMEBOX_PROGRAM="$<TARGET_FILE:Chimebox.exe>"
                                          VL_PAKRUN_PROGRAM="$<TARGET_FILE:Pakrun.exe>"
                                          VL_KEYGLASS_PROGRAM="$<TARGET_FILE:Keyglass.exe>"
                                          VL_VLMSI_PROGRAM="$<TARGET_FILE:vlmsi>"
                                          VL_SUPERVISOR_PROGRAM="$<TARGET_FILE:vlsupervisor>"
                                          VL_MARK_PROGRAM="$<TARGET_FILE:vldriver-mark>")
