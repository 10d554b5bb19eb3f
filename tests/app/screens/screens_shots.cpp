// Screenshots of every screen in its main states, in the real window on an X display, written to
// the folder given as the first argument (or LK_SCREENSHOT_DIR). Never compared with anything:
// they are for people to look at.
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>
#include <cstdio>
#include <memory>

#include "features/home/home_model.h"
#include "features/login/login_model.h"
#include "features/onboarding/onboarding_model.h"
#include "features/servers/server_model.h"
#include "support/app/app_test_support.h"
#include "support/screens/screen_harness.h"
#include "support/screens/servers.h"
#include "support/screens/shots.h"
#include "support/screens/vpn_rig.h"
#include "support/vpn/vpn_test_support.h"

// Registers the app's statically linked QML plugin so the `Larkspire` module and its
// `qrc:/Larkspire/...` files resolve in both the bare splash view and the harness window.
Q_IMPORT_QML_PLUGIN(LarkspirePlugin)

namespace {

using screentest::ScreenHarness;
using screentest::Shots;

// Builds its own QQuickView rather than a ScreenHarness, so none of the app's routing or models
// run around the splash.
void splash(Shots& shots) {
    // On its own, without a router, the splash screen stays where it is.
    QQuickView view;
    // `qrc:/` has to be an import path before setSource, or the screen's `Larkspire` imports would
    // not resolve.
    view.engine()->addImportPath(QStringLiteral("qrc:/"));
    view.setColor(QColor::fromRgba(0xFF0F0F10));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(400, 680);
    view.setSource(QUrl(QStringLiteral("qrc:/Larkspire/qml/screens/SplashScreen.qml")));
    view.show();
    // If the window never gets exposed, no splash shot is taken and the run goes on to the next
    // section.
    if (!QTest::qWaitForWindowExposed(&view)) return;
    shots.take(&view, QStringLiteral("splash"));
}

void firstScreens(Shots& shots, const apptest::DevBackend& dev) {
    // Without a dev backend the harness still starts, so the onboarding and e-mail screens are
    // captured; the function returns before the steps that need the backend's code outbox.
    ScreenHarness h(dev.started() ? dev.url() : QUrl(QStringLiteral("http://127.0.0.1:9")));
    if (!h.start()) return;
    h.waitLocation(QStringLiteral("/onboarding"));
    auto* onboarding = h.waitModel<OnboardingModel>();
    // Three pages, indices 0 to 2; the loop is skipped entirely if no OnboardingModel turned up.
    for (int page = 0; onboarding && page < 3; ++page) {
        onboarding->setCurrentIndex(page);
        h.waitItem(QStringLiteral("mainButton"));
        // Whether or not movementEnded arrives within the wait, the shot is taken once the wait
        // returns.
        QSignalSpy settle(h.item(QStringLiteral("pageView")), SIGNAL(movementEnded()));
        settle.wait(600);  // the slide runs 280 ms; a frame after it is what a user sees
        shots.take(h.window(), QStringLiteral("onboarding-%1").arg(page));
    }
    // Marking onboarding done before going to /login lets the router accept the login route.
    h.prefs().finishOnboarding();
    h.router().go(QStringLiteral("/login"));
    auto* login = h.waitModel<LoginModel>();
    if (!login) return;
    h.waitItem(QStringLiteral("emailField"));
    shots.take(h.window(), QStringLiteral("login-email"));
    h.type(QStringLiteral("ana+tag@example"));
    h.pressEnter();
    // The shot is taken straight after Enter, with no wait for a model signal.
    shots.take(h.window(), QStringLiteral("login-email-invalid"));
    if (!dev.started()) return;
    // Clearing the field's `text` directly keeps the valid address from being appended to the
    // invalid one typed before.
    h.item(QStringLiteral("emailField"))->setProperty("text", QString());
    h.type(QStringLiteral("ana@example.com"));
    QSignalSpy step(login, &LoginModel::stepChanged);
    h.pressEnter();
    // The wait's result is ignored: on a timeout the `login-code` shot still shows whatever step
    // is current.
    step.wait(10000);
    shots.take(h.window(), QStringLiteral("login-code"));
    h.type(QStringLiteral("000001"));
    QSignalSpy busy(login, &LoginModel::busyChanged);
    h.pressEnter();
    // busyChanged fires both on entering and on leaving the busy state, so the loop spins until
    // busy() is false or 10 s pass with no change.
    while (login->busy() && busy.wait(10000)) {
    }
    shots.take(h.window(), QStringLiteral("login-code-wrong"));
    // Six backspaces erase the six digits of `000001` typed above.
    for (int i = 0; i < 6; ++i) QTest::keyClick(h.window(), Qt::Key_Backspace);
    // Types the code the dev backend last issued for this address, which takes the user past
    // login.
    h.type(*dev.latestCode(QStringLiteral("ana@example.com")));
    h.pressEnter();
    h.waitLocation(QStringLiteral("/consent"));
    h.waitItem(QStringLiteral("agreeButton"));
    shots.take(h.window(), QStringLiteral("consent"));
    h.click(h.item(QStringLiteral("agreeButton")));
    h.waitLocation(QStringLiteral("/home"));
    // Branch 3 is the profile tab, whose `signOutButton` is awaited below.
    h.router().goBranch(3);
    h.waitItem(QStringLiteral("signOutButton"));
    shots.take(h.window(), QStringLiteral("profile"));
    // Pushed on top of the current branch rather than chosen as a tab.
    h.router().push(QStringLiteral("/maintenance"));
    h.waitLocation(QStringLiteral("/maintenance"));
    shots.take(h.window(), QStringLiteral("maintenance"));
}

// A returning user signed in as `email` on the home tab, once its start-up sequence has run.
bool openHomeSignedIn(ScreenHarness& h, std::unique_ptr<screentest::VpnRig>& rig,
                      const apptest::DevBackend& dev, const QString& email) {
    // Signing in through the dev backend before start(), with onboarding and terms marked done,
    // makes the app open straight on /home as a returning user.
    if (!dev.signIn(h.backend(), email)) return false;
    h.prefs().finishOnboarding();
    h.prefs().acceptTerms();
    // The rig is handed out through `rig` so that it lives as long as the caller's harness; it is
    // built before start().
    rig = std::make_unique<screentest::VpnRig>(&h.backend(), &h.prefs());
    if (!h.start() || !h.waitLocation(QStringLiteral("/home"))) return false;
    auto* home = h.waitModel<HomeModel>();
    if (!home) return false;
    QSignalSpy done(home, &HomeModel::sequenceFinished);
    // The wait's result is ignored, so a sequence that takes longer than 20 s still yields shots.
    done.wait(20000);
    return true;
}

void signedInScreens(Shots& shots, const apptest::DevBackend& dev) {
    const QByteArray down = R"({"phase":"disconnected","connected":false})";
    // The connect reply reports 1536 received bytes; only the later stats reply's 5347737 gets
    // past the 5000000 threshold below.
    const QByteArray up = R"({"phase":"healthy","connected":true,"stats":{"rx_bytes":1536,"tx_bytes":1023}})";
    vpntest::FakeBridge bridge;
    // Each line scripts one bridge command with its reply, in the order the app is expected to
    // send them: status, public_key, connect, status, stats.
    bridge.script(
        "status ok " + down +
        "\npublic_key ok {\"public_key\":\"mGl1Iq0QqvG8JpQ2nX6bZrbnHx0bU3yQ8D1yGJr0C2s=\"}\nconnect ok " +
        up + "\nstatus ok " + up + "\nstats ok {\"rx_bytes\":5347737,\"tx_bytes\":1023}\n");
    // The server list is set before the harness starts, so home already has servers at its first
    // fetch.
    screentest::setServers(dev, screentest::sampleServerList());
    ScreenHarness h(dev.url());
    std::unique_ptr<screentest::VpnRig> rig;
    if (!openHomeSignedIn(h, rig, dev, QStringLiteral("home@example.com"))) return;
    shots.take(h.window(), QStringLiteral("home-disconnected"));
    QSignalSpy changed(&rig->controller(), &VpnController::changed);
    h.click(h.item(QStringLiteral("mainButton")));
    // Both loops also end when no change arrives within their timeout, and the shot is then taken
    // in whatever state was reached.
    while (rig->controller().state() != TunnelState::connected && changed.wait(15000)) {
    }
    while (rig->controller().rxBytes() < 5000000 && changed.wait(5000)) {
    }
    shots.take(h.window(), QStringLiteral("home-connected"));

    // The tray menu opened while connected, over the whole display (it is a window of its own).
    // (The program hands the controller's state to the tray; the harness leaves that to the shot.)
    h.app().setTunnelState(rig->controller().state());
    // With no tray menu, this shot is skipped.
    if (QMenu* menu = h.app().trayMenu()) {
        // Placed 16 px right and 40 px down from the window's top-right corner, so the menu lies
        // beside the window rather than over it.
        menu->popup(h.window()->geometry().topRight() + QPoint(16, 40));
        if (QTest::qWaitForWindowExposed(menu->windowHandle())) shots.takeScreen(QStringLiteral("tray-menu-connected"));
        menu->hide();
    }

    // A city picked while connected: home names the tunnel's server and the next connect's city.
    rig->controller().selectServerById(rig->controller().selected()->id == QLatin1String("de-ber")
                                           ? QStringLiteral("jp-tyo")
                                           : QStringLiteral("de-ber"));
    // The server chosen just above is whichever of de-ber and jp-tyo is not the current one, so it
    // always differs from the tunnel's server and `nextConnectLine` has something to show.
    h.waitItem(QStringLiteral("nextConnectLine"));
    shots.take(h.window(), QStringLiteral("home-connected-next-city"));

    h.router().push(QStringLiteral("/settings"));
    h.waitItem(QStringLiteral("killSwitchRow"));
    shots.take(h.window(), QStringLiteral("settings-connected"));

    // Signed out with the tunnel up: the sign-in screen says so and offers Disconnect.
    h.backend().signOut();
    h.waitLocation(QStringLiteral("/login"));
    h.waitItem(QStringLiteral("heldTunnelNotice"));
    shots.take(h.window(), QStringLiteral("signed-out-tunnel-up"));
}

void serverScreens(Shots& shots, const apptest::DevBackend& dev) {
    vpntest::FakeBridge bridge;
    bridge.script(
        "status ok {\"phase\":\"disconnected\",\"connected\":false}\n"
        "public_key ok {\"public_key\":\"mGl1Iq0QqvG8JpQ2nX6bZrbnHx0bU3yQ8D1yGJr0C2s=\"}\n");
    // An empty list is set first so the tab's empty state can be captured; if the backend refuses
    // it, the whole section is skipped.
    if (!screentest::setServers(dev, {})) return;
    ScreenHarness h(dev.url());
    std::unique_ptr<screentest::VpnRig> rig;
    if (!openHomeSignedIn(h, rig, dev, QStringLiteral("servers@example.com"))) return;
    // Branch 1 is the server tab.
    h.router().goBranch(1);
    auto* servers = h.waitModel<ServerModel>();
    if (!servers) return;
    h.waitItem(QStringLiteral("noServersText"));
    shots.take(h.window(), QStringLiteral("servers-empty"));

    screentest::setServers(dev, screentest::sampleServerList());
    QSignalSpy refreshed(servers, &ServerModel::refreshFinished);
    servers->refresh();
    // After the list is swapped, a refresh has to run before the tab shows it; the wait's result
    // is ignored.
    refreshed.wait(15000);
    h.waitItem(QStringLiteral("velomaxCard"));
    shots.take(h.window(), QStringLiteral("servers-velomax"));
    // Favouriting jp-tyo here is what makes the later toggle under the favourites filter leave
    // that filter empty.
    servers->toggleFavorite(QStringLiteral("jp-tyo"));
    servers->toggleGroup(QStringLiteral("DE"));
    h.waitItem(QStringLiteral("cityRow_de-ber"));
    shots.take(h.window(), QStringLiteral("servers-open-group"));
    // Choosing a city returns to /home, and the next shot shows the city there.
    h.click(h.item(QStringLiteral("cityRow_de-fra")));
    h.waitLocation(QStringLiteral("/home"));
    shots.take(h.window(), QStringLiteral("home-city-chosen"));
    h.router().goBranch(1);
    h.waitItem(QStringLiteral("cityRow_de-fra"));
    shots.take(h.window(), QStringLiteral("servers-city-chosen"));
    servers->setFilterName(QStringLiteral("gaming"));
    shots.take(h.window(), QStringLiteral("servers-gaming"));
    servers->setFilterName(QStringLiteral("favourites"));
    // Toggling jp-tyo again un-favourites it while the favourites filter is on, which leaves no
    // match.
    servers->toggleFavorite(QStringLiteral("jp-tyo"));
    h.waitItem(QStringLiteral("noMatchText"));
    shots.take(h.window(), QStringLiteral("servers-no-favourites"));
    // The search runs under "All", so only the query narrows the list.
    servers->setFilterName(QStringLiteral("all"));
    h.click(h.item(QStringLiteral("searchInput")));
    h.type(QStringLiteral("united"));
    shots.take(h.window(), QStringLiteral("servers-search"));
}

}  // namespace

