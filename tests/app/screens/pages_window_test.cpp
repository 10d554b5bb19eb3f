// The secondary pages in the real window over the dev backend.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QColor>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

#include "features/help/snack_bar_host.h"
#include "support/app/app_test_support.h"
#include "support/pages/pages_fixture.h"
#include "support/screens/screen_harness.h"
#include "support/screens/vpn_rig.h"
#include "support/vpn/vpn_test_support.h"

namespace {

using pagestest::findUnder;
using screentest::ScreenHarness;
using screentest::VpnRig;

class PagesWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!dev.started()) GTEST_SKIP() << "no dev backend: " << dev.startError().toStdString();
        h = std::make_unique<ScreenHarness>(dev.url());
        ASSERT_TRUE(dev.signIn(h->backend(), QStringLiteral("page@example.com")));
        h->prefs().finishOnboarding();
        h->prefs().acceptTerms();
        ASSERT_TRUE(h->start());
        ASSERT_TRUE(h->waitLocation(QStringLiteral("/home")));
    }
    // SnackBarHost is one shared instance, so a bar left showing here would still be visible to
    // the next test's snackText and could pass its check by mistake.
    void TearDown() override { SnackBarHost::instance()->hide(); }

    // Pushes the route and returns true only when the location matches and the item named by ready
    // shows up, so callers pass an item that exists once the page is built.
    bool open(const QString& path, const QString& ready) {
        h->router().push(path);
        return h->waitLocation(path) && h->waitItem(ready) != nullptr;
    }
    // Waits until the window's snack bar shows and gives its text.
    QString snackText() {
        // Returns an empty string if no bar appears within 5000 ms, so a missing bar fails the
        // caller's EXPECT_EQ rather than crashing on a null item.
        QQuickItem* bar = h->waitItem(QStringLiteral("appSnackBar"), 5000);
        return bar ? bar->property("text").toString() : QString();
    }

    apptest::DevBackend dev;
    std::unique_ptr<ScreenHarness> h;
};

TEST_F(PagesWindow, feedback_without_message_shows_the_red_snack_bar) {
    ASSERT_TRUE(open(QStringLiteral("/help/feedback"), QStringLiteral("sendButton")));
    h->click(h->item(QStringLiteral("sendButton")));
    QString text = snackText();
    // Both the host's own text and the text on the drawn bar item are checked, so a host that
    // changed without updating the window would fail.
    EXPECT_EQ(SnackBarHost::instance()->text(), "Please describe your feedback first.");
    EXPECT_EQ(text, "Please describe your feedback first.");
    EXPECT_TRUE(SnackBarHost::instance()->red());
    // A red one is read out as an alert.
    QAccessibleInterface* alert = QAccessible::queryAccessibleInterface(h->item(QStringLiteral("snackText")));
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->role(), QAccessible::AlertMessage);
}

TEST_F(PagesWindow, usage_tab_shows_todays_card) {
    // A device must be registered before a session can be recorded against it; the two sizes add
    // up to 1536 + 512 = 2048 bytes, which the card is expected to show as 2.0 KB.
    const auto device = pagestest::registerDevice(h->backend(), pagestest::testPublicKey(4));
    ASSERT_TRUE(device.has_value());
    ASSERT_TRUE(pagestest::recordSession(h->backend(), *device, "de-fra", 1536, 512));
    // Switches the shell to branch 2, the tab that holds the usage card.
    h->router().goBranch(2);
    ASSERT_NE(h->waitItem(QStringLiteral("usageCard")), nullptr);
    // The answer is kept from the first read (the tab is built with the shell); the refresh icon
    // reads it again.
    h->click(h->item(QStringLiteral("refreshButton")));
    // The refreshed answer arrives asynchronously, so the loop waits frame by frame for up to 10
    // s; if time runs out, the EXPECT below reports the last text seen.
    QDeadlineTimer deadline(10000);
    while (h->text(QStringLiteral("usageTotal")) != "2.0 KB" && !deadline.hasExpired()) h->waitFrame();
    EXPECT_EQ(h->text(QStringLiteral("usageTotal")), "2.0 KB");
    EXPECT_EQ(h->text(QStringLiteral("usageSessions")), "1 sesi hari ini");
}

TEST_F(PagesWindow, empty_history_and_notifications_show_their_views) {
    // The fixture's account has no sessions or notifications, so both pages show their empty
    // views.
    ASSERT_TRUE(open(QStringLiteral("/history"), QStringLiteral("historyEmpty")));
    EXPECT_EQ(h->item(QStringLiteral("historyEmpty"))->property("title").toString(), "No sessions yet");
    // Pops back to /home first, so the second page is pushed onto the same stack as the first.
    h->router().pop();
    ASSERT_TRUE(open(QStringLiteral("/notifications"), QStringLiteral("notificationsEmpty")));
    EXPECT_EQ(h->item(QStringLiteral("notificationsEmpty"))->property("title").toString(),
              "No notifications yet");
}

