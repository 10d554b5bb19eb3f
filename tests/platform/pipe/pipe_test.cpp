/*
 * Tests the Unix-socket pipe server and client. The server creates a socket file in a guarded
 * folder and accepts a connection, which it must greet before the client's wait succeeds. The
 * client then opens the waited connection and checks the server's user id when one is expected.
 * Failures come back as Windows-style codes such as file_not_found, sem_timeout and access_denied.
 * A fake server and client with fault tables are checked last.
 */
#include "platform/pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/fake_pipe.h"
#include "support/temp_folder.h"

namespace pp = platform::pipe;
using namespace std::chrono_literals;

namespace {

// Each test has a folder of its own for the socket: tests of several engineers share this machine.
struct PipeFolder {
    test_support::TempFolder dir;
    // The folder is set to 0755 because create_instance refuses a folder that its group or others
    // may write.
    PipeFolder() { chmod(dir.path.c_str(), 0755); }
    pp::ServerOptions server(int backlog = 64) const { return {.folder = dir.path, .backlog = backlog}; }
    // The default expects a server owned by uid 0. The passing tests give nullopt, and one test
    // gives another uid to force a mismatch.
    pp::ClientOptions client(std::optional<uid_t> uid = 0) const {
        return {.server_uid = uid, .folder = dir.path};
    }
    std::string socket() const { return pp::pipe_path(pp::vpn_pipe_name, dir.path); }
};

// A socket file that nobody listens on, as a crashed run leaves it.
void leave_stale_socket(const std::string& path) {
    // Binding creates the socket file, and closing without listening leaves that file with nobody
    // accepting.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The zeroed struct supplies the terminating NUL, so path must be shorter than sun_path.
    std::memcpy(a.sun_path, path.data(), path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(fd);
}

void write_byte(int fd, char c) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE and
    // ending the test process.
    ASSERT_EQ(send(fd, &c, 1, MSG_NOSIGNAL), 1);
}
char read_byte(int fd) {
    char c = 0;
    // Returns NUL on end of stream or on error; the tests use this to see that the peer closed.
    return recv(fd, &c, 1, 0) == 1 ? c : '\0';
}

}  // namespace

TEST(Pipe, wait_without_listener_is_not_found) {
    PipeFolder f;
    auto client = pp::make_linux_pipe_client(f.client());
    // No server exists in the folder, so wait reports file_not_found.
    auto r = client->wait(pp::vpn_pipe_name, 5000ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, platform::win32::file_not_found);
}

TEST(Pipe, path_is_the_names_last_component_in_the_folder) {
    // Without a folder argument, the default run folder is used.
    EXPECT_EQ(pp::pipe_path(pp::vpn_pipe_name), "/run/larkspire/Larkspire.Vpn.v1");
    EXPECT_EQ(pp::pipe_path("plain", "/tmp/x"), "/tmp/x/plain");
}

TEST(Pipe, greeted_client_exchanges_bytes) {
    PipeFolder f;
    const std::string name(pp::vpn_pipe_name);
    auto server = pp::make_linux_pipe_server(name, f.server());
    ASSERT_TRUE(server->create_instance());
    // Serving runs on its own thread because connect_client blocks until a client arrives, and the
    // client's wait succeeds only after the greeting.
    std::thread serve([&] {
        auto conn = server->connect_client();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(server->greet(conn->get()));
        EXPECT_EQ(read_byte(conn->get()), 'q');
        write_byte(conn->get(), 'a');
        EXPECT_TRUE(server->flush(conn->get()));
        EXPECT_TRUE(server->disconnect(conn->get()));
    });
    auto client = pp::make_linux_pipe_client(f.client(std::nullopt));
    auto waited = client->wait(name, 5000ms);
    ASSERT_TRUE(waited);
    // open takes the waited connection and hands back its descriptor once its checks pass.
    auto fd = client->open(std::move(*waited));
    ASSERT_TRUE(fd);
    write_byte(fd->get(), 'q');
    serve.join();
    // The answer stays readable after the server disconnected and closed its end.
    EXPECT_EQ(read_byte(fd->get()), 'a');
    // After the answer the stream ends, which read_byte shows as NUL.
    EXPECT_EQ(read_byte(fd->get()), '\0');
}

