// Which addresses count as the official legal pages, and that only those reach the browser.
#include "features/info/legal_pages.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QSignalSpy>

#include "core/env.h"
#include "support/screens/fake_browser.h"

namespace {

using screentest::FakeBrowser;

// Stands in for the system's browser: records every address handed to it.
TEST(LegalUri, only_the_two_pages_on_the_site_host) {
    // Every address in the table is built from the configured site host, so the table holds for
    // whatever host env::siteHost returns. Each rejected row changes exactly one part of an
    // official address: the scheme, the host, a suffix on the host, an explicit port, user info, a
    // trailing slash, an empty query, an empty fragment, a real query, the case of the path or the
    // path itself, and there is a file URL and an empty one.
    const QString host = env::siteHost();
    const struct {
        QString uri;
        bool official;
    } cases[] = {
        {"https://" + host + "/privacy", true},
        {"https://" + host + "/terms", true},
        {"http://" + host + "/privacy", false},
        {"https://evil.example/privacy", false},
        {"https://" + host + ".evil.example/privacy", false},
        {"https://" + host + ":443/privacy", false},
        {"https://user@" + host + "/privacy", false},
        {"https://" + host + "/privacy/", false},
        {"https://" + host + "/privacy?", false},
        {"https://" + host + "/privacy#", false},
        {"https://" + host + "/privacy?x=1", false},
        {"https://" + host + "/Privacy", false},
        {"https://" + host + "/", false},
        {"file:///privacy", false},
        {"", false},
    };
    // The URI is streamed into the failure message so that a failing row names itself.
    for (const auto& c : cases) EXPECT_EQ(isOfficialLegalUri(QUrl(c.uri)), c.official) << c.uri.toStdString();
    // The two getters must pass the same check, or the openers below would refuse their own pages.
    EXPECT_TRUE(isOfficialLegalUri(privacyPolicyUri()));
    EXPECT_TRUE(isOfficialLegalUri(termsOfServiceUri()));
}

TEST(LegalUri, another_address_fails_and_opens_nothing) {
    FakeBrowser browser;
    // The FakeBrowser exists before the call, so any address handed out during it would show up in
    // browser.opened.
    const auto r = openExternalLegalUri(QUrl(QStringLiteral("https://evil.example/privacy")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Invalid legal URL.");
    // The error carries both a message and the name of the rejected argument, and both are
    // checked.
    EXPECT_EQ(r.error().argumentName, "uri");
    EXPECT_TRUE(browser.opened.isEmpty());
}

TEST(LegalPagesOpeners, open_the_official_pages_or_report_the_failure) {
    FakeBrowser browser;
    LegalPages pages;
    // The spy is attached before any call so that it catches every emission of failed.
    QSignalSpy failed(&pages, &LegalPages::failed);
    EXPECT_TRUE(pages.openPrivacyPolicy());
    EXPECT_TRUE(pages.openTermsOfService());
    // Order matters: privacy first, then terms, exactly as the two calls were made.
    EXPECT_EQ(browser.opened, (QList<QUrl>{privacyPolicyUri(), termsOfServiceUri()}));
    // A foreign address makes openLegalPage return false and emit failed once with a generic text,
    // while browser.opened keeps its two entries.
    EXPECT_FALSE(pages.openLegalPage(QUrl(QStringLiteral("https://evil.example/terms"))));
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed.at(0).at(0).toString(), "Could not open legal page.");
    EXPECT_EQ(browser.opened.size(), 2);
}

}  // namespace
