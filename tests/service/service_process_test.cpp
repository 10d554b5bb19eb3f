// The real service program, started by the supervisor in its own network namespace, from a
// temp installation folder with a temp ProgramData, answering clients through the real socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>

#include "support/child_process.h"
#include "support/installation.h"
#include "support/network_namespace.h"
#include "support/private_pipe_folder.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t other_uid = 54321;

std::string run_capture(const std::vector<std::string>& argv, int netns_fd, uid_t uid,
                        int* exit_code = nullptr, std::string* err = nullptr,
                        const std::vector<std::string>& env = {}) {
    test_support::Launch launch(argv);
    launch.in_netns(netns_fd).as_user(uid);
    if (!env.empty()) launch.with_env(env);
    test_support::ChildProcess child(launch);
    child.close_input();
    std::string text = child.read_rest().value_or("");
    const std::string etext = child.error_output();
    const auto status = child.wait();
    if (exit_code) *exit_code = status ? test_support::exit_code(*status) : -1;
    if (err) *err = etext;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// A supervised service: the supervisor's stdin and stdout are ours.
class Supervised {
public:
    Supervised(const std::string& supervisor, const std::string& netns, const std::string& program,
               const std::vector<std::string>& env, const std::string& err_path = "")
        : child_(launch(supervisor, netns, program, env, err_path)) {}
    ~Supervised() {
        child_.close_input();
        while (child_.read_line()) {
        }
        (void)child_.wait();
    }
    // The supervisor's next report line; empty at its end.
    std::string next_line() { return child_.read_line().value_or(""); }
    void send(const std::string& cmd) { (void)child_.write(cmd + "\n"); }
    // Stops the service and gives the supervisor's report lines up to the exit.
    std::vector<std::string> stop() {
        send("stop");
        std::vector<std::string> lines;
        for (std::string l = next_line(); !l.empty(); l = next_line()) lines.push_back(l);
        return lines;
    }

private:
    static test_support::Launch launch(const std::string& supervisor, const std::string& netns,
                                       const std::string& program, const std::vector<std::string>& env,
                                       const std::string& err_path) {
        test_support::Launch l({supervisor, "--netns", netns, "--", program});
        for (const auto& e : env) l.add_env(e);
        if (err_path.empty()) {
            l.keep_stderr();
        } else {
            l.stderr_to(err_path);
        }
        return l;
    }
    test_support::ChildProcess child_;
};

class ServiceProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the service runs in a network namespace of its own";
        test_support::private_pipe_folder();
        netns_ = std::make_unique<test_support::NetworkNamespace>("svc");
        ASSERT_TRUE(netns_->ok());
        netns_fd_ = netns_->fd();
        // The installation as staged from the build, the test programs in the service's and bridge's places.
        const std::string staged =
            test_support::stage_native_installation(install_.path, TEST_SERVICE, TEST_CLIENT);
        ASSERT_EQ(staged, "");
        env_ = {"ProgramData=" + data_.path};
    }
    void TearDown() override {
        service_.reset();
        netns_.reset();
    }

    std::string service_exe() const { return install_.path + "/larkspire_vpn_service"; }
    std::string bridge() const { return install_.path + "/larkspire_desktop_core"; }
    void write_manifest(const std::string& hex) {
        std::ofstream(install_.path + "/manifest.sha256") << "0000 larkspire_desktop\n"
                                                          << hex << "  larkspire_desktop_core\n";
    }

    // Starts the service, once the one before it has ended, and waits for its Running report.
    void start() {
        service_.reset();
        service_ = std::make_unique<Supervised>(SUPERVISOR, netns_->path(), service_exe(), env_);
        ASSERT_EQ(service_->next_line(), "READY");
    }

    std::string ask(const std::string& body, uid_t uid = 0, const std::string& client = "",
                    int limit_ms = 5000) {
        return run_capture({client.empty() ? bridge() : client, "send", std::to_string(limit_ms), body},
                           netns_fd_, uid);
    }
    std::string request(const std::string& command, uint64_t id = 1) {
        return R"({"version":1,"id":)" + std::to_string(id) + R"(,"command":)" + command + "}";
    }
    std::string connect_body() {
        return request(
            R"({"connect":{"tunnel_ip":"10.66.0.2","dns":["10.66.0.1"],"endpoint":"192.0.2.1:51820",)"
            R"("server_public_key":"HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=","allowed_ips":["0.0.0.0/0"],)"
            R"("persistent_keepalive":25,"mtu":1420,"kill_switch_enabled":false,"allow_lan":false}})",
            9);
    }

    test_support::TempFolder install_, data_;
    std::unique_ptr<test_support::NetworkNamespace> netns_;
    int netns_fd_ = -1;
    std::vector<std::string> env_;
    std::unique_ptr<Supervised> service_;
};