TEST_F(PagesWindow, back_with_nothing_to_pop_goes_to_profile) {
    // go replaces the stack rather than pushing onto it, which is why canPop is false and the back
    // button must fall back to /profile.
    h->router().go(QStringLiteral("/trust"));
    ASSERT_NE(h->waitItem(QStringLiteral("privacyButton")), nullptr);
    ASSERT_FALSE(h->router().canPop());
    h->click(h->waitItem(QStringLiteral("backButton")));
    EXPECT_TRUE(h->waitLocation(QStringLiteral("/profile")));
}

TEST_F(PagesWindow, help_expands_answers_and_leads_to_feedback) {
    ASSERT_TRUE(open(QStringLiteral("/help"), QStringLiteral("feedbackTile")));
    // Checked right away, before any click, so a missing answer means the item starts collapsed.
    EXPECT_EQ(h->item(QStringLiteral("faq0Answer")), nullptr);  // collapsed at first
    h->click(h->item(QStringLiteral("faq0")));
    // The answer is built after the click, so it is waited for rather than looked up.
    ASSERT_NE(h->waitItem(QStringLiteral("faq0Answer")), nullptr);
    h->click(h->item(QStringLiteral("feedbackTile")));
    ASSERT_TRUE(h->waitLocation(QStringLiteral("/help/feedback")));
    // Feedback was pushed from /help, so back pops to /help and not to /profile.
    h->click(h->waitItem(QStringLiteral("backButton")));
    EXPECT_TRUE(h->waitLocation(QStringLiteral("/help")));
}

TEST_F(PagesWindow, delete_without_the_word_stays_on_the_page) {
    ASSERT_TRUE(open(QStringLiteral("/settings/delete-account"), QStringLiteral("deleteButton")));
    // Clicked with the confirm field left empty.
    h->click(h->item(QStringLiteral("deleteButton")));
    EXPECT_EQ(snackText(), "Type DELETE to confirm.");
    EXPECT_EQ(h->router().location(), "/settings/delete-account");
}

TEST_F(PagesWindow, delete_with_the_word_lands_on_sign_in) {
    ASSERT_TRUE(open(QStringLiteral("/settings/delete-account"), QStringLiteral("confirmField")));
    // The field is clicked first so the typed keys go to it.
    h->click(h->item(QStringLiteral("confirmField")));
    h->type(QStringLiteral("DELETE"));
    h->click(h->item(QStringLiteral("deleteButton")));
    EXPECT_TRUE(h->waitLocation(QStringLiteral("/login")));
    // After the account is deleted the client is no longer signed in.
    EXPECT_FALSE(h->backend().signedIn());
}

TEST_F(PagesWindow, devices_of_a_new_account_show_the_empty_text) {
    ASSERT_TRUE(open(QStringLiteral("/devices"), QStringLiteral("devicesEmpty")));
    // Nothing registers a device for this fixture's account, so the list is empty and the count
    // reads zero.
    EXPECT_EQ(h->text(QStringLiteral("devicesEmpty")), "Belum ada perangkat terdaftar.");
    EXPECT_EQ(h->text(QStringLiteral("activeDevices")), "0 perangkat aktif");
}

TEST(DevicesFailed, the_failure_view_names_the_error_and_offers_a_retry) {
    // The backend lives in a unique_ptr so it can be destroyed mid-test: after sign-in, but before
    // the window starts.
    auto dev = std::make_unique<apptest::DevBackend>();
    if (!dev->started()) GTEST_SKIP() << "no dev backend: " << dev->startError().toStdString();
    ScreenHarness h(dev->url());
    ASSERT_TRUE(dev->signIn(h.backend(), QStringLiteral("gone@example.com")));
    dev.reset();  // every read fails from here on
    h.prefs().finishOnboarding();
    h.prefs().acceptTerms();
    // The window starts with a session but no server behind it, so the devices page's first load
    // fails.
    ASSERT_TRUE(h.start());
    h.router().push(QStringLiteral("/devices"));
    ASSERT_NE(h.waitItem(QStringLiteral("devicesFailed")), nullptr);
    // In words, not the socket's own with the address and port.
    EXPECT_EQ(h.text(QStringLiteral("devicesFailedText")),
              "Gagal memuat perangkat: Unable to reach the server. Check your internet connection.");
    QQuickItem* retry = h.item(QStringLiteral("retryButton"));
    ASSERT_NE(retry, nullptr);
    EXPECT_EQ(retry->property("text").toString(), "Coba lagi");
}

