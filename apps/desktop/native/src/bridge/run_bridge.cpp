/*
 * Runs the bridge: one disconnect call at start-up, then a loop that reads lines, answers each
 * through answer_line and writes the encoded answer. answer_line checks, in a fixed order, the
 * length, the JSON parse, the private key, the request shape and the command table. Only then does
 * it build a version 1 pipe request and hand it to the ServiceCall. The production run_bridge
 * connects standard input and output, a pipe client and the program-file watch to the testable
 * overload.
 */
#include "bridge/run_bridge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "bridge/legacy_request.h"
#include "bridge/service_client.h"
#include "errors/error_texts.h"

using errors::Code;
using errors::Known;

namespace bridge {
namespace {

enum class Kind { relay, connect, shutdown };

// Says how a command text is handled. A shutdown entry is answered before any pipe request is
// built.
struct CommandEntry {
    std::string_view text;
    Kind kind;
    ipc::CommandKind pipe_command;
};

// "is_connected" is a status request under another name.
constexpr CommandEntry kCommands[] = {
    {"health", Kind::relay, ipc::CommandKind::health},
    {"public_key", Kind::relay, ipc::CommandKind::public_key},
    {"connect", Kind::connect, ipc::CommandKind::connect},
    {"disconnect", Kind::relay, ipc::CommandKind::disconnect},
    {"status", Kind::relay, ipc::CommandKind::status},
    {"is_connected", Kind::relay, ipc::CommandKind::status},
    {"stats", Kind::relay, ipc::CommandKind::stats},
    {"shutdown", Kind::shutdown, ipc::CommandKind::status},
};

// Exact, case-sensitive match against the table.
const CommandEntry* find_command(std::string_view text) {
    for (const auto& c : kCommands) {
        if (c.text == text) return &c;
    }
    return nullptr;
}

}  // namespace

BridgeResponse answer_line(const InputLine& line, const ServiceCall& call) {
    // The check uses the full length, not the kept text, so any line past kLineLimit is refused
    // even when only its start was kept.
    if (line.length > kLineLimit) {
        // Still answered with the line's id when the whole line was kept.
        const uint64_t id = line.whole ? scan_line_id(line.text) : 0;
        return error_response(id, errors::bare(Code::frame_too_large));
    }
    auto parsed = ipc::json::parse(line.text);
    // A line that does not parse has no id to echo, so its answer carries id 0.
    if (!parsed) return error_response(0, errors::text(Code::invalid_request_json, parsed.error().message()));
    Json value = std::move(*parsed);
    const uint64_t id = line_id(value);
    // Checked before the request's shape, so a private_key anywhere, even in an otherwise invalid
    // request, is refused with its own code.
    if (contains_private_key(value)) {
        return error_response(id, errors::known(Known::private_key_forbidden));
    }
    auto request = read_legacy_request(std::move(value));
    if (!request) return error_response(id, errors::text(Code::invalid_request, std::move(request).error()));
    const CommandEntry* command = find_command(request->command);
    if (!command) return error_response(id, errors::bare(Code::unknown_bridge_command));
    if (command->kind == Kind::shutdown) return success_response(request->id, Json{{"shutdown", true}});

    ipc::Request pipe_request;
    pipe_request.version = 1;
    pipe_request.id = request->id;
    pipe_request.command.kind = command->pipe_command;
    // Only connect reads its payload; other commands send no payload to the service.
    if (command->kind == Kind::connect) {
        auto peer = read_peer_config(std::move(request->payload));
        if (!peer) return error_response(id, peer_config_error(std::move(peer).error()));
        pipe_request.command.peer_config = std::move(*peer);
    }
    auto response = call(std::move(pipe_request));
    // A failed call and an answer that cannot be translated both become error lines; neither ends
    // the loop.
    if (!response) return error_response(id, response.error());
    auto answer = to_bridge_response(std::move(*response));
    if (!answer) return error_response(id, answer.error());
    return std::move(*answer);
}

void run_bridge(const ReadFn& read, const WriteFn& write, const ServiceCall& call, const ReplacedFn& replaced) {
    // Removes a tunnel this user left behind; whatever comes back is dropped.
    ipc::Request startup;
    startup.version = 1;
    startup.id = 0;
    startup.command.kind = ipc::CommandKind::disconnect;
    (void)call(std::move(startup));

    // Keeps up to 16 times the parse limit, so an oversized line within that size is still
    // answered with its id.
    LineReader reader(read, kLineKeepLimit);
    while (auto line = reader.next()) {
        const BridgeResponse answer = answer_line(*line, call);
        const auto text = encode_bridge_response(answer);
        // The answer is written before ends_bridge and the file watch are checked, so an answer
        // that ends the run still goes out.
        if (!text || !write(*text)) return;
        if (ends_bridge(answer)) return;
        if (replaced && replaced()) return;
    }
}

// Records the device and inode of the running program, and the returned check compares them with
// whatever the resolved path names later. A readlink that fills all 4096 bytes may be truncated,
// so that case, like a failed readlink or stat, returns an empty function and run_bridge skips the
// watch.
ReplacedFn program_file_watch() {
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    struct stat running {};
    if (n <= 0 || static_cast<std::size_t>(n) == path.size() || ::stat("/proc/self/exe", &running) != 0)
        return {};
    path.resize(static_cast<std::size_t>(n));
    return [path, running] {
        struct stat now {};
        return ::stat(path.c_str(), &now) != 0 || now.st_dev != running.st_dev || now.st_ino != running.st_ino;
    };
}

WriteFn fd_writer(int fd) {
    return [fd](std::string_view bytes) {
        while (!bytes.empty()) {
            // A partial write loops on the rest, EINTR retries, and any other error or a zero-byte
            // write returns false.
            const ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    };
}

void run_bridge() {
    // The client lives for the whole run, because the ServiceCall lambda holds it by reference.
    auto client = platform::pipe::make_linux_pipe_client();
    run_bridge(fd_reader(STDIN_FILENO), fd_writer(STDOUT_FILENO),
               [&](ipc::Request request) { return call_service(std::move(request), *client); },
               program_file_watch());
}

}  // namespace bridge
