// larkspire_devbackend: the hosted backend's contract on a loopback port, from SQLite.
#include <csignal>
#include <iostream>

#include "server.h"

namespace {
// Set only after start succeeds, so an earlier signal does nothing. The handler's stop() makes
// run() return, and main then exits with 0.
devbackend::DevServer* _server = nullptr;
void _onSignal(int) {
    if (_server) _server->stop();
}
}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        // This is checked before any parsing, so --help prints usage even when other arguments
        // would be rejected.
        if (std::string(argv[i]) == "--help") {
            std::cout << devbackend::usageText();
            return 0;
        }
    }
    std::string error;
    auto settings = devbackend::parseSettings(argc, argv, &error);
    if (!settings) {
        std::cerr << "larkspire_devbackend: " << error << "\n" << devbackend::usageText();
        return 2;
    }
    devbackend::DevServer server(*settings);
    if (!server.start(&error)) {
        std::cerr << "larkspire_devbackend: " << error << "\n";
        return 1;
    }
    _server = &server;
    std::signal(SIGTERM, _onSignal);
    std::signal(SIGINT, _onSignal);
    // Prints server.port() instead of the setting, because a port of 0 binds whatever free port
    // the system picks.
    std::cout << "listening on http://" << settings->host << ":" << server.port() << std::endl;
    server.run();
    return 0;
}