int main(int argc, char** argv) {
    // Called before the QApplication is built.
    Shots::drawInSoftware();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("LarkspireScreenshots"));
    // The splash view and each harness window close as their sections end; this stops the app from
    // treating that as a reason to quit before later sections run.
    QApplication::setQuitOnLastWindowClosed(false);
    // The folder comes first from argv[1], then from LK_SCREENSHOT_DIR, then from
    // `<cwd>/screenshots`; for example, with neither set and cwd `/tmp`, it is `/tmp/screenshots`.
    QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : qEnvironmentVariable("LK_SCREENSHOT_DIR");
    if (dir.isEmpty()) dir = QDir::currentPath() + QStringLiteral("/screenshots");
    Shots shots(dir);
    apptest::DevBackend dev;
    // Without the backend the splash and the first screens are still captured, and the two
    // signed-in sections below are skipped.
    if (!dev.started())
        std::fprintf(stderr, "no dev backend (%s): signed-in screens left out\n",
                     qPrintable(dev.startError()));
    splash(shots);
    firstScreens(shots, dev);
    if (dev.started()) signedInScreens(shots, dev);
    if (dev.started()) serverScreens(shots, dev);
    std::fprintf(stderr, "screenshots in %s\n", qPrintable(dir));
    // Exits with 1 when any shot failed, so a caller can tell an incomplete set from a complete
    // one.
    return shots.failures == 0 ? 0 : 1;
}