// A client refused before its request was read finds the connection closed, or reset with its
// request unread, or already gone while it still writes.
bool closed_unanswered(const std::string& out) {
    return out == "ERROR pipe_closed_early" || out == "ERROR pipe_read_failed" ||
           out == "ERROR pipe_write_failed";
}

const std::string idle_status =
    R"({"connected":false,"phase":"disconnected","stats":{"last_handshake_sec":0,"rx_bytes":0,"tx_bytes":0}})";

}  // namespace

TEST_F(ServiceProcess, installed_bridge_gets_answers) {
    start();
    EXPECT_EQ(
        ask(request("\"health\"", 3)),
        R"(RESPONSE {"version":1,"id":3,"ok":true,"result":{"kill_switch_available":true,"service":"LarkspireVPN","version":")" LK_PROGRAM_VERSION R"("}})");
    EXPECT_EQ(ask(request("\"status\"", 7)),
              R"(RESPONSE {"version":1,"id":7,"ok":true,"result":)" + idle_status + "}");
    EXPECT_EQ(
        ask(request("\"stats\"", 8)),
        R"(RESPONSE {"version":1,"id":8,"ok":true,"result":{"last_handshake_sec":0,"rx_bytes":0,"tx_bytes":0}})");
    EXPECT_EQ(ask(request("\"disconnect\"", 0)),
              R"(RESPONSE {"version":1,"id":0,"ok":true,"result":)" + idle_status + "}");
    const std::string key = ask(request("\"public_key\"", 5));
    ASSERT_EQ(key.rfind(R"(RESPONSE {"version":1,"id":5,"ok":true,"result":{"public_key":")", 0), 0u) << key;
    EXPECT_EQ(
        key.size(),
        std::string(R"(RESPONSE {"version":1,"id":5,"ok":true,"result":{"public_key":""}})").size() + 44);
    const auto lines = service_->stop();
    EXPECT_EQ(lines, (std::vector<std::string>{"STOPPING", "EXIT 0"}));
}

TEST_F(ServiceProcess, refused_clients_get_no_answer_and_the_service_goes_on) {
    start();
    const std::string health = request("\"health\"");
    // Another image: the same program run from the build folder.
    EXPECT_PRED1(closed_unanswered, ask(health, 0, TEST_CLIENT));
    EXPECT_EQ(run_capture({bridge(), "oversize", "5000"}, netns_fd_, 0), "ERROR pipe_closed_early");
    EXPECT_EQ(run_capture({bridge(), "garbage", "5000"}, netns_fd_, 0), "ERROR pipe_closed_early");
    EXPECT_EQ(ask(R"({"version":2,"id":1,"command":"health"})"), "ERROR pipe_closed_early");
    EXPECT_EQ(ask("not json"), "ERROR pipe_closed_early");
    EXPECT_EQ(ask(R"({"version":1,"id":7,"command":"connect"})"), "ERROR pipe_closed_early");
    EXPECT_EQ(ask(health).rfind("RESPONSE ", 0), 0u);
}

// A sparse 20 GiB copy of the bridge is not the installed file: refused at once, unhashed, and the
// bridge is served right after.
TEST_F(ServiceProcess, a_sparse_copy_of_the_bridge_is_refused_without_hashing_it) {
    start();
    test_support::TempFolder elsewhere;
    chmod(elsewhere.path.c_str(), 0755);
    const std::string copy = elsewhere.path + "/larkspire_desktop_core";
    fs::copy_file(bridge(), copy);
    ASSERT_EQ(truncate(copy.c_str(), 20ll << 30), 0);
    EXPECT_PRED1(closed_unanswered, ask(request("\"health\""), other_uid, copy));
    EXPECT_EQ(ask(request("\"status\"", 7)),
              R"(RESPONSE {"version":1,"id":7,"ok":true,"result":)" + idle_status + "}");
}

// The installed bridge sending its request a byte at a time holds the one instance only up to
// the request deadline; the next bridge is served within its own wait, and the stop ends.
TEST_F(ServiceProcess, a_trickling_bridge_is_cut_at_the_deadline_and_the_stop_ends) {
    start();
    auto trickler = std::async(std::launch::async, [&] {
        return run_capture({bridge(), "trickle", "5000"}, netns_fd_, other_uid);
    });
    EXPECT_EQ(ask(request("\"status\"", 7)),
              R"(RESPONSE {"version":1,"id":7,"ok":true,"result":)" + idle_status + "}");
    EXPECT_PRED1(closed_unanswered, trickler.get());
    auto again = std::async(std::launch::async, [&] {
        return run_capture({bridge(), "trickle", "5000"}, netns_fd_, other_uid);
    });
    const auto lines = service_->stop();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "EXIT 0");
    again.get();
    service_.reset();
}

