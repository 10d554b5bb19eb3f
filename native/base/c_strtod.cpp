/*
 * Reads a double with the "C" locale's rules, whatever locale the process has set.
 */
#include "base/c_strtod.h"

#include <locale.h>

#include <cstdlib>

namespace base {

double c_strtod(const std::string& text) {
    // Created once, on the first call, and reused by every later call.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace base
