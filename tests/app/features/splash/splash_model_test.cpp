// Where the splash screen goes next.
#include "features/splash/splash_model.h"

#include <gtest/gtest.h>

namespace {

TEST(SplashTarget, follows_the_onboarding_flag_and_the_session) {
    // The onboarding flag decides first: while it is false, the target is the onboarding page
    // whatever the session says.
    EXPECT_EQ(splashTarget(false, false), "/onboarding");
    EXPECT_EQ(splashTarget(false, true), "/onboarding");
    EXPECT_EQ(splashTarget(true, false), "/login");
    EXPECT_EQ(splashTarget(true, true), "/home");
}

}  // namespace