// A second service for the same installation leaves at once with a message and a failure, and
// the first one goes on serving; once the first has stopped, a new one starts.
// The machine's one service: also one given another ProgramData is the second.
TEST_F(ServiceProcess, a_second_service_for_the_installation_fails_and_the_first_serves_on) {
    start();
    const std::string log = data_.path + "/../second-service.err";
    test_support::TempFolder other_data;
    for (const auto& env : {env_, std::vector<std::string>{"ProgramData=" + other_data.path}}) {
        SCOPED_TRACE(env.front());
        {
            Supervised second(SUPERVISOR, netns_->path(), service_exe(), env, log);
            EXPECT_EQ(second.next_line(), "EXIT 1");
        }
        std::ifstream in(log);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
                  "<3>service_already_running: An instance of the service is already running. (0x80070420)\n");
        fs::remove(log);
    }
    EXPECT_FALSE(fs::exists(other_data.path + "/Larkspire")) << "the second one made nothing";
    EXPECT_EQ(ask(request("\"status\"", 7)),
              R"(RESPONSE {"version":1,"id":7,"ok":true,"result":)" + idle_status + "}");
    EXPECT_EQ(service_->stop(), (std::vector<std::string>{"STOPPING", "EXIT 0"}));
    start();
    EXPECT_EQ(ask(request("\"status\"", 7)),
              R"(RESPONSE {"version":1,"id":7,"ok":true,"result":)" + idle_status + "}");
}

TEST_F(ServiceProcess, wrong_hash_in_the_manifest_refuses_the_bridge) {
    write_manifest(std::string(64, 'a'));
    start();
    EXPECT_PRED1(closed_unanswered, ask(request("\"health\"")));
}

