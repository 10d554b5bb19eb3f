/*
 * Tests a Linux pipe server and client that talk over local sockets, plus the fake pipe used by
 * other tests. The server must call create_instance before a client's wait can find the name. The
 * client's wait returns a connection that open then checks against the expected server user.
 * connect_client accepts one client at a time. Failures are reported as Win32-style codes such as
 * file_not_found, sem_timeout and access_denied.
 */
#include "platform/pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "platform/fake_pipe.h"

namespace pp = platform::pipe;
using namespace std::chrono_literals;

namespace {

// Each test binds its own abstract name: tests of several engineers share this machine.
std::string unique_name() {
    // The process id, a per-process counter and a random number together keep names apart across
    // tests, threads and concurrent runs.
    static std::atomic<int> counter{0};
    std::random_device rd;
    return std::string(pp::vpn_pipe_name) + ".test-" + std::to_string(getpid()) + "-" +
           std::to_string(counter++) + "-" + std::to_string(rd());
}

// MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE and
// killing the test.
void write_byte(int fd, char c) {
    ASSERT_EQ(send(fd, &c, 1, MSG_NOSIGNAL), 1);
}
// Returns '\0' on end of stream, error or timeout, so tests compare against '\0' to mean nothing
// was read.
char read_byte(int fd) {
    char c = 0;
    return recv(fd, &c, 1, 0) == 1 ? c : '\0';
}

}  // namespace

TEST(Pipe, wait_without_listener_is_not_found) {
    auto client = pp::make_linux_pipe_client();
    // No listener is bound under a fresh name, so the wait fails with file_not_found.
    auto r = client->wait(unique_name(), 5000ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, platform::win32::file_not_found);
}

TEST(Pipe, greeted_client_exchanges_bytes) {
    const auto name = unique_name();
    auto server = pp::make_linux_pipe_server(name);
    ASSERT_TRUE(server->create_instance());
    std::thread serve([&] {
        auto conn = server->connect_client();
        ASSERT_TRUE(conn);
        EXPECT_EQ(read_byte(conn->get()), 'q');
        write_byte(conn->get(), 'a');
        EXPECT_TRUE(server->flush(conn->get()));
        EXPECT_TRUE(server->disconnect(conn->get()));
    });
    auto client = pp::make_linux_pipe_client();
    auto waited = client->wait(name, 5000ms);
    ASSERT_TRUE(waited);
    auto fd = client->open(std::move(*waited));
    ASSERT_TRUE(fd);
    write_byte(fd->get(), 'q');
    // Joining first ensures the server has already written, flushed and disconnected before the
    // client reads.
    serve.join();
    // The answer stays readable after the server disconnected and closed its end.
    EXPECT_EQ(read_byte(fd->get()), 'a');
    EXPECT_EQ(read_byte(fd->get()), '\0');
}

TEST(Pipe, open_refuses_a_server_of_another_user) {
    const auto name = unique_name();
    auto server = pp::make_linux_pipe_server(name);
    ASSERT_TRUE(server->create_instance());
    std::thread serve([&] { (void)server->connect_client(); });
    // The client expects a server uid that is not the real one, so wait succeeds but open refuses
    // with access_denied.
    auto client = pp::make_linux_pipe_client({.server_uid = getuid() + 4242});
    auto waited = client->wait(name, 5000ms);
    ASSERT_TRUE(waited);
    auto fd = client->open(std::move(*waited));
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().code, platform::win32::access_denied);
    serve.join();
}

