# A second service for the same installation while the first holds a tunnel.
lk_e2e_test(e2e_single_instance_test single_instance_test.cpp)
