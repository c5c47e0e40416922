# The installed service with the stand-in driver holding every start and module of the machine:
# one test at a time, alone.
set(VL_TEST_SERIAL ON)
include(${PROJECT_SOURCE_DIR}/tests/Platform/Service/TestServiceTarget.cmake)
set(VL_TEST_DEPS keelhold_processevaluator platform_service platform_registry platform_process platform_text
    common_store nlohmann_json::nlohmann_json)
add_dependencies(${exe} Keelhold.exe vl_test_service vlsupervisor vldriver)
# A user's program that dlopens a library, built without the sanitizers: what it loads is only
# the C library and the object it is given.
if(NOT TARGET vl_dlopen_probe)
  add_executable(vl_dlopen_probe ${CMAKE_CURRENT_LIST_DIR}/DlopenProbe.c)
  target_compile_options(vl_dlopen_probe PRIVATE -fno-sanitize=all -Wall -Wextra -Werror)
  target_link_options(vl_dlopen_probe PRIVATE -fno-sanitize=all)
  target_link_libraries(vl_dlopen_probe PRIVATE ${CMAKE_DL_LIBS})
endif()
add_dependencies(${exe} vl_dlopen_probe)
target_compile_definitions(${exe} PRIVATE VL_KEELHOLD_PROGRAM="$<TARGET_FILE:Keelhold.exe>"
                                          VL_TEST_SERVICE="$<TARGET_FILE:vl_test_service>"
                                          VL_SUPERVISOR_PROGRAM="$<TARGET_FILE:vlsupervisor>"
                                          VL_DRIVER_PROGRAM="$<TARGET_FILE:vldriver>"
                                          VL_DLOPEN_PROBE="$<TARGET_FILE:vl_dlopen_probe>")
