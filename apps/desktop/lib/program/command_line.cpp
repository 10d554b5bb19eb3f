/*
 * Answers --help and --version before anything else starts: the first one in argv is printed to
 * standard output and decides the exit code, and with neither present nothing is printed and every
 * argument is left to Qt.
 */
#include "program/command_line.h"

#include <cstdio>
#include <string_view>

#include "core/env.h"

namespace {

constexpr std::string_view helpText =
    "Usage: larkspire_desktop [--help | --version]\n"
    "The Larkspire VPN app: its window and its icon in the system tray. Started again while it\n"
    "runs, it brings the running window to the front.\n"
    "  --help      show this text\n"
    "  --version   show the version\n"
    "Qt's own options (such as -platform) are read by Qt.\n";

}  // namespace

std::optional<int> answerInformationOption(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--help") {
            std::fputs(helpText.data(), stdout);
        } else if (arg == "--version") {
            std::printf("larkspire_desktop %s\n", env::appVersion().toUtf8().constData());
        } else {
            continue;
        }
        // 0 only if the text reached standard output; a failed flush or a write error gives 1.
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
    return std::nullopt;
}
