// An adapter library that lacks most calls: loading it must fail on the missing symbol.
extern "C" __attribute__((visibility("default"))) void* LkTunOpenAdapter(const char*) {
    return nullptr;
}
