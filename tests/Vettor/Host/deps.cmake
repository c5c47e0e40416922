# The tests run the real host on the built library.
set(VL_TEST_DEPS common_secrets platform_registry)
add_dependencies(${exe} vlmsi Vettor.so)
target_compile_definitions(${exe} PRIVATE VL_VLMSI_PROGRAM="$<TARGET_FILE:vlmsi>"
                                          VL_VETTOR_LIBRARY="$<TARGET_FILE:Vettor.so>")
