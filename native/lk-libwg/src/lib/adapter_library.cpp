/*
 * Loads a shared library by full path with dlopen, resolves its entry points into the function
 * pointers of an AdapterLibrary, and returns that object as an owning pointer or returns an error
 * text. Eleven symbols must all resolve. LkTunSendPackets and LkTunReceivePacketInto may be
 * missing, and their pointers are then left null. The library's destructor closes the handle, and
 * an AdapterSession uses the library's pointers to end its session before closing its adapter.
 */
#include "lkwg/adapter_library.h"

#include <dlfcn.h>

namespace lkwg {

AdapterLibrary::~AdapterLibrary() {
    if (handle != nullptr) dlclose(handle);
}

// The session is ended before the adapter is closed, and each step is skipped when its handle is
// null.
AdapterSession::~AdapterSession() {
    if (session != nullptr) library->end_session(session);
    if (adapter != nullptr) library->close_adapter(adapter);
}

namespace {

// Stores whatever dlsym returns, null included, so a missing optional symbol leaves its pointer
// null rather than stale.
template <class Fn>
bool bind(void* handle, const char* name, Fn*& out) {
    out = reinterpret_cast<Fn*>(dlsym(handle, name));
    return out != nullptr;
}

}  // namespace

lk::Expected<std::unique_ptr<AdapterLibrary>, std::string> load_adapter_library(const std::string& path) {
    auto lib = std::make_unique<AdapterLibrary>();
    // Only a full path: a bare name would make dlopen search the library path.
    if (path.empty() || path.front() != '/') {
        return lk::unexpected(std::string("Failed to load library: not a full path: ") + path);
    }
    // RTLD_NOW resolves every undefined symbol at load time, so a library with unmet dependencies
    // fails here and not on its first call. RTLD_LOCAL keeps its symbols out of the global
    // namespace.
    lib->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib->handle == nullptr) {
        const char* why = dlerror();
        return lk::unexpected(std::string("Failed to load library: ") +
                              (why != nullptr ? why : path.c_str()));
    }
    // The && chain stops at the first missing symbol, so dlerror below describes that one.
    // Returning an error destroys lib, whose destructor closes the handle.
    const bool bound = bind(lib->handle, "LkTunOpenAdapter", lib->open_adapter) &&
                       bind(lib->handle, "LkTunCreateAdapter", lib->create_adapter) &&
                       bind(lib->handle, "LkTunCloseAdapter", lib->close_adapter) &&
                       bind(lib->handle, "LkTunGetAdapterLuid", lib->get_adapter_luid) &&
                       bind(lib->handle, "LkTunStartSession", lib->start_session) &&
                       bind(lib->handle, "LkTunEndSession", lib->end_session) &&
                       bind(lib->handle, "LkTunGetReadWaitEvent", lib->get_read_wait_event) &&
                       bind(lib->handle, "LkTunReceivePacket", lib->receive_packet) &&
                       bind(lib->handle, "LkTunReleaseReceivePacket", lib->release_receive_packet) &&
                       bind(lib->handle, "LkTunAllocateSendPacket", lib->allocate_send_packet) &&
                       bind(lib->handle, "LkTunSendPacket", lib->send_packet);
    if (!bound) {
        const char* why = dlerror();
        return lk::unexpected(std::string("Failed to load library: ") +
                              (why != nullptr ? why : "missing symbol"));
    }
    (void)bind(lib->handle, "LkTunSendPackets", lib->send_packets);
    (void)bind(lib->handle, "LkTunReceivePacketInto", lib->receive_packet_into);
    return lib;
}

}  // namespace lkwg