TEST_F(ServiceProcess, cleanup_from_a_shell_without_program_data_uses_the_installed_root) {
    int code = -1;
    std::string err;
    run_capture({service_exe(), "cleanup"}, -1, 0, &code, &err, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(code, 0) << err;
    EXPECT_EQ(err, "");
}

TEST_F(ServiceProcess, an_installation_others_may_change_is_refused_with_a_message) {
    struct Case {
        const char* what;
        std::function<std::string()> spoil;  // gives the path named in the message
    };
    const Case cases[] = {
        {"service folder writable by others",
         [this] {
             chmod(install_.path.c_str(), 0777);
             return install_.path;
         }},
        {"adapter library writable by its group",
         [this] {
             const std::string lib = install_.path + "/liblktun.so";
             std::ofstream(lib) << "lib";
             chmod(lib.c_str(), 0664);
             return lib;
         }},
        {"manifest owned by another user",
         [this] {
             const std::string m = install_.path + "/manifest.sha256";
             (void)!chown(m.c_str(), other_uid, other_uid);
             return m;
         }},
        {"data folder writable by others",
         [this] {
             const std::string d = data_.path + "/Larkspire";
             fs::create_directories(d);
             chmod(d.c_str(), 0777);
             return d;
         }},
        // Anyone could rename our folder away and put one of theirs in its place.
        {"data root writable by others, no sticky bit",
         [this] {
             chmod(data_.path.c_str(), 0777);
             return data_.path;
         }},
        {"a folder above the data root writable by others",
         [this] {
             fs::create_directories(data_.path + "/below");
             chmod(data_.path.c_str(), 0777);
             env_ = {"ProgramData=" + data_.path + "/below"};
             return data_.path;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string spoilt = c.spoil();
        const std::string log = data_.path + "/../" + std::string(c.what).substr(0, 4) + "-service.err";
        Supervised s(SUPERVISOR, netns_->path(), service_exe(), env_, log);
        EXPECT_EQ(s.next_line(), "EXIT 78");
        std::ifstream in(log);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(text, "<3>installation_unsafe: " + spoilt +
                            " must be owned by root and writable by no one else\n");
        fs::remove(log);
        int code = -1;
        std::string err;
        run_capture({service_exe(), "cleanup"}, -1, 0, &code, &err, {"ProgramData=" + data_.path});
        EXPECT_EQ(code, 1);
        EXPECT_EQ(err, text);
        // Mended for the next case.
        chmod(install_.path.c_str(), 0755);
        fs::remove(install_.path + "/liblktun.so");
        (void)!chown((install_.path + "/manifest.sha256").c_str(), 0, 0);
        fs::remove_all(data_.path + "/Larkspire");
        chmod(data_.path.c_str(), 0700);
        env_ = {"ProgramData=" + data_.path};
    }
    EXPECT_FALSE(fs::exists(data_.path + "/below/Larkspire")) << "nothing made under a root others may change";
    start();
    EXPECT_EQ(ask(request("\"status\"", 7)),
              R"(RESPONSE {"version":1,"id":7,"ok":true,"result":)" + idle_status + "}");
}

// A start that cannot succeed must fail with 78, which the unit does not restart (1 where a restart
// may find it mended), and say why once, at error priority, in the journal that the service
// manager keeps of standard error.
TEST_F(ServiceProcess, a_broken_installation_fails_the_start_with_one_line_naming_the_cause) {
    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::string line;
        // The lock's folder is made again at the next start, so a retry may find it mended.
        const char* exit = "EXIT 78";
    };
    const std::string missing_root = data_.path + "/gone";
    const std::string lock = "/run/larkspire/service.lock";
    const std::string lock_rule =
        "; the instance lock must be a regular file owned by root with mode 0600, in a folder only root may "
        "write\n";
    const Case cases[] = {
        {"manifest missing", [this] { fs::remove(install_.path + "/manifest.sha256"); },
         "<3>install_manifest_missing: No such file or directory (os error 2)\n"},
        {"manifest without the bridge",
         [this] { std::ofstream(install_.path + "/manifest.sha256") << "00 x\n"; },
         "<3>core_hash_missing: core_hash_missing\n"},
        {"63-digit hash", [this] { write_manifest(std::string(63, 'a')); },
         "<3>core_hash_invalid: core_hash_invalid\n"},
        {"data root missing", [&] { env_ = {"ProgramData=" + missing_root}; },
         "<3>program_data_missing: " + missing_root + " (ProgramData) does not exist\n"},
        // A FIFO would hold the lock's open for ever; a lock others may read, anyone may take.
        {"FIFO at the lock", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); },
         "<3>instance_lock_failed: " + lock + " is a FIFO" + lock_rule, "EXIT 1"},
        {"lock readable by others",
         [&] {
             std::ofstream{lock};
             ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
         },
         "<3>instance_lock_failed: " + lock + " is mode 0644" + lock_rule, "EXIT 1"},
        {"folder at the lock", [&] { fs::create_directory(lock); },
         "<3>instance_lock_failed: " + lock + " is a folder" + lock_rule, "EXIT 1"},
    };
    const std::string manifest = install_.path + "/manifest.sha256";
    const std::string kept = data_.path + "/../manifest.kept";
    fs::copy_file(manifest, kept, fs::copy_options::overwrite_existing);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil();
        const std::string log = data_.path + "/../broken-service.err";
        {
            Supervised s(SUPERVISOR, netns_->path(), service_exe(), env_, log);
            EXPECT_EQ(s.next_line(), c.exit);
        }
        std::ifstream in(log);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.line);
        fs::remove(log);
        // Mended for the next case.
        fs::copy_file(kept, manifest, fs::copy_options::overwrite_existing);
        fs::remove_all(lock);
        env_ = {"ProgramData=" + data_.path};
    }
    fs::remove(kept);
    EXPECT_FALSE(fs::exists(missing_root));
    start();
    EXPECT_EQ(ask(request("\"status\"", 7)),
              R"(RESPONSE {"version":1,"id":7,"ok":true,"result":)" + idle_status + "}");
}

