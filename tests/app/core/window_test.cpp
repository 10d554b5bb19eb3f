// The real window and tray icon on an X display with a tray host (run by run-with-display.sh).
#include <gtest/gtest.h>

#include <QDir>
#include <QMenu>
#include <QQuickItem>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>

#include "core/qml_instance.h"
#include "core/router.h"
#include "core/tray_aware_app.h"
#include "shared/backend/backend_client.h"

namespace {

// Flattens a menu to its action texts with "-" for separators, the same convention as the tray
// menu unit test.
QStringList menuLabels(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions()) out.append(a->isSeparator() ? QStringLiteral("-") : a->text());
    return out;
}

class WindowTest : public ::testing::Test {
protected:
    // The backend and router are registered as the QML instances before the app starts, so the
    // window's QML can resolve them when it loads; TearDown destroys the app first and only then
    // clears the registrations.
    void SetUp() override {
        BackendClient::Config cfg;
        cfg.baseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
        cfg.publishableKey = QStringLiteral("pk");
        backend = std::make_unique<BackendClient>(cfg);
        // The router reads the fixture's signedIn member, which starts false, so a test can sign
        // in by setting it and calling refresh().
        router = std::make_unique<Router>([this] { return signedIn; });
        QmlInstance<BackendClient>::set(backend.get());
        QmlInstance<Router>::set(router.get());
        app = std::make_unique<TrayAwareApp>();
        ASSERT_TRUE(app->start());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app->window()));
    }
    void TearDown() override {
        app.reset();
        QmlInstance<Router>::set(nullptr);
        QmlInstance<BackendClient>::set(nullptr);
    }

    bool signedIn = false;
    std::unique_ptr<BackendClient> backend;
    std::unique_ptr<Router> router;
    std::unique_ptr<TrayAwareApp> app;
};

TEST_F(WindowTest, opens_at_its_fixed_size_with_the_tray_icon_present) {
    QQuickWindow* w = app->window();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->size(), QSize(400, 680));
    // Equal minimum and maximum sizes make the window unresizable.
    EXPECT_EQ(w->minimumSize(), w->maximumSize());
    EXPECT_EQ(w->title(), QStringLiteral("Larkspire"));
    EXPECT_EQ(w->color(), QColor::fromRgba(0xFF0F0F10));
    // The tray host registers itself asynchronously.
    QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
    EXPECT_TRUE(app->trayIcon()->isVisible());
    EXPECT_EQ(app->trayIcon()->toolTip(), QStringLiteral("Larkspire"));
    EXPECT_FALSE(app->trayIcon()->icon().isNull());
    EXPECT_EQ(menuLabels(app->trayMenu()), (QStringList{"Show Larkspire", "-", "Connect VPN", "-", "Quit"}));

    // The first page, kept as an artefact of the run (never compared).
    QTRY_VERIFY(app->window()->contentItem()->childItems().size() > 0);
    const QImage shot = w->grabWindow();
    // The grab is in device pixels, so dividing by the pixel ratio gives the logical 400 by 680.
    EXPECT_EQ(shot.size() / shot.devicePixelRatio(), QSize(400, 680));
    QDir().mkpath(QStringLiteral(LK_TEST_ARTIFACT_DIR));
    EXPECT_TRUE(shot.save(QStringLiteral(LK_TEST_ARTIFACT_DIR "/first-page.png")));
}

TEST_F(WindowTest, closing_hides_the_window_and_the_tray_brings_it_back) {
    // With a tray host only: without one a close ends the app.
    QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
    // The state is set before closing, so the hidden window's tray menu already reads Disconnect
    // VPN.
    app->setTunnelState(TunnelState::connected);
    app->window()->close();
    EXPECT_FALSE(app->window()->isVisible());
    EXPECT_EQ(menuLabels(app->trayMenu()).at(2), QStringLiteral("Disconnect VPN"));
    app->onTrayMenuItemClick(QStringLiteral("show"));
    EXPECT_TRUE(QTest::qWaitForWindowExposed(app->window()));
    app->window()->close();
    // A left-click activation shows the window, and a context activation must not hide it again.
    emit app->trayIcon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(app->window()->isVisible());
    emit app->trayIcon()->activated(QSystemTrayIcon::Context);
    EXPECT_TRUE(app->window()->isVisible());
}

TEST_F(WindowTest, tray_menu_follows_the_connection_only_in_settled_states) {
    const struct {
        TunnelState state;
        const char* middle;
    } steps[] = {
        {TunnelState::connecting, "Connect VPN"},       {TunnelState::connected, "Disconnect VPN"},
        {TunnelState::disconnecting, "Disconnect VPN"}, {TunnelState::disconnected, "Connect VPN"},
        {TunnelState::connecting, "Connect VPN"},       {TunnelState::error, "Connect VPN"},
    };
    // Transitional states keep the last settled label: connecting keeps Connect VPN and
    // disconnecting keeps Disconnect VPN, while an error shows Connect VPN in the third slot.
    for (const auto& step : steps) {
        app->setTunnelState(step.state);
        EXPECT_EQ(menuLabels(app->trayMenu()).at(2), QString::fromLatin1(step.middle))
            << tunnelStateName(step.state).toStdString();
    }
}

