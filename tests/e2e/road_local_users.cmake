# Other local users' slowed bridges and strangers against the tunnel's owner.
lk_e2e_test(e2e_local_users_test local_users_test.cpp)
