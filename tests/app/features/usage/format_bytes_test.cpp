// Byte counts: the unit thresholds and one decimal.
#include "features/usage/format_bytes.h"

#include <gtest/gtest.h>

namespace {

TEST(FormatBytes, thresholds_and_one_decimal) {
    const struct {
        qint64 bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.0 GB"},
        {-5, "-5 B"},
        {1075, "1.0 KB"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatBytes(c.bytes), c.text) << c.bytes;
    // A tie on the tenth goes to the larger value: 1.25 KB is 1280 bytes.
    EXPECT_EQ(formatBytes(1280), "1.3 KB");
}

}  // namespace