// While connected the controller notifies at every poll: an open menu stays open through them
// with its items usable, and changes in place when the state does.
TEST_F(WindowTest, an_open_tray_menu_stays_open_through_state_refreshes) {
    QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
    app->setTunnelState(TunnelState::connected);
    QMenu* menu = app->trayMenu();
    ASSERT_NE(menu, nullptr);
    menu->popup(QPoint(1100, 30));
    QTRY_VERIFY(menu->isVisible());
    // Five repeated sets of the same state stand in for the controller's polls; the menu must be
    // the same object afterwards, still visible and with every item enabled.
    for (int poll = 0; poll < 5; ++poll) {
        app->setTunnelState(TunnelState::connected);
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(app->trayMenu(), menu);
    EXPECT_EQ(app->trayIcon()->contextMenu(), menu);
    EXPECT_TRUE(menu->isVisible());
    for (QAction* a : menu->actions()) EXPECT_TRUE(a->isEnabled()) << a->text().toStdString();
    EXPECT_EQ(menuLabels(menu), (QStringList{"Show Larkspire", "-", "Disconnect VPN", "-", "Quit"}));

    // A real state change relabels the same open menu rather than replacing it.
    app->setTunnelState(TunnelState::disconnected);
    EXPECT_EQ(app->trayMenu(), menu);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(menuLabels(menu), (QStringList{"Show Larkspire", "-", "Connect VPN", "-", "Quit"}));
    menu->hide();
}

TEST_F(WindowTest, tray_items_run_their_handlers) {
    int connects = 0, disconnects = 0;
    app->window()->close();
    app->onTrayMenuItemClick(QStringLiteral("connect"));  // no handler yet (no device): only shows
    EXPECT_TRUE(app->window()->isVisible());
    app->setConnectHandler([&] { ++connects; });
    // The disconnect handler receives a completion callback; this one calls it at once, so the
    // disconnect counts as finished.
    app->setDisconnectHandler([&](std::function<void()> done) {
        ++disconnects;
        done();
    });
    // Index 2 is the middle entry after Show and its separator.
    app->trayMenu()->actions().at(2)->trigger();  // "Connect VPN"
    EXPECT_EQ(connects, 1);
    app->setTunnelState(TunnelState::connected);
    app->trayMenu()->actions().at(2)->trigger();  // "Disconnect VPN"
    EXPECT_EQ(disconnects, 1);
    // After a failure both are offered: a connect that failed can be dismissed from the tray.
    app->setTunnelState(TunnelState::error);
    ASSERT_EQ(menuLabels(app->trayMenu()).at(3), QStringLiteral("Disconnect VPN"));
    // In the error state Connect VPN sits at index 2 and Disconnect VPN at index 3.
    app->trayMenu()->actions().at(3)->trigger();
    EXPECT_EQ(disconnects, 2);
    app->trayMenu()->actions().at(2)->trigger();  // "Connect VPN"
    EXPECT_EQ(connects, 2);
}

TEST_F(WindowTest, signed_out_navigation_lands_on_the_sign_in_page_and_the_shell_has_its_tabs) {
    router->go(QStringLiteral("/settings"));
    // Going to /settings while signed out redirects to /login, and the page loader must show the
    // login screen's URL.
    EXPECT_EQ(router->location(), QStringLiteral("/login"));
    auto* loader = app->window()->findChild<QObject*>(QStringLiteral("pageLoader"));
    ASSERT_NE(loader, nullptr);
    EXPECT_EQ(loader->property("source").toUrl(), router->screenUrl(QStringLiteral("LoginScreen")));
    signedIn = true;
    router->refresh();
    // After sign-in and refresh the router sits in the shell, whose navigation bar must appear at
    // a height of 66.
    EXPECT_TRUE(router->inShell());
    auto* bar = app->window()->findChild<QQuickItem*>(QStringLiteral("navigationBar"));
    ASSERT_NE(bar, nullptr);
    QTRY_VERIFY(bar->isVisible());
    EXPECT_EQ(bar->height(), 66);
}

// Last: "Quit" ends the application's event loop.
TEST_F(WindowTest, quit_disconnects_first_then_destroys_the_window) {
    QStringList order;
    // The handler keeps the completion callback instead of calling it, so the test controls when
    // the disconnect ends.
    std::function<void()> pendingDone;
    app->setDisconnectHandler([&](std::function<void()> done) {
        order.append(QStringLiteral("disconnect"));
        pendingDone = std::move(done);
    });
    QSignalSpy quit(app.get(), &TrayAwareApp::quitFinished);
    // A QPointer clears itself when the window is destroyed, which the final check waits for.
    QPointer<QQuickWindow> window = app->window();
    app->onTrayMenuItemClick(QStringLiteral("quit"));  // while disconnected, too
    EXPECT_EQ(order, QStringList{"disconnect"});
    // No quitFinished until the disconnect's callback runs.
    EXPECT_EQ(quit.count(), 0);  // waits for the disconnect
    ASSERT_TRUE(pendingDone);
    pendingDone();
    EXPECT_EQ(quit.count(), 1);
    QTRY_VERIFY(window.isNull());
}

}  // namespace
