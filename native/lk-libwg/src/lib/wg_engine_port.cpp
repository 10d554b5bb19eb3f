// The tunnel worker's engine port over our WireGuard engine.
#include <cstring>

#include "lkwg/engine_port.h"
#include "tunnel_platform.h"
#include "wg/engine.h"

namespace lkwg {
namespace {

// The worker has the adapter write a packet at in_place_offset inside its send buffer, and the
// engine seals it into the same buffer from offset 0. That only lines up when the engine's
// transport header is exactly this long.
static_assert(in_place_offset == wg::transport_header_size);

// Forwards each call to the wrapped wg::Engine and turns its result into the worker's
// EngineResult.
class WgEnginePort : public TunnelEngine {
public:
    explicit WgEnginePort(std::unique_ptr<wg::Engine> engine) : engine_(std::move(engine)) {}

    EngineResult encapsulate(std::span<const uint8_t> packet, std::span<uint8_t> out) override {
        return map(engine_->encapsulate(packet, out), out);
    }
    EngineResult decapsulate(std::span<const uint8_t> datagram, std::span<uint8_t> out) override {
        return map(engine_->decapsulate(nullptr, 0, datagram, out), out);
    }
    EngineResult update_timers(std::span<uint8_t> out) override {
        return map(engine_->update_timers(out), out);
    }
    std::optional<std::chrono::nanoseconds> time_since_last_handshake() override {
        return engine_->time_since_last_handshake();
    }
    std::optional<std::chrono::nanoseconds> next_timer_due() override {
        // When the engine has no timer due, no_timer_due is returned; the worker's wait then sets
        // no timeout at all.
        return engine_->next_timer_due().value_or(no_timer_due);
    }

private:
    // The worker reads results from the start of its buffer.
    static EngineResult map(const wg::Result& r, std::span<uint8_t> out) {
        // done and error carry size 0. The write kinds have their packet moved to the start of
        // OUT, because the worker reads from there. For example, a 100-byte packet the engine left
        // at out+16 is moved to out[0..100) with size 100; memmove allows the overlap. A packet
        // larger than OUT becomes an error.
        EngineOp op = EngineOp::done;
        switch (r.kind) {
            case wg::ResultKind::done:
                return {EngineOp::done, 0};
            case wg::ResultKind::error:
                return {EngineOp::error, 0};
            case wg::ResultKind::write_to_network:
                op = EngineOp::write_to_network;
                break;
            case wg::ResultKind::write_to_tunnel_v4:
                op = EngineOp::write_to_tunnel_v4;
                break;
            case wg::ResultKind::write_to_tunnel_v6:
                op = EngineOp::write_to_tunnel_v6;
                break;
        }
        if (r.packet.size() > out.size()) return {EngineOp::error, 0};
        if (r.packet.data() != out.data()) std::memmove(out.data(), r.packet.data(), r.packet.size());
        return {op, r.packet.size()};
    }

    std::unique_ptr<wg::Engine> engine_;
};

}  // namespace

// Copies the keys into the engine's configuration and wipes that configuration's copy of the
// private key once create returns. Any create error other than invalid_private_key is reported as
// an invalid peer public key.
lk::Expected<std::unique_ptr<TunnelEngine>, std::string> make_wg_engine(const EngineKeys& keys) {
    wg::EngineConfig cfg;
    cfg.private_key = keys.private_key;
    cfg.peer_public_key = keys.peer_public_key;
    cfg.preshared_key = keys.preshared_key;
    cfg.persistent_keepalive = keys.persistent_keepalive;
    cfg.index = keys.session_index;
    for (const auto& ip : keys.allowed_ips) cfg.allowed_ips.push_back({ip.family, ip.address, ip.prefix});
    cfg.mtu = keys.mtu;
    auto engine = wg::Engine::create(cfg);
    sodium_memzero_key(cfg.private_key);
    if (!engine) {
        return lk::unexpected(std::string(engine.error() == wg::CreateError::invalid_private_key
                                              ? "invalid private key"
                                              : "invalid peer public key"));
    }
    return std::unique_ptr<TunnelEngine>(std::make_unique<WgEnginePort>(std::move(*engine)));
}

}  // namespace lkwg