// A connect held inside its command at the test service's gate (LK_TEST_GATE) until its answer
// is asked for. START starts the service with the gate's folder; CONNECT is the client's call.
class GatedConnect {
public:
    GatedConnect(const std::function<void(const std::string&)>& start, std::function<std::string()> connect) {
        if (mkfifo((gate_.path + "/entered").c_str(), 0600) != 0 ||
            mkfifo((gate_.path + "/release").c_str(), 0600) != 0 || done_ < 0)
            return;
        start(gate_.path);
        // The client's end is an event too: had its command never reached the gate, waiting on
        // the gate alone would never end.
        client_ = std::thread([this, connect = std::move(connect)] {
            answer_ = connect();
            const uint64_t one = 1;
            (void)!write(done_, &one, sizeof one);
        });
        // Read and write: the open does not wait for the service to open its end.
        const int entered = open((gate_.path + "/entered").c_str(), O_RDWR | O_CLOEXEC);
        pollfd fds[2] = {{entered, POLLIN, 0}, {done_, POLLIN, 0}};
        while (poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        reached_ = (fds[0].revents & POLLIN) != 0;
        close(entered);
    }
    ~GatedConnect() {
        (void)answer();
        close(done_);
    }
    bool reached() const { return reached_; }
    // Lets the command go on, once, and waits for the client's answer.
    const std::string& answer() {
        if (client_.joinable()) {
            if (reached_) std::ofstream(gate_.path + "/release") << "x";
            client_.join();
        }
        return answer_;
    }

private:
    test_support::TempFolder gate_;
    const int done_ = eventfd(0, EFD_CLOEXEC);
    std::thread client_;
    std::string answer_;
    bool reached_ = false;
};

// The service started with the gate, and a client's connect held there.
class GatedService : public ServiceProcess {
protected:
    std::unique_ptr<GatedConnect> connect_held_at_gate() {
        return std::make_unique<GatedConnect>(
            [&](const std::string& gate) {
                env_.push_back("LK_TEST_GATE=" + gate);
                start();
            },
            [&] { return ask(connect_body()); });
    }
};

TEST_F(GatedService, stop_waits_for_the_command_in_progress) {
    auto held = connect_held_at_gate();
    ASSERT_TRUE(held->reached()) << "the command never reached the gate: " << held->answer();
    service_->send("stop");
    EXPECT_EQ(
        held->answer(),
        R"(RESPONSE {"version":1,"id":9,"ok":true,"result":{"connected":true,"phase":"healthy","stats":{"last_handshake_sec":1700000000,"rx_bytes":100,"tx_bytes":200}}})");
    std::vector<std::string> lines;
    for (std::string l = service_->next_line(); !l.empty(); l = service_->next_line()) lines.push_back(l);
    EXPECT_EQ(lines, (std::vector<std::string>{"STOPPING", "EXIT 0"}));
    // The stop rolled the stored session back.
    std::ifstream log(data_.path + "/teardown.log");
    std::string line;
    EXPECT_TRUE(std::getline(log, line));
    EXPECT_EQ(line, "teardown");
}

TEST_F(GatedService, a_second_client_during_a_command_is_let_in_and_answered_after_it) {
    auto held = connect_held_at_gate();
    ASSERT_TRUE(held->reached()) << "the command never reached the gate: " << held->answer();
    // The command holds the state, not the pipe: a second client is let in at once (its wait for
    // an instance is short) and its request waits for the command's end.
    std::string second_answer;
    std::thread second([&] { second_answer = ask(request("\"health\"", 4), 0, "", 300); });
    const std::string connect_answer = held->answer();
    second.join();
    EXPECT_EQ(
        second_answer,
        R"(RESPONSE {"version":1,"id":4,"ok":true,"result":{"kill_switch_available":true,"service":"LarkspireVPN","version":")" LK_PROGRAM_VERSION R"("}})");
    EXPECT_NE(connect_answer.find(R"("phase":"healthy")"), std::string::npos) << connect_answer;
}

// Each failure a person may need afterwards writes one line to the journal (standard error); a
// run that goes well writes nothing, and no line holds a key or an address of the tunnel.
TEST_F(ServiceProcess, failures_write_one_line_each_and_nothing_else_is_written) {
    const std::string log = data_.path + "/../logged-service.err";
    service_ = std::make_unique<Supervised>(SUPERVISOR, netns_->path(), service_exe(), env_, log);
    ASSERT_EQ(service_->next_line(), "READY");
    const std::string key = ask(request("\"public_key\"", 5));
    const std::string prefix = R"(RESPONSE {"version":1,"id":5,"ok":true,"result":{"public_key":")";
    ASSERT_EQ(key.rfind(prefix, 0), 0u) << key;
    const std::string public_key = key.substr(prefix.size(), 44);
    ASSERT_NE(ask(connect_body()).find(R"("phase":"healthy")"), std::string::npos);
    EXPECT_EQ(ask(request("\"stats\"", 2)).rfind("RESPONSE ", 0), 0u);
    EXPECT_EQ(ask(request("\"disconnect\"", 3)).rfind("RESPONSE ", 0), 0u);
    {
        std::ifstream in(log);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "")
            << "a good run wrote to the journal";
    }

    ASSERT_NE(ask(connect_body()).find(R"("phase":"healthy")"), std::string::npos);
    EXPECT_NE(ask(connect_body(), other_uid).find("tunnel_busy"), std::string::npos);
    EXPECT_NE(ask(connect_body()).find("already_connected"), std::string::npos);
    EXPECT_PRED1(closed_unanswered, ask(request("\"health\""), 0, TEST_CLIENT));
    EXPECT_EQ(service_->stop(), (std::vector<std::string>{"STOPPING", "EXIT 0"}));
    service_.reset();

    std::ifstream in(log);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(text,
              "<3>connect failed: tunnel_busy: Tunnel is in use by another user session\n"
              "<3>connect failed: already_connected: already_connected\n"
              "<3>client refused: client_path_mismatch: IPC client bukan core Larkspire yang terpasang\n");
    for (const std::string& secret : {public_key, std::string("HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw="),
                                      std::string("192.0.2.1"), std::string("10.66.0.")})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    fs::remove(log);
}

