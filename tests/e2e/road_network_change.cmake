# The tunnel while the client's network changes under it (label `lab`, root only).
lk_e2e_test(e2e_network_change_test network_change_test.cpp)
