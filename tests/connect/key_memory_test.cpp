// The tunnel configuration text holds the private key: no block freed while it is built may still
// hold it. This program's own allocator looks into every block it frees while the text is built.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "service/connect.h"

namespace {

std::atomic<bool> watching{false};
char marker[64];
std::size_t marker_size = 0;
std::atomic<int> freed_with_key{0};

void look_into(void* p) noexcept {
    if (!p || !watching.load()) return;
    if (memmem(p, malloc_usable_size(p), marker, marker_size)) freed_with_key.fetch_add(1);
}

}  // namespace

void* operator new(std::size_t n) {
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    look_into(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    look_into(p);
    std::free(p);
}

TEST(TunnelText, no_freed_block_holds_the_private_key) {
    ASSERT_GE(sodium_init(), 0);
    std::array<uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
    const identity::PrivateKey key(bytes);
    sodium_bin2base64(marker, sizeof marker, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    marker_size = std::strlen(marker);
    ipc::PeerConfig config;
    config.server_public_key = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
    config.endpoint = "203.0.113.7:51820";
    config.persistent_keepalive = 25;

    watching.store(true);
    {
        std::string text = service::tunnel_config_text(key, config);
        EXPECT_NE(text.find(marker), std::string::npos);
        // As the tunnel start does once the text is parsed.
        sodium_memzero(text.data(), text.size());
    }
    watching.store(false);
    EXPECT_EQ(freed_with_key.load(), 0);
}