TEST(Pipe, second_client_waits_for_the_limit_then_is_busy_and_the_next_instance_serves) {
    const auto name = unique_name();
    auto server = pp::make_linux_pipe_server(name);
    ASSERT_TRUE(server->create_instance());
    auto client = pp::make_linux_pipe_client();

    std::thread first_accept([&] {
        auto conn = server->connect_client();
        ASSERT_TRUE(conn);
        // Hold the instance until the second client has given up.
        EXPECT_EQ(read_byte(conn->get()), 'x');
    });
    // The first wait holds the only instance while the accept thread blocks reading. The second
    // wait therefore times out with sem_timeout after at least its 200ms limit.
    auto first = client->wait(name, 5000ms);
    ASSERT_TRUE(first);

    const auto start = std::chrono::steady_clock::now();
    auto second = client->wait(name, 200ms);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, platform::win32::sem_timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    write_byte(first->fd.get(), 'x');
    first_accept.join();

    // The abandoned connection is taken and fails (or reads nothing); a live client is served next.
    std::thread next_accept([&] {
        // The loop keeps accepting until a client actually sends 'y', skipping connections that
        // fail or read nothing.
        for (;;) {
            auto conn = server->connect_client();
            if (!conn) continue;
            if (read_byte(conn->get()) == 'y') return;
        }
    });
    auto third = client->wait(name, 5000ms);
    ASSERT_TRUE(third);
    write_byte(third->fd.get(), 'y');
    next_accept.join();
}

TEST(Pipe, wake_returns_a_waiting_accept) {
    const auto name = unique_name();
    auto server = pp::make_linux_pipe_server(name);
    ASSERT_TRUE(server->create_instance());
    std::thread serve([&] {
        auto conn = server->connect_client();
        // The wake connection closes at once: either the greeting fails or the read finds the end.
        if (conn) {
            EXPECT_EQ(read_byte(conn->get()), '\0');
        }
    });
    // The wake call connects to the name so that the blocked connect_client returns.
    pp::wake_pipe_server(name);
    serve.join();
}

TEST(Pipe, silent_client_hits_the_io_limit) {
    const auto name = unique_name();
    // With a 100ms I/O limit and a client that never sends, recv on the accepted socket fails with
    // EAGAIN or EWOULDBLOCK.
    auto server = pp::make_linux_pipe_server(name, {.io_limit = 100ms});
    ASSERT_TRUE(server->create_instance());
    auto client = pp::make_linux_pipe_client();
    std::thread serve([&] {
        auto conn = server->connect_client();
        ASSERT_TRUE(conn);
        char c;
        EXPECT_LT(recv(conn->get(), &c, 1, 0), 0);
        EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    });
    auto waited = client->wait(name, 5000ms);
    ASSERT_TRUE(waited);
    serve.join();
}

TEST(Pipe, name_held_by_another_listener_cannot_be_created) {
    const auto name = unique_name();
    auto first = pp::make_linux_pipe_server(name);
    auto second = pp::make_linux_pipe_server(name);
    ASSERT_TRUE(first->create_instance());
    // The name is already bound by the first server, so the second create_instance fails with
    // access_denied.
    auto r = second->create_instance();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, platform::win32::access_denied);
}

TEST(FakePipe, fails_the_named_call_on_its_nth_use) {
    pp::FakePipeServer server;
    // The planned fault fires only on the second connect_client call; the first and third calls
    // succeed.
    server.faults.fail(pp::Call::connect_client, platform::win32::broken_pipe, 2);
    auto c1 = server.client_connects();
    auto c2 = server.client_connects();
    EXPECT_TRUE(server.connect_client());
    auto r = server.connect_client();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, platform::win32::broken_pipe);
    EXPECT_TRUE(server.connect_client());

    pp::FakePipeClient client;
    auto server_end = client.server_accepts();
    // wait still succeeds and records its name and limit; only open fails with the planned code.
    // The later wait fails with file_not_found.
    client.faults.fail(pp::Call::open, platform::win32::access_denied);
    auto waited = client.wait(pp::vpn_pipe_name, 5000ms);
    ASSERT_TRUE(waited);
    auto opened = client.open(std::move(*waited));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, platform::win32::access_denied);
    ASSERT_EQ(client.waits.size(), 1u);
    EXPECT_EQ(client.waits[0].second, 5000ms);
    EXPECT_EQ(client.wait(pp::vpn_pipe_name, 1ms).error().code, platform::win32::file_not_found);
}
