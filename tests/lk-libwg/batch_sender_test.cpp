// The worker's batched sender over real loopback UDP sockets: every datagram arrives once, whole
// and in order, whether runs go out as GSO messages or the kernel refuses them.
#include "src/lib/batch_sender.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>

#include <cstring>
#include <string>
#include <vector>

#include "lk/unique_fd.h"

namespace lkwg {
namespace {

using Bytes = std::vector<uint8_t>;

// Datagram N of SIZE bytes, byte i being n*31+i mod 256, so neighbouring datagrams differ and a
// swap or mix-up is caught.
Bytes datagram(size_t size, size_t n) {
    Bytes d(size);
    for (size_t i = 0; i < size; ++i) d[i] = static_cast<uint8_t>(n * 31 + i);
    return d;
}

std::vector<size_t> repeat(size_t size, size_t times) {
    return std::vector<size_t>(times, size);
}

// Concatenates size lists: join({repeat(1452, 2), {700}}) is {1452, 1452, 700}.
std::vector<size_t> join(std::initializer_list<std::vector<size_t>> parts) {
    std::vector<size_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// What the injected send call lets through; the kernel's own call does the sending.
struct Refusal {
    // Zero lets everything through.
    int errno_value = 0;
    size_t above_segment = 0;  // refuse GSO messages whose segment is larger than this
    int gso_messages = 0;      // GSO messages that reached the kernel
    int refused = 0;
};
// Global because the injected send call is a plain function; SetUp resets it for each test.
Refusal refusal;

// Returns the UDP_SEGMENT size from the control data, or 0 when there is none, which marks a
// message holding a single datagram.
uint16_t segment_of(const msghdr& h) {
    if (h.msg_control == nullptr) return 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT) {
            uint16_t s;
            std::memcpy(&s, CMSG_DATA(c), sizeof s);
            return s;
        }
    }
    return 0;
}

int refusing_send(int fd, mmsghdr* msgs, unsigned count, int flags) {
    // Hands the kernel the messages up to the first refused one, as sendmmsg reports a failure.
    for (unsigned i = 0; i < count; ++i) {
        const uint16_t s = segment_of(msgs[i].msg_hdr);
        if (s != 0 && refusal.errno_value != 0 && s > refusal.above_segment) {
            // Messages before the refused one are sent, so the caller gets a short count, as
            // sendmmsg reports when a later message fails.
            if (i > 0) return sendmmsg(fd, msgs, i, flags);
            // Only a refused first message makes the call fail, with the chosen errno.
            ++refusal.refused;
            errno = refusal.errno_value;
            return -1;
        }
        // Counted only when the message is let through to the kernel.
        if (s != 0) ++refusal.gso_messages;
    }
    return sendmmsg(fd, msgs, count, flags);
}

struct SenderFixture : ::testing::Test {
    // The server is bound to an ephemeral loopback port and the client is connected to it, so the
    // sender needs no addresses.
    lk::UniqueFd server{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    lk::UniqueFd client{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};

    void SetUp() override {
        refusal = Refusal{};
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(server.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ASSERT_EQ(getsockname(server.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
        ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // A 4 MiB receive buffer lets a whole test's datagrams queue before they are read; the
        // setsockopt result is not checked.
        const int buf = 4 << 20;
        setsockopt(server.get(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    }

    // Sends SIZES (every other one written in place), flushes, and checks what the server gets.
    void send_and_check(BatchSender& sender, const std::vector<size_t>& sizes) {
        for (size_t n = 0; n < sizes.size(); ++n) {
            const Bytes d = datagram(sizes[n], n);
            if (n % 2 == 0) {
                sender.send(d);
            } else {
                // Asks for 64 bytes more than needed; commit then keeps only d.size().
                auto room = sender.reserve(d.size() + 64);
                ASSERT_GE(room.size(), d.size());
                std::copy(d.begin(), d.end(), room.begin());
                sender.commit(d.size());
            }
        }
        sender.flush();
        Bytes buf(65535);
        for (size_t n = 0; n < sizes.size(); ++n) {
            pollfd p{server.get(), POLLIN, 0};
            // Waits at most five seconds for each datagram.
            ASSERT_EQ(poll(&p, 1, 5000), 1) << "datagram " << n << " never came";
            const ssize_t got = recv(server.get(), buf.data(), buf.size(), 0);
            ASSERT_EQ(got, static_cast<ssize_t>(sizes[n])) << "datagram " << n;
            ASSERT_EQ(Bytes(buf.begin(), buf.begin() + got), datagram(sizes[n], n)) << "datagram " << n;
        }
        // Once every expected datagram is read, nothing else may be waiting.
        EXPECT_LT(recv(server.get(), buf.data(), buf.size(), MSG_DONTWAIT), 0) << "more than was sent";
    }
};

struct SizesCase {
    const char* name;
    std::vector<size_t> sizes;
};

const std::vector<SizesCase>& size_cases() {
    // Cases cover runs, a shorter last datagram, size changes and 65507, the largest UDP payload
    // over IPv4.
    static const std::vector<SizesCase> cases{
        {"one", {1452}},
        {"a run with a shorter last one, then another run", join({repeat(1452, 30), {700}, repeat(1452, 3)})},
        {"sizes that never repeat", {100, 200, 300, 150, 80}},
        {"a longer run than one message holds", repeat(1452, 60)},
        {"a growing size starts a new message", {100, 100, 200, 200, 50, 300}},
        {"the largest datagram between small ones", {32, 65507, 32, 32}},
        {"keepalives", repeat(32, 64)},
    };
    return cases;
}

// The hook refuses nothing here (errno_value is 0), so GSO stays on and at least one run must
// leave as a GSO message.
TEST_F(SenderFixture, every_datagram_arrives_whole_and_in_order) {
    for (const auto& c : size_cases()) {
        SCOPED_TRACE(c.name);
        BatchSender sender(client.get(), refusing_send);
        send_and_check(sender, c.sizes);
        EXPECT_TRUE(sender.gso_enabled());
    }
    EXPECT_GT(refusal.gso_messages, 0) << "runs should leave as GSO messages";
}

TEST_F(SenderFixture, more_than_one_batch_flushes_on_the_way) {
    BatchSender sender(client.get());
    // More messages than one batch holds (sizes never repeat, so one message each).
    std::vector<size_t> sizes;
    // Sizes 40, 41, 42 and so on never repeat, so each is its own message, and 2 * batch_messages
    // + 5 forces flushes while sending.
    for (size_t i = 0; i < batch_messages * 2 + 5; ++i) sizes.push_back(40 + i);
    send_and_check(sender, sizes);
}

// Bytes and messages handed to the kernel per flush, recorded by the injected send call.
std::vector<size_t> flush_bytes;
std::vector<size_t> flush_messages;
// Sums iov_len for each call; for a GSO message this is the whole run.
int counting_send(int fd, mmsghdr* msgs, unsigned count, int flags) {
    size_t bytes = 0;
    for (unsigned i = 0; i < count; ++i) bytes += msgs[i].msg_hdr.msg_iov[0].iov_len;
    flush_bytes.push_back(bytes);
    flush_messages.push_back(count);
    return sendmmsg(fd, msgs, count, flags);
}

// 200 datagrams of 1452 bytes make 290400 bytes; each call may carry at most burst_bytes plus one
// datagram, and the calls together carry everything.
TEST_F(SenderFixture, a_long_burst_leaves_in_bursts_of_at_most_the_burst_size) {
    flush_bytes.clear();
    BatchSender sender(client.get(), counting_send);
    const Bytes d = datagram(1452, 1);
    for (int i = 0; i < 200; ++i) sender.send(d);  // 290 KB without a flush of our own
    sender.flush();
    ASSERT_GE(flush_bytes.size(), 4u);
    size_t total = 0;
    for (size_t b : flush_bytes) {
        EXPECT_LE(b, burst_bytes + 1452);
        total += b;
    }
    EXPECT_EQ(total, 200u * 1452);
}

TEST_F(SenderFixture, a_burst_of_one_size_leaves_as_whole_messages) {
    flush_bytes.clear();
    flush_messages.clear();
    BatchSender sender(client.get(), counting_send);
    // 4 * 45 + 7 = 187 datagrams leave as four full GSO messages, one per call, then a fifth call
    // with the remaining 7.
    const size_t size = 1452, per_message = gso_max_bytes / size;  // 45
    const Bytes d = datagram(size, 1);
    for (size_t i = 0; i < 4 * per_message + 7; ++i) sender.send(d);
    sender.flush();
    ASSERT_EQ(flush_messages.size(), 5u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(flush_messages[i], 1u) << i;
        EXPECT_EQ(flush_bytes[i], per_message * size) << i;
    }
    EXPECT_EQ(flush_bytes[4], 7 * size);
}

TEST_F(SenderFixture, without_gso_support_every_datagram_goes_alone) {
    // Every GSO message fails with EIO, so the sender turns GSO off and sends each datagram as its
    // own message.
    refusal.errno_value = EIO;
    BatchSender sender(client.get(), refusing_send);
    send_and_check(sender, join({repeat(1452, 20), {64}, repeat(1452, 5)}));
    EXPECT_FALSE(sender.gso_enabled());
    const int refused = refusal.refused;  // each run already made in that batch was refused once
    EXPECT_GE(refused, 1);
    send_and_check(sender, repeat(1452, 10));
    EXPECT_EQ(refusal.refused, refused) << "no GSO message is tried again";
    EXPECT_EQ(refusal.gso_messages, 0);
}

TEST_F(SenderFixture, a_segment_size_the_path_refuses_is_not_tried_again) {
    // EINVAL for segments over 1000 bytes: the 1452-byte run is refused once, while 500-byte runs
    // still leave as GSO messages, one in each send_and_check.
    refusal.errno_value = EINVAL;
    refusal.above_segment = 1000;
    BatchSender sender(client.get(), refusing_send);
    send_and_check(sender, join({repeat(1452, 10), repeat(500, 10)}));
    send_and_check(sender, join({repeat(1452, 10), repeat(500, 10)}));
    EXPECT_EQ(refusal.refused, 1);
    EXPECT_TRUE(sender.gso_enabled());
    EXPECT_EQ(refusal.gso_messages, 2) << "smaller runs still leave as GSO messages";
}

}  // namespace
}  // namespace lkwg
