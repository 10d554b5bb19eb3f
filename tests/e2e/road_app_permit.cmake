# The firewall's app permit against another user's processes and sockets, across tunnels and a
# restart of the service; the installed app is the app group tests' stand-in.
lk_e2e_test(e2e_app_permit_test app_permit_test.cpp)
target_compile_definitions(e2e_app_permit_test PRIVATE APP_STAND_IN="$<TARGET_FILE:app_stand_in>")
add_dependencies(e2e_app_permit_test app_stand_in)
