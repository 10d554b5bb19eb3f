# The native road end to end in the lab: the real bridge against the real service under the
# supervisor, installed with its manifest and adapter library (label `lab`, root only).
# The service with a fault hook: stops itself hard after a chosen step of a connect.
add_executable(e2e_crash_service crash_service_main.cpp)
target_link_libraries(e2e_crash_service PRIVATE lk_service)
lk_warnings(e2e_crash_service)

# The service that times each step and probe of a connect (the road test's timed connect, and the
# connects of bench/tunnel).
add_executable(e2e_timed_service timed_service_main.cpp)
target_link_libraries(e2e_timed_service PRIVATE lk_service)
lk_warnings(e2e_timed_service)

add_executable(e2e_raw_client e2e_raw_client.cpp)
target_link_libraries(e2e_raw_client PRIVATE lk_ipc lk_platform_pipe)
lk_warnings(e2e_raw_client)

add_library(lk_test_e2e_harness STATIC e2e_harness.cpp)
target_include_directories(lk_test_e2e_harness PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(lk_test_e2e_harness PUBLIC lk_test_support lk_base nlohmann_json::nlohmann_json OpenSSL::Crypto
  PRIVATE lk_platform_pipe)
target_compile_definitions(lk_test_e2e_harness PUBLIC
  E2E_SERVICE="$<TARGET_FILE:larkspire_vpn_service>"
  E2E_CRASH_SERVICE="$<TARGET_FILE:e2e_crash_service>"
  E2E_TIMED_SERVICE="$<TARGET_FILE:e2e_timed_service>"
  E2E_SUPERVISOR="$<TARGET_FILE:larkspire_supervisor>"
  E2E_RAW_CLIENT="$<TARGET_FILE:e2e_raw_client>"
  E2E_SERVICE_IN_LAB="${CMAKE_CURRENT_SOURCE_DIR}/service_in_lab.sh"
  E2E_CLIENT_IN_LAB="${CMAKE_CURRENT_SOURCE_DIR}/client_in_lab.sh")
add_dependencies(lk_test_e2e_harness larkspire_vpn_service e2e_crash_service e2e_timed_service
  larkspire_desktop_core lktun larkspire_supervisor e2e_raw_client)
lk_warnings(lk_test_e2e_harness)

# lk_e2e_test(name source... [EACH_CASE]): one program, one lab; its cases run one after another in
# that lab. EACH_CASE: every case is a ctest entry of its own with a lab of its own, for programs
# whose cases are long (ctest then runs them side by side, and each keeps to its own limit).
# Other folders' lab programs (tests/lab) use it too.
function(lk_e2e_test name)
  cmake_parse_arguments(E "EACH_CASE" "" "" ${ARGN})
  lk_test(${name} ${E_UNPARSED_ARGUMENTS} LINK lk_test_e2e_harness NO_DISCOVER)
  set(run ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/e2e_run.sh)
  if(E_EACH_CASE)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${run})
    gtest_discover_tests(${name} PROPERTIES LABELS lab SKIP_RETURN_CODE 77 TIMEOUT 900)
  else()
    add_test(NAME ${name} COMMAND ${run} $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES LABELS lab SKIP_RETURN_CODE 77 TIMEOUT 900)
  endif()
endfunction()

lk_e2e_test(e2e_road_test road_test.cpp)
lk_e2e_test(e2e_leak_test leak_test.cpp)
lk_e2e_test(e2e_protection_test protection_test.cpp EACH_CASE)
lk_e2e_test(e2e_crash_test crash_test.cpp EACH_CASE)
lk_e2e_test(e2e_bad_input_test bad_input_test.cpp)
lk_e2e_test(e2e_soak_test soak_test.cpp)
lk_e2e_test(e2e_resolver_test resolver_test.cpp)
lk_e2e_test(e2e_data_folder_test data_folder_test.cpp)
