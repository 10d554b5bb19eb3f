// The tabs as a new user meets them, in the real window on an X display over the dev backend: the
// usage tab of a first sign-in shows the signed-in user's figures at once, and after a sign-out the
// next account's tabs start afresh (no filter, search or figures of the first); the same for the
// notifications page and the device registration, which the app keeps for the whole run.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QFont>
#include <QQmlEngine>
#include <QQuickItem>
#include <QSignalSpy>
#include <algorithm>
#include <vector>

#include "features/login/login_model.h"
#include "features/notifications/notifications_model.h"
#include "features/servers/server_model.h"
#include "support/app/app_test_support.h"
#include "support/pages/pages_fixture.h"
#include "support/screens/screen_harness.h"
#include "support/screens/vpn_rig.h"
#include "support/vpn/vpn_test_support.h"

namespace {

using screentest::ScreenHarness;

class SessionTabs : public ::testing::Test {
protected:
    void SetUp() override {
        if (!dev.started()) GTEST_SKIP() << "no dev backend: " << dev.startError().toStdString();
        bridge.script(
            "status ok {\"phase\":\"disconnected\",\"connected\":false}\n"
            "public_key ok {\"public_key\":\"mGl1Iq0QqvG8JpQ2nX6bZrbnHx0bU3yQ8D1yGJr0C2s=\"}\n");
        h = std::make_unique<ScreenHarness>(dev.url());
        // This device has seen the onboarding and the terms; the accounts sign in for the first time.
        h->prefs().finishOnboarding();
        h->prefs().acceptTerms();
        rig = std::make_unique<screentest::VpnRig>(&h->backend(), &h->prefs());
        ASSERT_TRUE(h->start());
    }

    void signIn(const QString& email) {
        ASSERT_TRUE(h->waitLocation(QStringLiteral("/login")));
        auto* login = h->waitModel<LoginModel>();
        ASSERT_NE(login, nullptr);
        h->click(h->waitItem(QStringLiteral("emailField")));
        h->type(email);
        QSignalSpy step(login, &LoginModel::stepChanged);
        h->pressEnter();
        ASSERT_TRUE(!step.isEmpty() || step.wait(15000));
        ASSERT_NE(h->waitItem(QStringLiteral("codeField")), nullptr);
        const auto code = dev.latestCode(email);
        ASSERT_TRUE(code.has_value());
        h->type(*code);
        h->click(h->waitItem(QStringLiteral("submitButton")));
        ASSERT_TRUE(h->waitLocation(QStringLiteral("/home")));
    }

    // Selects tab `index` with a click on its icon in the navigation bar.
    void openTab(int index, const char* path) {
        QQuickItem* icon = h->waitItem(QStringLiteral("tabIcon") + QString::number(index));
        ASSERT_NE(icon, nullptr);
        h->click(icon);
        ASSERT_TRUE(h->waitLocation(QLatin1String(path)));
    }

    // The usage card's total and session line once loaded; the failure text when it failed.
    std::pair<std::string, std::string> usageShown() {
        QDeadlineTimer deadline(15000);
        while (!h->item(QStringLiteral("usageTotal")) && !h->item(QStringLiteral("usageError")) &&
               !deadline.hasExpired())
            h->waitFrame();
        if (h->item(QStringLiteral("usageError"))) return {"Usage data could not be loaded.", ""};
        return {h->text(QStringLiteral("usageTotal")).toStdString(),
                h->text(QStringLiteral("usageSessions")).toStdString()};
    }