TEST(Pipe, every_user_may_connect_and_the_socket_goes_with_its_server) {
    PipeFolder f;
    {
        auto server = pp::make_linux_pipe_server(std::string(pp::vpn_pipe_name), f.server());
        ASSERT_TRUE(server->create_instance());
        struct stat st {};
        ASSERT_EQ(lstat(f.socket().c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        // Mode 0666 on the socket lets any local user connect.
        EXPECT_EQ(st.st_mode & 0777, 0666u);
    }
    // Destroying the server removes its socket file.
    EXPECT_NE(access(f.socket().c_str(), F_OK), 0);
}

TEST(Pipe, open_refuses_a_server_of_another_user) {
    PipeFolder f;
    const std::string name(pp::vpn_pipe_name);
    auto server = pp::make_linux_pipe_server(name, f.server());
    ASSERT_TRUE(server->create_instance());
    std::thread serve([&] {
        auto conn = server->connect_client();
        if (conn) (void)server->greet(conn->get());
    });
    // A uid that the server does not run as makes open fail with access_denied even though the
    // connection itself was made.
    auto client = pp::make_linux_pipe_client(f.client(getuid() + 4242));
    auto waited = client->wait(name, 5000ms);
    ASSERT_TRUE(waited);
    auto fd = client->open(std::move(*waited));
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().code, platform::win32::access_denied);
    serve.join();
}

TEST(Pipe, second_client_waits_for_the_limit_then_is_busy_and_the_next_instance_serves) {
    PipeFolder f;
    const std::string name(pp::vpn_pipe_name);
    auto server = pp::make_linux_pipe_server(name, f.server());
    ASSERT_TRUE(server->create_instance());
    auto client = pp::make_linux_pipe_client(f.client(std::nullopt));

    // This thread keeps the only instance busy until the main thread sends x.
    std::thread first_accept([&] {
        auto conn = server->connect_client();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(server->greet(conn->get()));
        // Hold the instance until the second client has given up.
        EXPECT_EQ(read_byte(conn->get()), 'x');
    });
    auto first = client->wait(name, 5000ms);
    ASSERT_TRUE(first);

    const auto start = std::chrono::steady_clock::now();
    // The single instance is held, so this wait keeps trying for its whole 200 ms and then reports
    // sem_timeout.
    auto second = client->wait(name, 200ms);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, platform::win32::sem_timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    // Sending x releases the first server thread so that it can end.
    write_byte(first->fd.get(), 'x');
    first_accept.join();

    // The abandoned connection is taken and fails (or reads nothing); a live client is served next.
    std::thread next_accept([&] {
        // A connection that fails its greeting or sends a byte other than y is dropped, and the
        // next one is accepted.
        for (;;) {
            auto conn = server->connect_client();
            if (!conn || !server->greet(conn->get())) continue;
            if (read_byte(conn->get()) == 'y') return;
        }
    });
    auto third = client->wait(name, 5000ms);
    ASSERT_TRUE(third);
    write_byte(third->fd.get(), 'y');
    next_accept.join();
}

TEST(Pipe, wait_on_a_full_listen_queue_ends_at_its_limit) {
    PipeFolder f;
    const std::string name(pp::vpn_pipe_name);
    // A backlog of 1 lets the listen queue fill after only a few connections.
    auto server = pp::make_linux_pipe_server(name, f.server(1));
    ASSERT_TRUE(server->create_instance());
    // Nobody accepts: connections that do not wait fill the queue until it refuses more.
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = f.socket();
    std::memcpy(a.sun_path, path.data(), path.size());
    std::vector<lk::UniqueFd> queued;
    for (int i = 0; i < 100; ++i) {
        lk::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
        // A nonblocking connect fails once the queue is full instead of blocking; the loop must
        // stop before 100 for the test to mean anything.
        if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
        queued.push_back(std::move(fd));
    }
    ASSERT_LT(queued.size(), 100u);

    auto client = pp::make_linux_pipe_client(f.client(std::nullopt));
    // With the queue full and nobody accepting, the wait runs to its 200 ms limit.
    auto r = client->wait(name, 200ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, platform::win32::sem_timeout);
}

TEST(Pipe, wake_returns_a_waiting_accept) {
    PipeFolder f;
    const std::string name(pp::vpn_pipe_name);
    auto server = pp::make_linux_pipe_server(name, f.server());
    ASSERT_TRUE(server->create_instance());
    std::thread serve([&] {
        auto conn = server->connect_client();
        // The wake connection closes at once: either the greeting fails or the read finds the end.
        if (conn && server->greet(conn->get())) {
            EXPECT_EQ(read_byte(conn->get()), '\0');
        }
    });
    // Waking connects and closes at once, which lets the blocked connect_client return.
    pp::wake_pipe_server(name, f.dir.path);
    serve.join();
}

TEST(Pipe, name_held_by_another_listener_cannot_be_created) {
    PipeFolder f;
    const std::string name(pp::vpn_pipe_name);
    auto first = pp::make_linux_pipe_server(name, f.server());
    auto second = pp::make_linux_pipe_server(name, f.server());
    ASSERT_TRUE(first->create_instance());
    auto r = second->create_instance();
    ASSERT_FALSE(r);
    // A socket with a live listener is not replaced: the second server's create reports
    // access_denied.
    EXPECT_EQ(r.error().code, platform::win32::access_denied);
}

TEST(Pipe, a_stale_socket_is_replaced) {
    PipeFolder f;
    leave_stale_socket(f.socket());
    auto server = pp::make_linux_pipe_server(std::string(pp::vpn_pipe_name), f.server());
    // A socket file that refuses connections does not block create_instance, and the new server
    // then serves clients on it.
    ASSERT_TRUE(server->create_instance());
    std::thread serve([&] {
        auto conn = server->connect_client();
        if (conn) (void)server->greet(conn->get());
    });
    auto client = pp::make_linux_pipe_client(f.client(std::nullopt));
    EXPECT_TRUE(client->wait(pp::vpn_pipe_name, 5000ms));
    serve.join();
}

TEST(Pipe, a_connection_closed_without_its_greeting_finds_no_instance) {
    PipeFolder f;
    const std::string name(pp::vpn_pipe_name);
    auto server = pp::make_linux_pipe_server(name, f.server());
    ASSERT_TRUE(server->create_instance());
    // The connection is accepted and dropped without a greeting, so the client's wait finds no
    // instance.
    std::thread refuse([&] { (void)server->connect_client(); });
    auto client = pp::make_linux_pipe_client(f.client(std::nullopt));
    auto r = client->wait(name, 5000ms);
    refuse.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, platform::win32::file_not_found);
}

