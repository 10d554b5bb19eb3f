// A web address handed to the desktop's opener through the launcher: when the opener cannot be
// started, the legal pages say so instead of taking the address as opened.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QSignalSpy>
#include <cstdlib>
#include <memory>

#include "core/program_starter.h"
#include "features/info/legal_pages.h"
#include "launcher/launcher.h"

namespace {

char noOpenerDir[] = "/tmp/lk-no-opener-XXXXXX";

// The launcher forks while the program is still one thread (before main), with a PATH that holds
// no xdg-open: an empty folder of its own.
const std::unique_ptr<launcher::Launcher> launcherWithoutOpener = [] {
    if (!mkdtemp(noOpenerDir)) return std::unique_ptr<launcher::Launcher>();
    std::atexit([] { rmdir(noOpenerDir); });
    setenv("PATH", noOpenerDir, 1);
    return launcher::Launcher::start();
}();

TEST(UrlOpener, a_missing_opener_shows_the_legal_page_failure) {
    ASSERT_NE(launcherWithoutOpener, nullptr);
    ProgramStarter starter(launcherWithoutOpener.get());
    EXPECT_FALSE(ProgramStarter::openWebAddress(privacyPolicyUri()));
    LegalPages pages;
    QSignalSpy failed(&pages, &LegalPages::failed);
    EXPECT_FALSE(pages.openPrivacyPolicy());
    EXPECT_FALSE(pages.openTermsOfService());
    ASSERT_EQ(failed.size(), 2);
    EXPECT_EQ(failed.at(0).at(0).toString(), "Could not open legal page.");
}

}  // namespace
