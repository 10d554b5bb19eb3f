// A stand-in for the bridge in tests: answers JSON lines on standard input from a script.
//
// $LK_FAKE_BRIDGE_SCRIPT names the script, read again before every request (the counters below
// start over when its text changed). One rule a line:
//     <command> [after <ms>] ok [<json result>]     answer ok, with the result when given
//     <command> [after <ms>] fail <message>         answer ok false with that error text
//     <command> [after <ms>] raw <text>             write the text as it is ({id} = the request id)
//     <command> [after <ms>] exit <code>            end at once, without an answer
//     <command> silent                              never answer
//     @start [after <ms>] raw <text> | exit <code>  done once when the program starts
// The n-th request of a command takes the n-th rule for it; the last rule repeats. Without a rule,
// "health" and "shutdown" (which then ends the program) answer ok and the rest fail.
// $LK_FAKE_BRIDGE_LOG, when set, receives every input line as it arrived.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Rule {
    int afterMs = 0;
    std::string action;
    std::string rest;
};

using Rules = std::map<std::string, std::vector<Rule>>;

std::string readFile(const char* path) {
    if (!path) return {};
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Rules parse(const std::string& text) {
    Rules rules;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string command, word;
        words >> command >> word;
        Rule r;
        if (word == "after") {
            words >> r.afterMs >> word;
        }
        r.action = word;
        std::getline(words, r.rest);
        const auto first = r.rest.find_first_not_of(' ');
        r.rest = first == std::string::npos ? std::string() : r.rest.substr(first);
        rules[command].push_back(r);
    }
    return rules;
}

void writeLine(const std::string& s) {
    std::cout << s << '\n' << std::flush;
}

std::string replaceId(std::string text, const std::string& id) {
    for (auto pos = text.find("{id}"); pos != std::string::npos; pos = text.find("{id}", pos + id.size())) {
        text.replace(pos, 4, id);
    }
    return text;
}

// Carries out one rule; false when the program must end.
bool perform(const Rule& r, const std::string& id, const std::string& command) {
    if (r.action == "silent") return true;
    if (r.afterMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.afterMs));
    if (r.action == "exit") std::exit(r.rest.empty() ? 0 : std::atoi(r.rest.c_str()));
    if (r.action == "raw") {
        writeLine(replaceId(r.rest, id));
    } else if (r.action == "ok") {
        std::string line = "{\"id\":" + id + ",\"protocol_version\":1,\"ok\":true";
        if (!r.rest.empty()) line += ",\"result\":" + r.rest;
        writeLine(line + "}");
    } else if (r.action == "fail") {
        writeLine("{\"id\":" + id + ",\"protocol_version\":1,\"ok\":false,\"error\":" +
                  nlohmann::json(r.rest).dump() + ",\"error_code\":\"fake\"}");
    } else {
        writeLine("{\"id\":" + id +
                  ",\"protocol_version\":1,\"ok\":false,\"error\":\"fake bridge: bad rule " + r.action +
                  " for " + command + "\"}");
    }
    return true;
}

}  // namespace

int main() {
    const char* scriptPath = std::getenv("LK_FAKE_BRIDGE_SCRIPT");
    const char* logPath = std::getenv("LK_FAKE_BRIDGE_LOG");
    std::ofstream log;
    if (logPath) log.open(logPath, std::ios::app);

    std::string scriptText = readFile(scriptPath);
    Rules rules = parse(scriptText);
    std::map<std::string, size_t> seen;
    if (const auto it = rules.find("@start"); it != rules.end()) {
        for (const Rule& r : it->second) perform(r, "0", "@start");
    }

    std::string line;
    while (std::getline(std::cin, line)) {
        if (log.is_open()) log << line << '\n' << std::flush;
        const std::string now = readFile(scriptPath);
        if (now != scriptText) {
            scriptText = now;
            rules = parse(scriptText);
            seen.clear();
        }
        const auto req = nlohmann::json::parse(line, nullptr, false);
        if (!req.is_object() || !req.contains("id") || !req.contains("command")) continue;
        const std::string id = req["id"].dump();
        const std::string command = req["command"].is_string() ? req["command"].get<std::string>() : "";
        const auto it = rules.find(command);
        if (it == rules.end() || it->second.empty()) {
            if (command == "health") {
                perform({0, "ok", "{\"kill_switch_available\":true,\"service\":\"fake\",\"version\":\"0\"}"},
                        id, command);
            } else if (command == "shutdown") {
                perform({0, "ok", ""}, id, command);
                return 0;
            } else {
                perform({0, "fail", "fake bridge: no rule for " + command}, id, command);
            }
            continue;
        }
        const size_t n = seen[command]++;
        const Rule& r = it->second[std::min(n, it->second.size() - 1)];
        perform(r, id, command);
        if (command == "shutdown" && r.action == "ok") return 0;
    }
    return 0;
}
