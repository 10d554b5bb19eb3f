#pragma once
// White space as the configuration text knows it: every Unicode White_Space code point, in UTF-8.
#include <string_view>
#include <vector>

namespace lkwg {

std::string_view trim_space(std::string_view s);
// The words of S between runs of white space.
std::vector<std::string_view> split_space(std::string_view s);

}  // namespace lkwg
