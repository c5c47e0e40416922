# The hostile table: the installed service with the stand-in driver holding every start of the
# machine, attacked by test accounts: one at a time, alone. A longer time-out than other serial
# tests: each row also waits out the driver's deadline where today's code lets it reach it.
set(VL_TEST_SERIAL ON)
set(VL_TEST_TIMEOUT 1800)
include(${PROJECT_SOURCE_DIR}/tests/Platform/Service/TestServiceTarget.cmake)
set(VL_TEST_DEPS keelhold_processevaluator platform_service platform_registry platform_process platform_text
    platform_token common_store nlohmann_json::nlohmann_json)
add_dependencies(${exe} Keelhold.exe vl_test_service vlsupervisor vldriver)
# The attacks and the payload library, without the sanitizers: they are a user's programs.
if(NOT TARGET vl_hostile_attack)
  add_executable(vl_hostile_attack ${CMAKE_CURRENT_LIST_DIR}/Attack.c)
  target_compile_options(vl_hostile_attack PRIVATE -fno-sanitize=all -Wall -Wextra -Werror)
  target_link_options(vl_hostile_attack PRIVATE -fno-sanitize=all)
  target_link_libraries(vl_hostile_attack PRIVATE ${CMAKE_DL_LIBS})
  # The same attacks, static: started from a memfd in a namespace of its own, nothing but the
  # memfd is opened for them.
  add_executable(vl_hostile_attack_static ${CMAKE_CURRENT_LIST_DIR}/Attack.c)
  target_compile_options(vl_hostile_attack_static PRIVATE -fno-sanitize=all -Wall -Wextra -Werror)
  target_link_options(vl_hostile_attack_static PRIVATE -fno-sanitize=all -static)
  target_link_libraries(vl_hostile_attack_static PRIVATE ${CMAKE_DL_LIBS})
  add_library(vl_hostile_payload SHARED ${CMAKE_CURRENT_LIST_DIR}/Payload.c)
  target_compile_options(vl_hostile_payload PRIVATE -fno-sanitize=all -Wall -Wextra -Werror)
  target_link_options(vl_hostile_payload PRIVATE -fno-sanitize=all)
endif()
add_dependencies(${exe} vl_hostile_attack vl_hostile_attack_static vl_hostile_payload)
target_compile_definitions(${exe} PRIVATE VL_KEELHOLD_PROGRAM="$<TARGET_FILE:Keelhold.exe>"
                                          VL_TEST_SERVICE="$<TARGET_FILE:vl_test_service>"
                                          VL_SUPERVISOR_PROGRAM="$<TARGET_FILE:vlsupervisor>"
                                          VL_DRIVER_PROGRAM="$<TARGET_FILE:vldriver>"
                                          VL_HOSTILE_ATTACK="$<TARGET_FILE:vl_hostile_attack>"
                                          VL_HOSTILE_ATTACK_STATIC="$<TARGET_FILE:vl_hostile_attack_static>"
                                          VL_HOSTILE_PAYLOAD="$<TARGET_FILE:vl_hostile_payload>"
                                          VL_FUSE_DAEMON="$<TARGET_FILE:vl_fuse_daemon>")
