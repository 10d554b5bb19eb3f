// Encapsulate + decapsulate of 1,420-byte packets against a bare ChaCha20-Poly1305 seal + open of
// the same size in each library here (libsodium, OpenSSL 3); prints the engine's speed against the
// fastest of them (bare time / engine time, 1.0 = no overhead).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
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

void bare_aead_libsodium(benchmark::State& state) {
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

// As a caller of OpenSSL would write it at its fastest: a context per direction with the fetched
// cipher and the key set once, only the nonce set per packet.
void bare_aead_openssl(benchmark::State& state) {
    uint8_t key[32], nonce[12] = {}, tag[16];
    if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
    randombytes_buf(key, sizeof key);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
    const auto release = [&] {
        EVP_CIPHER_CTX_free(seal);
        EVP_CIPHER_CTX_free(open);
        EVP_CIPHER_free(cipher);
    };
    if (cipher == nullptr || seal == nullptr || open == nullptr ||
        EVP_CipherInit_ex2(seal, cipher, key, nullptr, 1, nullptr) != 1 ||
        EVP_CipherInit_ex2(open, cipher, key, nullptr, 0, nullptr) != 1) {
        state.SkipWithError("no ChaCha20-Poly1305 in OpenSSL");
        release();
        return;
    }
    const auto plain = ipv4_packet();
    std::vector<uint8_t> sealed(packet_size + 16), opened(packet_size);
    const int n = static_cast<int>(packet_size);
    uint64_t counter = 0;
    int len = 0;
    for (auto _ : state) {
        ++counter;
        std::memcpy(nonce + 4, &counter, 8);
        EVP_EncryptInit_ex2(seal, nullptr, nullptr, nonce, nullptr);
        EVP_EncryptUpdate(seal, sealed.data(), &len, plain.data(), n);
        EVP_EncryptFinal_ex(seal, sealed.data() + n, &len);
        EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + n);
        std::memcpy(tag, sealed.data() + n, 16);
        EVP_DecryptInit_ex2(open, nullptr, nullptr, nonce, nullptr);
        EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_AEAD_SET_TAG, 16, tag);
        EVP_DecryptUpdate(open, opened.data(), &len, sealed.data(), n);
        if (EVP_DecryptFinal_ex(open, opened.data() + n, &len) != 1) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packet_size));
    release();
}

std::unique_ptr<wg::Engine> engine(const wg::Key& own, const wg::Key& peer) {
    wg::EngineConfig c;
    c.private_key = own;
    c.peer_public_key = peer;
    c.allowed_ips = {{AF_INET, {}, 0}, {AF_INET6, {}, 0}};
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
        // The call the engine's contract asks for after each datagram, as the tunnel worker makes it.
        if (b->decapsulate(nullptr, 0, {}, wire).kind != wg::ResultKind::done) state.SkipWithError("queued");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packet_size));
}

BENCHMARK(bare_aead_libsodium);
BENCHMARK(bare_aead_openssl);
BENCHMARK(engine_transport);

// Collects the CPU time per iteration of each run so that main can print the ratio (CPU time: the
// machine may be shared, and waiting for a core is no cost of the code measured).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns_per_iteration;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) ns_per_iteration[run.benchmark_name()] = run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& ns = reporter.ns_per_iteration;
    const auto ours = ns.find("engine_transport");
    std::string fastest;
    for (const char* name : {"bare_aead_libsodium", "bare_aead_openssl"}) {
        const auto it = ns.find(name);
        if (it != ns.end() && it->second > 0 && (fastest.empty() || it->second < ns.at(fastest)))
            fastest = name;
    }
    if (!fastest.empty() && ours != ns.end() && ours->second > 0) {
        for (const char* name : {"bare_aead_libsodium", "bare_aead_openssl"}) {
            if (ns.count(name) != 0) std::printf("%s: %.0f ns CPU per packet\n", name, ns.at(name));
        }
        std::printf("engine_transport: %.0f ns CPU per packet\n", ours->second);
        // What one direction of a tunnel cannot go below: a seal (or an open) of each packet.
        const double floor_ns = ns.at(fastest) / 2;
        std::printf(
            "cipher floor: %.0f ns CPU per packet each way, %.3f s CPU per Gbit of %zu-byte packets\n",
            floor_ns, floor_ns * 1e-9 * 1e9 / 8 / packet_size, packet_size);
        std::printf("engine / fastest bare AEAD (%s) speed ratio: %.3f (goal >= 0.8)\n", fastest.c_str(),
                    ns.at(fastest) / ours->second);
    }
    benchmark::Shutdown();
    return 0;
}
