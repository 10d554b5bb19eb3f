// Screenshots of the secondary pages in their states, in the real window on an X display, written
// to the folder given as the first argument. For people to look at; never compared.
#include <QApplication>
#include <QDir>
#include <QJsonObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>
#include <cstdio>

#include "features/help/snack_bar_host.h"
#include "features/history/history_model.h"
#include "features/notifications/notifications_model.h"
#include "features/update/update_dialog_model.h"
#include "features/usage/usage_model.h"
#include "support/app/app_test_support.h"
#include "support/pages/pages_fixture.h"
#include "support/screens/screen_harness.h"
#include "support/screens/shots.h"
#include "support/screens/vpn_rig.h"
#include "support/vpn/vpn_test_support.h"

// Registers the statically linked QML plugin so that the inline QML in updateDialog can import the
// app's module.
Q_IMPORT_QML_PLUGIN(LarkspirePlugin)

namespace {

using pagestest::findUnder;
using screentest::ScreenHarness;
using screentest::Shots;
using screentest::VpnRig;

// Goes to `path` and waits until the item `ready` shows.
bool open(ScreenHarness& h, const QString& path, const QString& ready, int timeoutMs = 15000) {
    // Returns false if either the location or the ready item fails to appear in time, and callers
    // then skip that shot.
    h.router().push(path);
    if (!h.waitLocation(path)) return false;
    return h.waitItem(ready, timeoutMs) != nullptr;
}

// Signs in and seeds sessions, devices and notifications before start(), so the pages load that
// data. Each page is pushed from home and popped back afterwards, so every push starts from the
// same place.
void signedInPages(Shots& shots, apptest::DevBackend& dev) {
    ScreenHarness h(dev.url());
    if (!dev.signIn(h.backend(), QStringLiteral("rina@example.com"))) return;
    // Sessions of today, two devices, and a few notifications.
    const auto device = pagestest::registerDevice(h.backend(), pagestest::testPublicKey(1));
    // Sessions are only recorded when device registration succeeded.
    if (device) {
        pagestest::recordSession(h.backend(), *device, "de-fra", 734003200, 52428800);
        pagestest::recordSession(h.backend(), *device, "sg-sin", 1536, 2048);
        // The last two sessions pass extra arguments: one a "tunnel_unhealthy" text, the other
        // zero bytes with "user" and a true flag.
        pagestest::recordSession(h.backend(), *device, "sg-sin", 4096, 1024, "tunnel_unhealthy");
        pagestest::recordSession(h.backend(), *device, "de-fra", 0, 0, "user", true);
    }
    // Two notifications, the second marked read, so the list shows both states.
    dev.admin("/admin/notifications",
              QJsonObject{{"email", "rina@example.com"},
                          {"type", "security_new_device"},
                          {"title", "New device signed in"},
                          {"body", "Larkspire Desktop (Debian GNU/Linux 12) was added."}});
    dev.admin("/admin/notifications", QJsonObject{{"email", "rina@example.com"},
                                                  {"type", "info"},
                                                  {"title", "Singapore servers upgraded"},
                                                  {"body", "Faster routes to the region are live."},
                                                  {"is_read", true}});
    h.prefs().finishOnboarding();
    h.prefs().acceptTerms();
    // If startup fails, the function returns without taking the rest of its shots.
    if (!h.start() || !h.waitLocation(QStringLiteral("/home"))) return;

    // Branch 2 holds the usage card, as the wait for usageCard shows.
    h.router().goBranch(2);
    if (h.waitItem(QStringLiteral("usageCard"))) shots.take(h.window(), QStringLiteral("usage-loaded"));

    if (open(h, QStringLiteral("/history"), QStringLiteral("historyList")))
        shots.take(h.window(), QStringLiteral("history-loaded"));
    h.router().pop();
    if (open(h, QStringLiteral("/notifications"), QStringLiteral("notificationList")))
        shots.take(h.window(), QStringLiteral("notifications-loaded"));
    h.router().pop();
    if (open(h, QStringLiteral("/help"), QStringLiteral("feedbackTile"))) {
        shots.take(h.window(), QStringLiteral("help"));
        if (QQuickItem* faq = h.waitItem(QStringLiteral("faq0"))) {
            h.click(faq);
            // The shot is taken only after the answer item exists.
            h.waitItem(QStringLiteral("faq0Answer"));
            QTest::qWait(300);  // the expansion animates over 200 ms; the picture is of its end
            shots.take(h.window(), QStringLiteral("help-faq-open"));
        }
        if (QQuickItem* tile = h.item(QStringLiteral("feedbackTile"))) {
            h.click(tile);
            if (h.waitLocation(QStringLiteral("/help/feedback")) &&
                h.waitItem(QStringLiteral("sendButton"))) {
                shots.take(h.window(), QStringLiteral("feedback"));
                // Send is pressed on the form as it opened, and the snack bar that follows is shot
                // as feedback-too-short.
                h.click(h.item(QStringLiteral("sendButton")));
                h.waitItem(QStringLiteral("appSnackBar"));
                shots.take(h.window(), QStringLiteral("feedback-too-short"));
            }
            // This pops the feedback page; the pop after the block leaves help.
            h.router().pop();
        }
    }
    h.router().pop();
    if (open(h, QStringLiteral("/trust"), QStringLiteral("privacyButton")))
        shots.take(h.window(), QStringLiteral("trust-center"));
    h.router().pop();
    if (open(h, QStringLiteral("/settings/delete-account"), QStringLiteral("deleteButton"))) {
        shots.take(h.window(), QStringLiteral("delete-account"));
        // Delete is pressed without confirming, and the resulting snack bar is shot.
        h.click(h.item(QStringLiteral("deleteButton")));
        h.waitItem(QStringLiteral("appSnackBar"));
        shots.take(h.window(), QStringLiteral("delete-account-unconfirmed"));
    }
}

// The device page with this computer registered by the home screen (over a fake bridge), an
// older device and a revoked one; then its menu and both dialogs.
void devicePages(Shots& shots, apptest::DevBackend& dev) {
    SnackBarHost::instance()->hide();  // the pages before left one open
    vpntest::FakeBridge bridge;
    // The bridge answers status and public key, so the home screen can register this computer.
    bridge.script(
        "status ok {\"phase\":\"disconnected\",\"connected\":false}\n"
        "public_key ok {\"public_key\":\"mGl1Iq0QqvG8JpQ2nX6bZrbnHx0bU3yQ8D1yGJr0C2s=\"}\n");
    ScreenHarness h(dev.url());
    if (!dev.signIn(h.backend(), QStringLiteral("dewi@example.com"))) return;
    // The older device is revoked through the revoke_device RPC only if its registration returned
    // an id.
    const auto old = pagestest::registerDevice(h.backend(), pagestest::testPublicKey(21), "Laptop lama");
    if (old) apptest::await(h.backend().rpc("revoke_device", QJsonObject{{"p_device_id", *old}}));
    pagestest::registerDevice(h.backend(), pagestest::testPublicKey(22),
                              "Kantor - Windows 11 Pro Workstation");
    h.prefs().finishOnboarding();
    h.prefs().acceptTerms();
    // The rig must exist before start(), so the home screen registers the device over the fake
    // bridge.
    VpnRig rig(&h.backend(), &h.prefs());
    if (!h.start() || !h.waitLocation(QStringLiteral("/home"))) return;
    QSignalSpy registered(&rig.device(), &DeviceInitNotifier::stateChanged);
    // Loops until the device is ready, or until a 20 s wait passes with no stateChanged; either
    // way it goes on.
    while (rig.device().kind() != DeviceInitNotifier::Kind::ready && registered.wait(20000)) {
    }
    // The wait is for deviceCard2, so the shot is taken once that card is drawn.
    if (!open(h, QStringLiteral("/devices"), QStringLiteral("deviceCard2"))) return;
    shots.take(h.window(), QStringLiteral("devices-loaded"));
    QQuickItem* other = h.item(QStringLiteral("deviceCard1"));
    // Each card has its own deviceMenuButton, so it is found under deviceCard1 rather than by name
    // in the window.
    h.click(findUnder(other, QStringLiteral("deviceMenuButton")));
    if (h.waitItem(QStringLiteral("revokeItem"))) {
        shots.take(h.window(), QStringLiteral("devices-menu"));
        h.click(h.item(QStringLiteral("revokeItem")));
        if (h.waitItem(QStringLiteral("revokeConfirm")))
            shots.take(h.window(), QStringLiteral("devices-revoke"));
        // The cancel click happens even if the confirm button never appeared.
        h.click(h.item(QStringLiteral("revokeCancel")));
    }
    // Waits up to 100 frames for the revoke dialog to go before the menu is reopened.
    for (int i = 0; i < 100 && h.item(QStringLiteral("revokeDialog")); ++i) h.waitFrame();
    h.click(findUnder(other, QStringLiteral("deviceMenuButton")));
    if (h.waitItem(QStringLiteral("renameItem"))) {
        h.click(h.item(QStringLiteral("renameItem")));
        if (h.waitItem(QStringLiteral("renameSave")))
            shots.take(h.window(), QStringLiteral("devices-rename"));
    }
}

// A fresh account with no data, so each page shows its empty state.
void emptyPages(Shots& shots, apptest::DevBackend& dev) {
    SnackBarHost::instance()->hide();
    ScreenHarness h(dev.url());
    if (!dev.signIn(h.backend(), QStringLiteral("new@example.com"))) return;
    h.prefs().finishOnboarding();
    h.prefs().acceptTerms();
    if (!h.start() || !h.waitLocation(QStringLiteral("/home"))) return;
    if (open(h, QStringLiteral("/history"), QStringLiteral("historyEmpty")))
        shots.take(h.window(), QStringLiteral("history-empty"));
    h.router().pop();
    if (open(h, QStringLiteral("/notifications"), QStringLiteral("notificationsEmpty")))
        shots.take(h.window(), QStringLiteral("notifications-empty"));
    h.router().pop();
    if (open(h, QStringLiteral("/devices"), QStringLiteral("devicesEmpty")))
        shots.take(h.window(), QStringLiteral("devices-empty"));
}

// This function has its own DevBackend so that it can be destroyed after sign-in. The one in main
// is already gone by the time this runs.
void failedPages(Shots& shots) {
    // Signed in, then the backend goes away: every read fails.
    auto dev = std::make_unique<apptest::DevBackend>();
    if (!dev->started()) return;
    ScreenHarness h(dev->url());
    if (!dev->signIn(h.backend(), QStringLiteral("gone@example.com"))) return;
    // The harness keeps the signed-in session while the backend behind it disappears.
    dev.reset();
    h.prefs().finishOnboarding();
    h.prefs().acceptTerms();
    if (!h.start() || !h.waitLocation(QStringLiteral("/home"))) return;
    h.router().goBranch(2);
    if (h.waitItem(QStringLiteral("usageError"))) shots.take(h.window(), QStringLiteral("usage-failed"));
    if (open(h, QStringLiteral("/notifications"), QStringLiteral("notificationsFailed")))
        shots.take(h.window(), QStringLiteral("notifications-failed"));
    h.router().pop();
    if (open(h, QStringLiteral("/devices"), QStringLiteral("devicesFailed")))
        shots.take(h.window(), QStringLiteral("devices-failed"));
    h.router().pop();
    // Four attempts with pauses of 1, 2 and 3 seconds.
    if (open(h, QStringLiteral("/history"), QStringLiteral("loadingView")))
        shots.take(h.window(), QStringLiteral("history-loading"));
    // The pauses add up to 1+2+3 = 6 s, so 20 s leaves room for all four attempts to fail.
    if (h.waitItem(QStringLiteral("historyFailed"), 20000))
        shots.take(h.window(), QStringLiteral("history-failed"));
}

// The update dialog over an empty window, as the home screen shows it.
void updateDialog(Shots& shots, bool forced, const QString& name, bool withError) {
    // Uses its own engine and an inline window holding one UpdateDialog. The window exposes the
    // dialog through the alias dialog so that its model can be reached.
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent component(&engine);
    component.setData(
        "import QtQuick\nimport QtQuick.Window\nimport Larkspire\n"
        "Window { width: 400; height: 680; color: LkColors.background; visible: true\n"
        "  property alias dialog: d\n  UpdateDialog { id: d } }",
        QUrl(QStringLiteral("qrc:/update-dialog-shot.qml")));
    std::unique_ptr<QObject> root(component.create());
    auto* window = qobject_cast<QQuickWindow*>(root.get());
    // Only a component that fails to create a window prints its errors and counts as a failure;
    // the later early returns count nothing.
    if (!window) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        ++shots.failures;
        return;
    }
    if (!QTest::qWaitForWindowExposed(window)) return;
    auto* dialog = root->property("dialog").value<QObject*>();
    auto* model = dialog ? dialog->findChild<UpdateDialogModel*>() : nullptr;
    if (!model) return;
    UpdateManifest m;
    m.latestVersion = QStringLiteral("1.1.0");
    // Only the optional offer carries a changelog; the forced one has none.
    if (!forced) m.changelog = QStringList{"Faster reconnect after sleep", "Server list shows load"};
    if (withError) {
        // For the failed shot, the download points at a loopback URL and a 64-character digest is
        // filled in, so performUpdate has something to try.
        m.downloadUrl = QUrl(QStringLiteral("https://127.0.0.1:1/installer"));
        m.sha256 = QString(64, QLatin1Char('a'));
    }
    model->setOffer(m, forced, UpdateOptions::defaults());
    QSignalSpy version(model, &UpdateDialogModel::currentVersionChanged);
    QMetaObject::invokeMethod(dialog, "open");
    // Waits up to 2 s for currentVersion only if it is still empty after open.
    if (model->currentVersion().isEmpty()) version.wait(2000);
    if (withError) {
        QSignalSpy state(model, &UpdateDialogModel::stateChanged);
        model->performUpdate();
        // Loops until downloading turns false, or until a 10 s wait passes with no stateChanged.
        while (model->downloading() && state.wait(10000)) {
        }
    }
    shots.take(window, name);
}

}  // namespace

int main(int argc, char** argv) {
    // Called before QApplication is constructed.
    Shots::drawInSoftware();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("LarkspirePagesShots"));
    // Each harness creates and destroys its own window in turn, so the application is kept from
    // quitting when one of them closes.
    QApplication::setQuitOnLastWindowClosed(false);
    // The output folder is the first argument, or "screenshots" when none is given.
    Shots shots(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots"));
    {
        // The scope destroys the shared backend before failedPages starts its own.
        apptest::DevBackend dev;
        if (!dev.started()) {
            std::fprintf(stderr, "no dev backend: %s\n", qPrintable(dev.startError()));
            return 1;
        }
        signedInPages(shots, dev);
        devicePages(shots, dev);
        emptyPages(shots, dev);
    }
    failedPages(shots);
    updateDialog(shots, false, QStringLiteral("update-dialog"), false);
    updateDialog(shots, true, QStringLiteral("update-dialog-forced"), false);
    updateDialog(shots, false, QStringLiteral("update-dialog-failed"), true);
    // The exit status is 1 if any shot recorded a failure, otherwise 0.
    return shots.failures == 0 ? 0 : 1;
}