// Scripted answers for the fake bridge: a disconnected status, and the key string its public_key
// reply carries.
const QByteArray kDown = R"({"phase":"disconnected","connected":false})";
const char kKey[] = "mGl1Iq0QqvG8JpQ2nX6bZrbnHx0bU3yQ8D1yGJr0C2s=";

// A signed-in user with one other device, whose home screen registered this computer through the
// VPN controller and a fake bridge.
class RegisteredWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!dev.started()) GTEST_SKIP() << "no dev backend: " << dev.startError().toStdString();
        // The bridge replies are scripted first, before the harness, rig and window exist.
        bridge.script("status ok " + kDown + "\npublic_key ok {\"public_key\":\"" + kKey + "\"}\n");
        h = std::make_unique<ScreenHarness>(dev.url());
        ASSERT_TRUE(dev.signIn(h->backend(), QStringLiteral("devices@example.com")));
        // Kantor is registered before start, so this computer's own registration from the home
        // screen comes later and is the newer of the two.
        ASSERT_TRUE(pagestest::registerDevice(h->backend(), pagestest::testPublicKey(12), "Kantor"));
        h->prefs().finishOnboarding();
        h->prefs().acceptTerms();
        // The rig holds pointers to the harness's backend and prefs, so the harness must outlive
        // it.
        rig = std::make_unique<VpnRig>(&h->backend(), &h->prefs());
        ASSERT_TRUE(h->start());
        ASSERT_TRUE(h->waitLocation(QStringLiteral("/home")));
        // stateChanged can fire for kinds other than ready, so the loop waits again with the time
        // that is left, for up to 20 s in total, and the assert reports whatever kind it ended on.
        QSignalSpy changed(&rig->device(), &DeviceInitNotifier::stateChanged);
        QDeadlineTimer deadline(20000);
        while (rig->device().kind() != DeviceInitNotifier::Kind::ready && !deadline.hasExpired())
            changed.wait(int(deadline.remainingTime()));
        ASSERT_EQ(rig->device().kind(), DeviceInitNotifier::Kind::ready);
    }
    void TearDown() override { SnackBarHost::instance()->hide(); }

    // The device page with both cards shown.
    bool openDevices() {
        h->router().push(QStringLiteral("/devices"));
        // deviceCard1 is the second card, so seeing it means both cards are built.
        return h->waitLocation(QStringLiteral("/devices")) && h->waitItem(QStringLiteral("deviceCard1"));
    }
    // card finds deviceCard<i> anywhere in the window; cardText searches only under that card and
    // returns an empty string when the card or item is missing.
    QQuickItem* card(int i) const { return h->item(QStringLiteral("deviceCard%1").arg(i)); }
    QString cardText(int i, const char* name) const {
        QQuickItem* hit = findUnder(card(i), QString::fromLatin1(name));
        return hit ? hit->property("text").toString() : QString();
    }
    // Opens the card's menu and gives its item `name` (null when the menu does not offer it).
    QQuickItem* menuItem(int i, const char* name) {
        // renameItem is waited for as the sign that the menu is open, since every card offers
        // rename.
        h->click(findUnder(card(i), QStringLiteral("deviceMenuButton")));
        if (!h->waitItem(QStringLiteral("renameItem"))) return nullptr;
        return h->item(QString::fromLatin1(name));
    }
    template <class Pred>
    bool waitUntil(Pred pred, int timeoutMs = 10000) {
        QDeadlineTimer deadline(timeoutMs);
        while (!pred() && !deadline.hasExpired()) h->waitFrame();
        return pred();
    }

    apptest::DevBackend dev;
    // The bridge is declared before h and rig, so it is built before them and destroyed after
    // them.
    vpntest::FakeBridge bridge;
    std::unique_ptr<ScreenHarness> h;
    std::unique_ptr<VpnRig> rig;
};

TEST_F(RegisteredWindow, this_computer_is_marked_and_offers_only_rename) {
    ASSERT_TRUE(openDevices());
    // Two devices are counted: Kantor and this computer.
    EXPECT_EQ(h->text(QStringLiteral("activeDevices")), "2 perangkat aktif");
    // Newest first: this computer registered last.
    EXPECT_EQ(cardText(0, "deviceName"), deviceName());
    EXPECT_NE(findUnder(card(0), QStringLiteral("thisDevicePill")), nullptr);
    EXPECT_EQ(cardText(1, "deviceName"), "Kantor");
    EXPECT_EQ(findUnder(card(1), QStringLiteral("thisDevicePill")), nullptr);
    // Each card's menu button names its device for a screen reader.
    for (int i : {0, 1}) {
        QAccessibleInterface* menu =
            QAccessible::queryAccessibleInterface(findUnder(card(i), QStringLiteral("deviceMenuButton")));
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(menu->text(QAccessible::Name), QStringLiteral("Menu for ") + cardText(i, "deviceName"));
    }
    // Only card 0, this computer's card, is checked for this border colour.
    EXPECT_EQ(card(0)->property("border").value<QObject*>()->property("color").value<QColor>(),
              QColor(0xE1, 0x1D, 0x2A));

    EXPECT_NE(menuItem(0, "renameItem"), nullptr);
    EXPECT_EQ(h->item(QStringLiteral("revokeItem")), nullptr);
    // Waits for the first menu to close; otherwise menuItem on card 1 would find the old menu's
    // renameItem and return too soon.
    QTest::keyClick(h->window(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return h->item(QStringLiteral("renameItem")) == nullptr; }));
    EXPECT_NE(menuItem(1, "revokeItem"), nullptr);
}

