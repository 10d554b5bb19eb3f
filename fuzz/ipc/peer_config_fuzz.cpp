// Any text: a PeerConfig read from it is checked without fault, and writes and reads back
// to itself.
#include <cstdlib>
#include <string_view>

#include "ipc/peer_config.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ipc::json::Reader r(text);
    auto config = ipc::read_peer_config(r);
    if (!config) return 0;
    const auto checked = ipc::validate_peer_config(*config);
    if (!checked && checked.error().message.empty()) std::abort();
    ipc::json::Writer w;
    ipc::write_peer_config(w, *config);
    const auto written = std::move(w).finish();
    if (!written) std::abort();
    ipc::json::Reader again(*written);
    const auto reread = ipc::read_peer_config(again);
    if (!reread || !(*reread == *config) || !again.finish()) std::abort();
    return 0;
}
