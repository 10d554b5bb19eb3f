// lk_unit_text EXECUTABLE: prints the LarkspireVPN unit for the service installed at EXECUTABLE,
// as the service's `install` verb writes it; a path systemd cannot start fails.
#include <cstdio>
#include <string>

#include "platform/servicemgr.h"
#include "service/admin_verbs.h"
#include "service/service_paths.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: lk_unit_text EXECUTABLE\n", stderr);
        return 2;
    }
    namespace sm = platform::servicemgr;
    if (!sm::unit_can_start(argv[1])) {
        std::fprintf(stderr, "lk_unit_text: systemd cannot start a program at %s\n", argv[1]);
        return 1;
    }
    const std::string text =
        sm::unit_text(service::service_config(argv[1], std::string(service::installed_program_data)));
    return std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0 ? 1 : 0;
}
