/*
 * Checks Win32-to-HRESULT conversion, the text form of system errors, and errno-to-Win32 mapping.
 */
#include "base/win_error.h"

#include <gtest/gtest.h>

#include <cerrno>

TEST(WinError, broken_pipe_renders_text_and_hresult) {
    // 109 is 0x6D, so the HRESULT is 0x80070000 ORed with it.
    EXPECT_EQ(platform::hresult_from_win32(109), 0x8007006Du);
    EXPECT_EQ(platform::system_text_form(109), "The pipe has been ended. (0x8007006D)");
}

TEST(WinError, unknown_number_renders_hresult_alone) {
    // 60000 is 0xEA60; with no system text, only the HRESULT is rendered.
    EXPECT_EQ(platform::system_text_form(60000), "0x8007EA60");
}

TEST(WinError, negative_values_pass_through_as_hresult) {
    EXPECT_EQ(platform::hresult_from_win32(0x8009000Bu), 0x8009000Bu);
}

TEST(WinError, errno_maps_to_the_numbers_callers_test) {
    EXPECT_EQ(platform::win32_from_errno(EPIPE), 109u);
    EXPECT_EQ(platform::win32_from_errno(ENOENT), 2u);
    EXPECT_EQ(platform::win32_from_errno(EACCES), 5u);
}
