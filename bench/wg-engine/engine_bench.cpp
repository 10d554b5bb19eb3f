// Encapsulate + decapsulate of 1,420-byte packets against a bare libsodium ChaCha20-Poly1305
// seal + open of the same size; prints the ratio (bare time / engine time, 1.0 = no overhead).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "wg/engine.h"

namespace {

constexpr size_t packet_size = 1420;

std::vector<uint8_t> ipv4_packet() {
    std::vector<uint8_t> p(packet_size, 0x5A);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(packet_size >> 8);
    p[3] = static_cast<uint8_t>(packet_size);
    return p;
}

void bare_aead(benchmark::State& state) {
    if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
    uint8_t key[32], nonce[12] = {};
    randombytes_buf(key, sizeof key);
    const auto plain = ipv4_packet();
    std::vector<uint8_t> sealed(packet_size + 16), opened(packet_size);
    uint64_t counter = 0;
    for (auto _ : state) {
        ++counter;
        std::memcpy(nonce + 4, &counter, 8);
        crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), nullptr, plain.data(), plain.size(), nullptr,
                                                  0, nullptr, nonce, key);
        if (crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), nullptr, nullptr, sealed.data(),
                                                      sealed.size(), nullptr, 0, nonce, key) != 0) {
            state.SkipWithError("open failed");
        }
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packet_size));
}

std::unique_ptr<wg::Engine> engine(const wg::Key& own, const wg::Key& peer) {
    wg::EngineConfig c;
    c.private_key = own;
    c.peer_public_key = peer;
    return std::move(wg::Engine::create(c)).value();
}

void engine_transport(benchmark::State& state) {
    wg::Key ka, kb;
    randombytes_buf(ka.data(), ka.size());
    randombytes_buf(kb.data(), kb.size());
    auto a = engine(ka, wg::public_key_of(kb));
    auto b = engine(kb, wg::public_key_of(ka));
    std::vector<uint8_t> out_a(65535), out_b(65535), wire(65535);
    const auto packet = ipv4_packet();

    // Handshake: initiation, response, then A's confirmation carrying the first packet.
    auto r = a->encapsulate(packet, out_a);
    r = b->decapsulate(nullptr, 0, r.packet, out_b);
    r = a->decapsulate(nullptr, 0, r.packet, out_a);
    r = b->decapsulate(nullptr, 0, r.packet, out_b);
    if (r.kind != wg::ResultKind::write_to_tunnel_v4) state.SkipWithError("handshake failed");

    for (auto _ : state) {
        const auto sealed = a->encapsulate(packet, out_a);
        const auto opened = b->decapsulate(nullptr, 0, sealed.packet, out_b);
        if (opened.kind != wg::ResultKind::write_to_tunnel_v4) state.SkipWithError("transport failed");
        benchmark::DoNotOptimize(opened.packet.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packet_size));
}

BENCHMARK(bare_aead);
BENCHMARK(engine_transport);

// Collects the time per iteration of each run so that main can print the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns_per_iteration;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) ns_per_iteration[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto bare = reporter.ns_per_iteration.find("bare_aead");
    const auto ours = reporter.ns_per_iteration.find("engine_transport");
    if (bare != reporter.ns_per_iteration.end() && ours != reporter.ns_per_iteration.end() &&
        ours->second > 0) {
        std::printf("engine / bare AEAD speed ratio: %.3f (goal >= 0.8)\n", bare->second / ours->second);
    }
    benchmark::Shutdown();
    return 0;
}
