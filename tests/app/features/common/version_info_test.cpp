// The version line.
#include "features/common/version_info.h"

#include <gtest/gtest.h>

namespace {

// With both parts given, the line is the app name, a space, the version, a plus sign and the
// build. With both empty only the name remains, with no trailing space.
TEST(VersionLine, version_plus_build_or_the_name_alone) {
    EXPECT_EQ(versionLine(QStringLiteral("1.2.3"), QStringLiteral("45")), "Larkspire 1.2.3+45");
    EXPECT_EQ(versionLine(QString(), QString()), "Larkspire");
    EXPECT_TRUE(appVersionLine().startsWith(QStringLiteral("Larkspire ")));
}

}  // namespace