TEST_F(ServiceProcess, keys_survive_a_restart_are_root_only_and_differ_per_user) {
    start();
    const std::string root_key = ask(request("\"public_key\""));
    const std::string other_key = ask(request("\"public_key\""), other_uid);
    ASSERT_EQ(root_key.rfind("RESPONSE ", 0), 0u) << root_key;
    ASSERT_EQ(other_key.rfind("RESPONSE ", 0), 0u) << other_key;
    EXPECT_NE(root_key, other_key);
    service_->stop();
    start();
    EXPECT_EQ(ask(request("\"public_key\"")), root_key);

    const std::string folder = data_.path + "/Larkspire/users/S-1-22-1-0";
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((folder + "/wg-key.dpapi").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);

    {
        std::fstream f(folder + "/wg-key.dpapi", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(10);
        f.put('\x55');
    }
    EXPECT_EQ(
        ask(request("\"public_key\"", 4)),
        R"x(RESPONSE {"version":1,"id":4,"ok":false,"error":{"code":"dpapi_failed","message":"The data is invalid. (0x8007000D)"}})x");
}

TEST_F(ServiceProcess, another_user_cannot_touch_the_owners_tunnel) {
    start();
    ASSERT_EQ(ask(connect_body()).find(R"("phase":"healthy")") != std::string::npos, true);
    for (const char* cmd : {"\"status\"", "\"stats\"", "\"disconnect\""}) {
        EXPECT_EQ(
            ask(request(cmd, 2), other_uid),
            R"(RESPONSE {"version":1,"id":2,"ok":false,"error":{"code":"tunnel_owned_by_other_user","message":"tunnel_owned_by_other_user"}})")
            << cmd;
    }
    EXPECT_EQ(
        ask(connect_body(), other_uid),
        R"(RESPONSE {"version":1,"id":9,"ok":false,"error":{"code":"tunnel_busy","message":"Tunnel is in use by another user session"}})");
    EXPECT_EQ(
        ask(connect_body()),
        R"(RESPONSE {"version":1,"id":9,"ok":false,"error":{"code":"already_connected","message":"already_connected"}})");
    // Health carries no owner check; the owner still sees its tunnel and its live counters.
    EXPECT_EQ(ask(request("\"health\""), other_uid).rfind(R"(RESPONSE {"version":1,"id":1,"ok":true)", 0),
              0u);
    EXPECT_EQ(
        ask(request("\"stats\"")),
        R"(RESPONSE {"version":1,"id":1,"ok":true,"result":{"last_handshake_sec":1700000000,"rx_bytes":1234,"tx_bytes":5678}})");
    EXPECT_EQ(ask(request("\"disconnect\"")),
              R"(RESPONSE {"version":1,"id":1,"ok":true,"result":)" + idle_status + "}");
    EXPECT_EQ(ask(request("\"status\""), other_uid),
              R"(RESPONSE {"version":1,"id":1,"ok":true,"result":)" + idle_status + "}");
}

TEST_F(ServiceProcess, without_a_manager_the_dispatcher_fails) {
    int code = 0;
    std::string err;
    run_capture({service_exe()}, netns_fd_, 0, &code, &err, {"ProgramData=" + data_.path});
    EXPECT_EQ(code, 1);
    EXPECT_EQ(err,
              "<3>windows_service_failed: The service process could not connect to the service controller. "
              "(0x80070427)\n");
    run_capture({service_exe(), "Install"}, netns_fd_, 0, &code, &err, {"ProgramData=" + data_.path});
    EXPECT_EQ(code, 1);
    EXPECT_EQ(err, "<3>unknown_admin_command: Perintah administrasi tidak dikenal: Install\n");
}
