# The connect through the real service in the shared lab (root; label lab).
add_executable(connect_test_service connect_test_service.cpp)
target_link_libraries(connect_test_service PRIVATE lk_service)
lk_warnings(connect_test_service)
# The service tests' pipe client plays the bridge (defined later in tests/service).
# The installation is staged from the build: the service, the bridge and the adapter library.
add_custom_target(connect_lab_programs DEPENDS connect_test_service svc_test_client lktun larkspire_supervisor
                  larkspire_vpn_service larkspire_desktop_core)

# The timed connect with tunnel traffic, tunnel DNS and the kill switch (its Lab class also drives
# bench/tunnel); a handshake that never comes and crash recovery are the C++ lab tests' (road, crash).
add_test(NAME connect_lab_e2e
  COMMAND ${PROJECT_SOURCE_DIR}/tests/lab/lab.sh run python3 ${CMAKE_CURRENT_SOURCE_DIR}/connect_lab.py e2e)
set_tests_properties(connect_lab_e2e PROPERTIES LABELS lab SKIP_RETURN_CODE 77 TIMEOUT 240
  ENVIRONMENT "LK_SERVICE=$<TARGET_FILE:connect_test_service>;LK_CLIENT=$<TARGET_FILE:svc_test_client>;LK_STAGE_INSTALL=${PROJECT_SOURCE_DIR}/tools/stage-install;LK_BUILD=${PROJECT_BINARY_DIR};LK_SUPERVISOR=$<TARGET_FILE:larkspire_supervisor>")