    // The notifications page opened from the profile tab once its list is loaded: each card's
    // title and whether it is bold (unread); empty when the page shows no list.
    std::vector<std::pair<std::string, bool>> notificationsShown() {
        std::vector<std::pair<std::string, bool>> out;
        EXPECT_NO_FATAL_FAILURE(openTab(3, "/profile"));
        h->click(h->waitItem(QStringLiteral("item:/notifications")));
        EXPECT_TRUE(h->waitLocation(QStringLiteral("/notifications")));
        QQuickItem* list = h->waitItem(QStringLiteral("notificationList"));
        if (!list) return out;
        for (int i = 0; i < list->property("count").toInt(); ++i) {
            QQuickItem* card = nullptr;
            QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, card), Q_ARG(int, i));
            QQuickItem* title =
                card ? pagestest::findUnder(card, QStringLiteral("notificationTitle")) : nullptr;
            if (!title) continue;
            out.emplace_back(title->property("text").toString().toStdString(),
                             title->property("font").value<QFont>().bold());
        }
        h->click(h->waitItem(QStringLiteral("backButton")));
        EXPECT_TRUE(h->waitLocation(QStringLiteral("/profile")));
        return out;
    }

    // Seeds a notification for an account the dev backend knows.
    void addNotification(const QString& email, const QString& title, bool read) {
        ASSERT_EQ(dev.admin("/admin/notifications",
                            QJsonObject{{"email", email}, {"title", title}, {"is_read", read}}),
                  200);
    }

    // The device id of this sign-in's registration, once the home screen has made it.
    QString registeredDevice() {
        QSignalSpy changed(&rig->device(), &DeviceInitNotifier::stateChanged);
        QDeadlineTimer deadline(15000);
        while (rig->device().kind() != DeviceInitNotifier::Kind::ready && !deadline.hasExpired())
            changed.wait(int(deadline.remainingTime()));
        return rig->device().deviceId();
    }

    // The list the app keeps for its notifications page (the page's QML singleton).
    NotificationsNotifier* notifications() {
        const int type = qmlTypeId("Larkspire", 1, 0, "NotificationsNotifier");
        return h->app().engine()->singletonInstance<NotificationsNotifier*>(type);
    }

    apptest::DevBackend dev;
    vpntest::FakeBridge bridge;
    std::unique_ptr<ScreenHarness> h;
    std::unique_ptr<screentest::VpnRig> rig;
};

TEST_F(SessionTabs, each_sign_in_has_tabs_of_its_own) {
    // The first account's traffic today, as its own client recorded it: 1.5 KB in, 1 KB out.
    const QString first = QStringLiteral("first.user@example.com");
    auto own = dev.client(QStringLiteral("first.json"));
    ASSERT_TRUE(dev.signIn(*own, first));
    const auto device = pagestest::registerDevice(*own, pagestest::testPublicKey(19));
    ASSERT_TRUE(device.has_value());
    ASSERT_TRUE(pagestest::recordSession(*own, *device, QStringLiteral("de-fra"), 1536, 1024));

    ASSERT_NO_FATAL_FAILURE(signIn(first));
    ASSERT_NO_FATAL_FAILURE(openTab(2, "/usage"));
    EXPECT_EQ(usageShown(), std::make_pair(std::string("2.5 KB"), std::string("1 sesi hari ini")))
        << "today's figures at the first visit, without a retry";

    // The server tab: a filter and a search of this account.
    ASSERT_NO_FATAL_FAILURE(openTab(1, "/servers"));
    auto* servers = h->waitModel<ServerModel>();
    ASSERT_NE(servers, nullptr);
    h->click(h->waitItem(QStringLiteral("filter_gaming")));
    h->click(h->waitItem(QStringLiteral("searchInput")));
    h->type(QStringLiteral("fra"));
    h->waitFrame();
    EXPECT_EQ(servers->filterName().toStdString(), "gaming");
    EXPECT_EQ(servers->query().toStdString(), "fra");

    // Sign out from the profile tab, then the second account.
    ASSERT_NO_FATAL_FAILURE(openTab(3, "/profile"));
    h->click(h->waitItem(QStringLiteral("signOutButton")));
    ASSERT_NO_FATAL_FAILURE(signIn(QStringLiteral("second.user@example.com")));
    EXPECT_EQ(h->router().currentBranch(), 0);

    ASSERT_NO_FATAL_FAILURE(openTab(1, "/servers"));
    servers = h->waitModel<ServerModel>();
    ASSERT_NE(servers, nullptr);
    EXPECT_EQ(servers->filterName().toStdString(), "all");
    EXPECT_EQ(servers->query().toStdString(), "");
    EXPECT_EQ(h->text(QStringLiteral("searchInput")).toStdString(), "");

    ASSERT_NO_FATAL_FAILURE(openTab(2, "/usage"));
    EXPECT_EQ(usageShown(), std::make_pair(std::string("0 B"), std::string("0 sesi hari ini")))
        << "nothing of the first account";
}

