// Drives two engines with a script read from the input: raw datagrams, real messages of every
// type with bytes changed, datagrams given a valid MAC1, clock steps and timer runs. Every result
// must stay inside the caller's buffer and tunnel results must be IP packets of their kind.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "support/byte_reader.h"
#include "wg/engine.h"

namespace {

using Bytes = std::vector<uint8_t>;

using Reader = fuzz::ByteReader;

struct Side {
    std::unique_ptr<wg::Engine> engine;
    Bytes out = Bytes(65535);
    Bytes last_sent;  // the last datagram this side sent, as material for mutations
};

void check(const wg::Result& r, const Bytes& out) {
    if (r.kind == wg::ResultKind::error || r.kind == wg::ResultKind::done) {
        if (!r.packet.empty()) std::abort();
        return;
    }
    if (r.packet.data() < out.data() || r.packet.data() + r.packet.size() > out.data() + out.size())
        std::abort();
    if (r.kind == wg::ResultKind::write_to_tunnel_v4 && (r.packet.size() < 20 || r.packet[0] >> 4 != 4))
        std::abort();
    if (r.kind == wg::ResultKind::write_to_tunnel_v6 && (r.packet.size() < 40 || r.packet[0] >> 4 != 6))
        std::abort();
}

struct World {
    wg::ManualClock clock;
    wg::Key ka{}, kb{};
    Side a, b;

    World() {
        ka.fill(0x11);
        kb.fill(0x22);
        a.engine = make(ka, kb, 25);
        b.engine = make(kb, ka, 0);
    }

    std::unique_ptr<wg::Engine> make(const wg::Key& own, const wg::Key& peer, uint16_t keepalive) {
        wg::EngineConfig c;
        c.private_key = own;
        c.peer_public_key = wg::public_key_of(peer);
        c.allowed_ips = {{AF_INET, {}, 0}, {AF_INET6, {}, 0}};
        if (keepalive) c.persistent_keepalive = keepalive;
        c.clock = &clock;
        return std::move(wg::Engine::create(c)).value();
    }

    Side& other(Side& s) { return &s == &a ? b : a; }

    void note(Side& s, const wg::Result& r) {
        check(r, s.out);
        if (r.kind == wg::ResultKind::write_to_network) s.last_sent.assign(r.packet.begin(), r.packet.end());
    }

    // Delivers D to TO with the flush rule; network results travel on up to DEPTH hops.
    void deliver(Side& to, const Bytes& d, int depth) {
        wg::Result r = to.engine->decapsulate(nullptr, 0, d, to.out);
        note(to, r);
        std::vector<Bytes> replies;
        if (r.kind == wg::ResultKind::write_to_network) replies.push_back(to.last_sent);
        if (r.kind != wg::ResultKind::done && r.kind != wg::ResultKind::error) {
            for (int i = 0; i < 200; ++i) {
                r = to.engine->decapsulate(nullptr, 0, {}, to.out);
                note(to, r);
                if (r.kind == wg::ResultKind::done) break;
                if (r.kind == wg::ResultKind::error) std::abort();  // flushing never fails
                if (r.kind == wg::ResultKind::write_to_network) replies.push_back(to.last_sent);
            }
        }
        if (depth > 0) {
            for (const auto& reply : replies) deliver(other(to), reply, depth - 1);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World w;
    Reader in{data, size};
    for (int step = 0; step < 64 && in.n > 0; ++step) {
        const uint8_t op = in.byte();
        Side& s = op & 0x80 ? w.b : w.a;
        switch (op & 0x07) {
            case 0: {  // a raw datagram
                const size_t low = in.byte();
                const size_t high = in.byte() & 0x3;
                w.deliver(s, in.take(low | high << 8), 0);
                break;
            }
            case 1: {  // the other side's last message with bytes changed
                Bytes d = w.other(s).last_sent;
                if (d.empty()) break;
                for (int k = in.byte() & 0x7; k-- > 0;) {
                    const size_t at = in.byte() % d.size();
                    d[at] ^= static_cast<uint8_t>(in.byte() | 1);
                }
                w.deliver(s, d, 1);
                break;
            }
            case 2: {  // a datagram of a handshake size with a valid MAC1 for S
                Bytes d = in.take(in.byte() & 1 ? wg::initiation_size : wg::response_size);
                if (d.size() < 4) break;
                d[1] = d[2] = d[3] = 0;
                d[0] = d.size() == wg::initiation_size ? 1 : 2;
                wg::write_mac1(d, wg::public_key_of(&s == &w.a ? w.ka : w.kb));
                w.deliver(s, d, 1);
                break;
            }
            case 3: {  // a packet from S's tunnel, delivered across
                Bytes p = in.take(in.byte());
                const auto r = s.engine->encapsulate(p, s.out);
                w.note(s, r);
                if (r.kind == wg::ResultKind::write_to_network) w.deliver(w.other(s), s.last_sent, 3);
                break;
            }
            case 4: {  // time passes and the timers run
                const uint32_t amount = in.byte();
                const uint32_t shift = in.byte() & 0xF;
                w.clock.advance(std::chrono::milliseconds(amount << shift));
                for (Side* x : {&w.a, &w.b}) {
                    const auto r = x->engine->update_timers(x->out);
                    w.note(*x, r);
                    if (r.kind == wg::ResultKind::write_to_network) w.deliver(w.other(*x), x->last_sent, 3);
                }
                break;
            }
            case 5: {  // the other side's last message again, unchanged (a replay)
                if (!w.other(s).last_sent.empty()) w.deliver(s, Bytes(w.other(s).last_sent), 1);
                break;
            }
            case 6: {  // a tiny output buffer
                Bytes small(in.byte() % 64);
                const auto r = s.engine->decapsulate(nullptr, 0, w.other(s).last_sent, small);
                check(r, small);
                break;
            }
            default: {
                const auto r = s.engine->decapsulate(nullptr, 0, {}, s.out);
                w.note(s, r);
                (void)s.engine->time_since_last_handshake();
                break;
            }
        }
    }
    return 0;
}
