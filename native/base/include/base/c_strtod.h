#pragma once
// Numbers read the same whatever locale the process runs in.
#include <string>

namespace base {

// strtod as the "C" locale reads it (a "." is the decimal point): out-of-range values are
// HUGE_VAL or zero, as strtod gives them.
double c_strtod(const std::string& text);

}  // namespace base