TEST_F(SessionTabs, notifications_of_one_account_never_reach_the_next) {
    const QString first = QStringLiteral("first.reader@example.com");
    const QString second = QStringLiteral("second.reader@example.com");
    // Both accounts exist at the backend; only the first has notifications, one read, one not.
    for (const QString& email : {first, second}) {
        auto own = dev.client(email + QStringLiteral(".json"));
        ASSERT_TRUE(dev.signIn(*own, email));
    }
    ASSERT_NO_FATAL_FAILURE(addNotification(first, QStringLiteral("Welcome to Larkspire"), true));
    ASSERT_NO_FATAL_FAILURE(addNotification(first, QStringLiteral("Your plan renews soon"), false));

    // Each sign-in of the window also registers this computer, which adds a "New device" notice of
    // that account; the seeded ones tell the accounts apart.
    const auto has = [](const std::vector<std::pair<std::string, bool>>& cards, const char* title,
                        bool bold) {
        return std::find(cards.begin(), cards.end(), std::pair{std::string(title), bold}) != cards.end();
    };
    ASSERT_NO_FATAL_FAILURE(signIn(first));
    const auto firstSees = notificationsShown();
    EXPECT_TRUE(has(firstSees, "Welcome to Larkspire", false)) << "read: a plain title";
    EXPECT_TRUE(has(firstSees, "Your plan renews soon", true)) << "unread: a bold title";

    h->click(h->waitItem(QStringLiteral("signOutButton")));
    ASSERT_NO_FATAL_FAILURE(signIn(second));
    ASSERT_NE(notifications(), nullptr);
    EXPECT_EQ(notifications()->items().size(), 0) << "the first account's list is gone with its sign-out";
    EXPECT_NE(notifications()->state(), NotificationsNotifier::State::Loaded);

    ASSERT_NO_FATAL_FAILURE(addNotification(second, QStringLiteral("Hello from Larkspire"), false));
    const auto secondSees = notificationsShown();
    EXPECT_TRUE(has(secondSees, "Hello from Larkspire", true));
    for (const char* title : {"Welcome to Larkspire", "Your plan renews soon"}) {
        EXPECT_FALSE(has(secondSees, title, false) || has(secondSees, title, true)) << title;
    }
}

TEST_F(SessionTabs, the_device_registration_belongs_to_one_sign_in) {
    ASSERT_NO_FATAL_FAILURE(signIn(QStringLiteral("first.owner@example.com")));
    const QString firstDevice = registeredDevice();
    ASSERT_FALSE(firstDevice.isEmpty());
    EXPECT_EQ(getCurrentDeviceId(h->prefs()), firstDevice);

    ASSERT_NO_FATAL_FAILURE(openTab(3, "/profile"));
    h->click(h->waitItem(QStringLiteral("signOutButton")));
    ASSERT_TRUE(h->waitLocation(QStringLiteral("/login")));
    EXPECT_EQ(rig->device().kind(), DeviceInitNotifier::Kind::idle);
    EXPECT_FALSE(getCurrentDeviceId(h->prefs()).has_value());

    // The next account's home registers this computer as a device of its own.
    ASSERT_NO_FATAL_FAILURE(signIn(QStringLiteral("second.owner@example.com")));
    const QString secondDevice = registeredDevice();
    EXPECT_FALSE(secondDevice.isEmpty());
    EXPECT_NE(secondDevice, firstDevice);
    EXPECT_EQ(getCurrentDeviceId(h->prefs()), secondDevice);
}

}  // namespace
