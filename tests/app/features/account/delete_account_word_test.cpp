// The word that confirms deleting the account.
#include <gtest/gtest.h>

#include "features/account/delete_account.h"

namespace {

TEST(DeleteAccount, only_the_upper_case_word_trimmed) {
    EXPECT_TRUE(isDeleteConfirmationValid("  DELETE "));
    EXPECT_FALSE(isDeleteConfirmationValid("delete"));
    EXPECT_FALSE(isDeleteConfirmationValid("Delete"));
    EXPECT_FALSE(isDeleteConfirmationValid(""));
}

}  // namespace
