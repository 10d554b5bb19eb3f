// Byte counts on the pages and the session cards, and the usage totals.
#include <gtest/gtest.h>

#include <QJsonObject>

#include "features/usage/format_bytes.h"
#include "features/usage/usage_model.h"
#include "support/app/app_test_support.h"

namespace {

using apptest::parse;

// Both formatters agree below a gigabyte. From a gigabyte on, the card shows two decimals, so
// 1610612736 bytes, 1.5 times 1073741824, reads 1.50 GB.
TEST(Bytes, one_decimal_on_pages_two_for_gigabytes_on_session_cards) {
    struct Case {
        qint64 n;
        const char* page;
        const char* card;
    };
    for (const Case& c : {Case{1023, "1023 B", "1023 B"}, Case{1024, "1.0 KB", "1.0 KB"},
                          Case{1048575, "1024.0 KB", "1024.0 KB"}, Case{1280, "1.3 KB", "1.3 KB"},
                          Case{1073741824, "1.0 GB", "1.00 GB"}, Case{1610612736, "1.5 GB", "1.50 GB"},
                          Case{-5, "-5 B", "-5 B"}, Case{0, "0 B", "0 B"}}) {
        EXPECT_EQ(formatBytes(c.n).toStdString(), c.page) << c.n;
        EXPECT_EQ(formatBytesFine(c.n).toStdString(), c.card) << c.n;
    }
}

TEST(Usage, totals_truncate_reals_and_count_missing_as_zero) {
    // Each real is truncated before the sum, 1 + 2 = 3, where truncating the sum 4.8 would give 4.
    EXPECT_EQ(_totalBytes(parse(R"({"bytes_in":1.9,"bytes_out":2.9})")), 3);
    EXPECT_EQ(_totalBytes(parse(R"({"bytes_in":100})")), 100);
    // A quoted number and a null both count as zero.
    EXPECT_EQ(_totalBytes(parse(R"({"bytes_in":"7","bytes_out":null})")), 0);
    EXPECT_EQ(sessionCountText(parse("{}")), "0");
    EXPECT_EQ(sessionCountText(parse(R"({"session_count":4})")), "4");
    // A missing count shows 0, and a non-numeric value is shown as given.
    EXPECT_EQ(sessionCountText(parse(R"({"session_count":"many"})")), "many");
}

}  // namespace
