#pragma once
#include <optional>

// --help and --version, answered on standard output before anything of the app starts (no
// display, no window, no handing over to a running instance). The exit code when one of them was
// given; every other argument is left to Qt, as before.
std::optional<int> answerInformationOption(int argc, char** argv);
