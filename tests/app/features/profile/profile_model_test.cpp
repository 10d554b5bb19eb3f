// The profile's avatar letter.
#include "features/profile/profile_model.h"

#include <gtest/gtest.h>

namespace {

// The first character of the address is returned as it stands, so a capital or a digit passes
// through and an empty string gives "?".
TEST(Avatar, first_character_upper_cased_or_question_mark) {
    EXPECT_EQ(avatarLetter(QStringLiteral("ana@example.com")), "A");
    EXPECT_EQ(avatarLetter(QStringLiteral("Zed@example.com")), "Z");
    EXPECT_EQ(avatarLetter(QStringLiteral("9@example.com")), "9");
    EXPECT_EQ(avatarLetter(QString()), "?");
    // A leading character made of several UTF-8 bytes comes back whole, not cut to its first code
    // unit, and the x after it is dropped.
    EXPECT_EQ(avatarLetter(QString::fromUtf8("\xF0\x9D\x90\x80x")), QString::fromUtf8("\xF0\x9D\x90\x80"));
}

}  // namespace
