// The onboarding pages, their button and skip.
#include "features/onboarding/onboarding_model.h"

#include <gtest/gtest.h>

namespace {

// advance moves one page on and setCurrentIndex jumps directly. The button reads "Get Started"
// only on the last of the three pages, and an index past the end is clamped to 2.
TEST(Onboarding, pages_button_and_skip) {
    OnboardingModel m(nullptr, nullptr);
    ASSERT_EQ(m.pages().size(), 3);
    EXPECT_EQ(m.buttonText(), "Continue");
    EXPECT_FALSE(m.lastPage());
    m.advance();
    EXPECT_EQ(m.currentIndex(), 1);
    EXPECT_EQ(m.accent(), QColor::fromRgba(0xFF3DD68C));
    m.setCurrentIndex(2);  // a swipe by hand
    EXPECT_TRUE(m.lastPage());
    EXPECT_EQ(m.buttonText(), "Get Started");
    m.setCurrentIndex(7);
    EXPECT_EQ(m.currentIndex(), 2);
}

// A red accent gets white text and a green accent gets black text.
TEST(Onboarding, button_text_contrasts_with_the_accent) {
    EXPECT_EQ(contrastingTextColor(QColor::fromRgba(0xFFE11D2A)), QColor(Qt::white));
    EXPECT_EQ(contrastingTextColor(QColor::fromRgba(0xFF3DD68C)), QColor(Qt::black));
}

}  // namespace
