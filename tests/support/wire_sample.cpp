/*
 * Reads a wire sample file whole in binary mode, without its final line feed.
 */
#include "support/wire_sample.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace test_support {

std::string wire_sample(const std::string& name) {
    std::ifstream in(std::string(LK_WIRE_SAMPLES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << "no wire sample " << name;
    std::ostringstream text;
    text << in.rdbuf();
    std::string out = text.str();
    // Only one final line feed is dropped, so a sample ending in two keeps one.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace test_support
