# The small service program the service tests run through the supervisor.
if(NOT TARGET vl_test_service)
  add_executable(vl_test_service ${PROJECT_SOURCE_DIR}/tests/Platform/Service/TestService.cpp)
  target_link_libraries(vl_test_service PRIVATE platform_service platform_text)
  vl_target_warnings(vl_test_service)
endif()
