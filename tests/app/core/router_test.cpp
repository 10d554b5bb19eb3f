/*
 * Checks the router and small core helpers without a window. A Router is built around a callable
 * that reports sign-in state; go() and push() apply the sign-in rule to the target, and refresh()
 * reapplies it to the current location after that state changes. Tests cover the redirect table,
 * the shape of the route table, the page stack over the shell, tab switching, and the fallback
 * screen. Preferences flags are checked across a reopen of the same file, the icon font is loaded
 * from resources, and the tray menu's items are checked for each tunnel state.
 */
#include "core/router.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFontDatabase>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "core/icon_font.h"
#include "core/preferences.h"
#include "core/tray_menu.h"

namespace {

// One row of the redirect table: the sign-in state, the path handed to go(), and where the router
// must end up.
struct RedirectCase {
    bool signedIn;
    const char* target;
    const char* lands;
};

class RedirectRule : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(RedirectRule, lands_where_the_sign_in_rule_says) {
    const RedirectCase c = GetParam();
    bool signedIn = c.signedIn;
    // The predicate captures signedIn by reference, so a test can flip the variable and call
    // refresh() to make the router see the change.
    Router router([&] { return signedIn; });
    ASSERT_TRUE(router.go(QString::fromLatin1(c.target)));
    EXPECT_EQ(router.location(), QString::fromLatin1(c.lands));
}

// Signed out, only /, /onboarding and /login are reachable and every other route lands on /login;
// signed in, /login moves to /home and the other targets stay where asked.
INSTANTIATE_TEST_SUITE_P(
    Table, RedirectRule,
    ::testing::Values(RedirectCase{false, "/", "/"}, RedirectCase{false, "/onboarding", "/onboarding"},
                      RedirectCase{false, "/login", "/login"}, RedirectCase{false, "/consent", "/login"},
                      RedirectCase{false, "/settings", "/login"}, RedirectCase{false, "/home", "/login"},
                      RedirectCase{false, "/help/feedback", "/login"},
                      RedirectCase{false, "/settings/delete-account", "/login"},
                      RedirectCase{false, "/maintenance", "/login"}, RedirectCase{true, "/login", "/home"},
                      RedirectCase{true, "/", "/"}, RedirectCase{true, "/onboarding", "/onboarding"},
                      RedirectCase{true, "/consent", "/consent"}, RedirectCase{true, "/servers", "/servers"},
                      RedirectCase{true, "/help/feedback", "/help/feedback"}));

TEST(Router, has_fourteen_screens_with_the_shells_four_tabs) {
    int tabs = 0;
    // Only tab entries carry a branch of 0 or more; secondary pages carry -1.
    for (const RouteEntry& e : routeTable()) tabs += e.branch >= 0 ? 1 : 0;
    EXPECT_EQ(tabs, 4);
    // The shell's four tabs count as a single screen, so the table must hold 17 entries: 17 - 4 +
    // 1 = 14.
    EXPECT_EQ(routeTable().size() - tabs + 1, 14);  // the shell counts as one entry
    EXPECT_EQ(findRoute(QStringLiteral("/help/feedback"))->branch, -1);
    EXPECT_EQ(findRoute(QStringLiteral("/profile"))->branch, 3);
}

TEST(Router, sign_out_anywhere_lands_on_login_without_any_screen_asking) {
    bool signedIn = true;
    Router router([&] { return signedIn; });
    router.go(QStringLiteral("/home"));
    router.push(QStringLiteral("/settings"));
    // The spy is attached only after navigation, so it counts just the change caused by signing
    // out.
    QSignalSpy changed(&router, &Router::locationChanged);
    signedIn = false;
    router.refresh();
    EXPECT_EQ(router.location(), QStringLiteral("/login"));
    // A single locationChanged shows the jump to /login happens in one step, and canPop false
    // shows the pushed /settings page was dropped.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_FALSE(router.canPop());
}

TEST(Router, sign_in_on_login_lands_on_home) {
    bool signedIn = false;
    Router router([&] { return signedIn; });
    router.go(QStringLiteral("/login"));
    signedIn = true;
    router.refresh();
    EXPECT_EQ(router.location(), QStringLiteral("/home"));
    EXPECT_TRUE(router.inShell());
    // Branch 0 is the home tab.
    EXPECT_EQ(router.currentBranch(), 0);
}

TEST(Router, unknown_path_is_refused_and_the_location_stays) {
    Router router([] { return true; });
    EXPECT_FALSE(router.go(QStringLiteral("/nowhere")));
    // A refused go() leaves the starting location, "/".
    EXPECT_EQ(router.location(), QStringLiteral("/"));
}

TEST(Router, secondary_pages_stack_over_the_shell_and_close_back) {
    Router router([] { return true; });
    router.go(QStringLiteral("/profile"));
    router.push(QStringLiteral("/help"));
    router.push(QStringLiteral("/help/feedback"));
    // The stack lists the shell's location first, then each pushed page; inShell holds only when
    // the shell is the sole entry.
    EXPECT_EQ(router.pageStack(), (QStringList{"/profile", "/help", "/help/feedback"}));
    EXPECT_FALSE(router.inShell());
    router.pop();
    router.pop();
    EXPECT_EQ(router.location(), QStringLiteral("/profile"));
    EXPECT_TRUE(router.inShell());
    router.pop();  // nothing under the shell: stays
    EXPECT_EQ(router.location(), QStringLiteral("/profile"));
}

TEST(Router, switching_tabs_keeps_each_tab_and_reselecting_returns_to_its_first_page) {
    Router router([] { return true; });
    router.go(QStringLiteral("/servers"));
    router.goBranch(2);
    EXPECT_EQ(router.location(), QStringLiteral("/usage"));
    // Each tab keeps its own location, so tab 1 still shows /servers after the switch to tab 2.
    EXPECT_EQ(router.branchLocations(), (QStringList{"/home", "/servers", "/usage", "/profile"}));
    router.goBranch(2);
    EXPECT_EQ(router.location(), QStringLiteral("/usage"));
    // An index past the four tabs is ignored and the current tab stays.
    router.goBranch(7);  // no such tab
    EXPECT_EQ(router.currentBranch(), 2);
}

TEST(Router, screen_without_its_own_page_gets_the_stand_in) {
    Router router([] { return true; });
    // A screen name with no page of its own resolves to the pending screen.
    EXPECT_EQ(router.screenUrl(QStringLiteral("NoSuchScreen")).toString(),
              QStringLiteral("qrc:/Larkspire/qml/PendingScreen.qml"));
}

TEST(FirstRunFlags, start_false_and_stay_true_once_written) {
    QTemporaryDir dir;
    const QString file = dir.filePath("prefs.ini");
    {
        Preferences p(file);
        EXPECT_FALSE(p.onboardingDone());
        EXPECT_FALSE(p.termsAccepted());
        p.finishOnboarding();
        p.sync();
    }
    Preferences again(file);
    EXPECT_TRUE(again.onboardingDone());
    // Finishing onboarding must not set the terms flag; the two are stored under separate keys.
    EXPECT_FALSE(again.termsAccepted());
    again.acceptTerms();
    EXPECT_TRUE(again.termsAccepted());
    EXPECT_TRUE(again.contains(prefkeys::termsAccepted));
}

TEST(IconFont, comes_from_the_apps_own_resources) {
    EXPECT_TRUE(QFile::exists(QStringLiteral(":/fonts/MaterialIcons-Regular.ttf")));
    ASSERT_TRUE(loadIconFont());
    EXPECT_TRUE(QFontDatabase::families().contains(QStringLiteral("Material Icons")));
}

struct TrayCase {
    TunnelState state;
    // Separators are written as "-" labels and empty keys, matching how the test below flattens
    // the menu.
    QStringList labels;  // "-" for a separator
    QStringList keys;    // "" for a separator
};

class TrayMenu : public ::testing::TestWithParam<TrayCase> {};

TEST_P(TrayMenu, items_follow_the_connection) {
    QStringList labels, keys;
    for (const TrayMenuItem& item : trayMenuItems(GetParam().state)) {
        labels << (item.separator ? QStringLiteral("-") : item.label);
        keys << item.key;
    }
    EXPECT_EQ(labels, GetParam().labels);
    EXPECT_EQ(keys, GetParam().keys);
}

// Shared expectations for the disconnected state.
const QStringList kConnectOnly = {"Show Larkspire", "-", "Connect VPN", "-", "Quit"};
const QStringList kConnectKeys = {"show", "", "connect", "", "quit"};

// A failed connect, a lost tunnel or an unfinished disconnect may leave a tunnel up: after a
// failure the tray offers both, so the tunnel can always be taken down from there.
INSTANTIATE_TEST_SUITE_P(
    States, TrayMenu,
    ::testing::Values(TrayCase{TunnelState::disconnected, kConnectOnly, kConnectKeys},
                      TrayCase{TunnelState::connected,
                               {"Show Larkspire", "-", "Disconnect VPN", "-", "Quit"},
                               {"show", "", "disconnect", "", "quit"}},
                      TrayCase{TunnelState::error,
                               {"Show Larkspire", "-", "Connect VPN", "Disconnect VPN", "-", "Quit"},
                               {"show", "", "connect", "disconnect", "", "quit"}}),
    [](const ::testing::TestParamInfo<TrayCase>& i) { return tunnelStateName(i.param.state).toStdString(); });

}  // namespace