TEST(Pipe, a_folder_others_may_change_is_refused) {
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;
    };
    for (const Case c :
         {Case{"writable by others", 0757, geteuid()}, Case{"writable by its group", 0775, geteuid()},
          Case{"owned by another user", 0755, geteuid() + 4242}}) {
        PipeFolder f;
        ASSERT_EQ(chmod(f.dir.path.c_str(), c.mode), 0);
        if (c.owner != geteuid() && chown(f.dir.path.c_str(), c.owner, static_cast<gid_t>(-1)) != 0) {
            continue;  // only root may give a folder away
        }
        auto r = pp::make_linux_pipe_server(std::string(pp::vpn_pipe_name), f.server())->create_instance();
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().code, platform::win32::access_denied) << c.what;
        // A refused folder gets no socket file.
        EXPECT_NE(access(f.socket().c_str(), F_OK), 0) << c.what;
    }
}

TEST(Pipe, a_missing_folder_is_created_for_its_owner_alone) {
    PipeFolder f;
    const std::string folder = f.dir.path + "/run";
    // The folder does not exist yet, and create_instance makes it.
    auto server = pp::make_linux_pipe_server(std::string(pp::vpn_pipe_name), {.folder = folder});
    ASSERT_TRUE(server->create_instance());
    struct stat st {};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    // The created folder has no group or others write bits.
    EXPECT_EQ(st.st_mode & 0022, 0u);
}

TEST(FakePipe, fails_the_named_call_on_its_nth_use) {
    pp::FakePipeServer server;
    // Only the second connect_client fails, with broken_pipe; the calls before and after it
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
    // With no count given, the first open is the one that fails.
    client.faults.fail(pp::Call::open, platform::win32::access_denied);
    auto waited = client.wait(pp::vpn_pipe_name, 5000ms);
    ASSERT_TRUE(waited);
    auto opened = client.open(std::move(*waited));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, platform::win32::access_denied);
    ASSERT_EQ(client.waits.size(), 1u);
    // The fake records the name and timeout of each wait.
    EXPECT_EQ(client.waits[0].second, 5000ms);
    // Once the single server_accepts has been used by the first wait, a further wait reports
    // file_not_found.
    EXPECT_EQ(client.wait(pp::vpn_pipe_name, 1ms).error().code, platform::win32::file_not_found);
}