TEST_F(RegisteredWindow, revoke_asks_first_and_escape_answers_no) {
    ASSERT_TRUE(openDevices());
    h->click(menuItem(1, "revokeItem"));
    ASSERT_NE(h->waitItem(QStringLiteral("revokeDialog")), nullptr);
    EXPECT_EQ(h->text(QStringLiteral("revokeQuestion")),
              "Revoke access to \"Kantor\"? Perangkat tersebut akan diputus dan tidak bisa connect lagi.");
    // Escape closes the dialog without revoking, so the same revoke can be asked again below.
    QTest::keyClick(h->window(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return h->item(QStringLiteral("revokeDialog")) == nullptr; }));

    h->click(menuItem(1, "revokeItem"));
    h->click(h->waitItem(QStringLiteral("revokeConfirm")));
    // The revoke reaches the backend asynchronously, so the test waits for the card's subtitle to
    // change.
    ASSERT_TRUE(waitUntil([&] { return cardText(1, "deviceSubtitle") == "Status: revoked"; }));
    EXPECT_EQ(h->text(QStringLiteral("activeDevices")), "1 perangkat aktif");
    // This computer keeps its access.
    EXPECT_TRUE(cardText(0, "deviceSubtitle").startsWith("Terakhir dilihat "));
    // The revoked card's menu no longer offers revoke, so menuItem returns null.
    EXPECT_EQ(menuItem(1, "revokeItem"), nullptr);
}

TEST_F(RegisteredWindow, rename_through_the_dialog) {
    ASSERT_TRUE(openDevices());
    h->click(menuItem(1, "renameItem"));
    QQuickItem* field = h->waitItem(QStringLiteral("renameField"));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->property("text").toString(), "Kantor");
    // The field opens focused with the name selected: typing replaces it.
    ASSERT_TRUE(waitUntil([&] { return field->property("input").value<QQuickItem*>()->hasActiveFocus(); }));
    // The typed name has a trailing space, yet the card and the row are expected to read just
    // Gudang.
    h->type(QStringLiteral("Gudang "));
    h->click(h->item(QStringLiteral("renameSave")));
    ASSERT_TRUE(waitUntil([&] { return cardText(1, "deviceName") == "Gudang"; }));
    // Reads the devices table directly, to show the rename was saved and not only drawn; on
    // failure it prints every name found.
    const BackendResult rows = apptest::await(h->backend().select("devices", RestQuery().columns("name")));
    QStringList names;
    for (const QJsonValue& row : rows.data.toArray()) names << row.toObject().value("name").toString();
    EXPECT_TRUE(names.contains("Gudang")) << names.join(", ").toStdString();
}

TEST_F(RegisteredWindow, feedback_carries_the_controllers_state_and_server) {
    // A server is selected before feedback opens; its load is read from the controller so the
    // stored value can be compared against it.
    ASSERT_TRUE(rig->controller().selectServerById(QStringLiteral("de-fra")));
    const int load = rig->controller().selected()->loadPercent();
    h->router().push(QStringLiteral("/help/feedback"));
    ASSERT_NE(h->waitItem(QStringLiteral("messageField")), nullptr);
    h->click(h->item(QStringLiteral("messageField")));
    h->type(QStringLiteral("The map stays empty."));
    h->click(h->item(QStringLiteral("sendButton")));
    // A successful send leaves the page for /home.
    ASSERT_TRUE(h->waitLocation(QStringLiteral("/home")));
    const BackendResult r = apptest::await(h->backend().select("support_tickets", RestQuery()));
    // The fixture's account starts with no tickets, so exactly one row means this send made it.
    ASSERT_EQ(r.data.toArray().size(), 1);
    const QJsonObject d = r.data.toArray().first().toObject().value("diagnostics").toObject();
    EXPECT_EQ(d.value("tunnel_state"), "disconnected");
    EXPECT_EQ(d.value("selected_server_region"), "DE");
    EXPECT_EQ(d.value("selected_server_load_percent"), load);
}

}  // namespace
