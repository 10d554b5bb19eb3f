// The device list: this computer marked, rename and revoke, failures and reloads.
#include <gtest/gtest.h>

#include "features/devices/device_management_model.h"
#include "shared/device_provider.h"
#include "shared/services/device_service.h"
#include "support/pages/page_models_fixture.h"

namespace {

// Stores `id` as this computer's device id (none when empty).
Preferences* withCurrentId(Preferences* prefs, const QString& id) {
    // An empty id writes nothing, so the preference stays absent and no card is marked as this
    // computer.
    if (!id.isEmpty()) setCurrentDeviceId(*prefs, id);
    return prefs;
}

// The page's model over `client` with preferences of its own.
struct DevicePage {
    // The third argument is null here, so this page's model follows no DeviceInitNotifier, unlike
    // the last test, which passes one.
    explicit DevicePage(BackendClient* client, const QString& currentId = {})
        : prefs(tmp.filePath("prefs.ini")), model(client, withCurrentId(&prefs, currentId), nullptr) {}
    // Counts as done once the state has left Loading and no reload is refreshing. Checking both
    // covers a first load and a reload of a list already shown. Returns false if waitFor gives up.
    bool load() {
        model.load();
        return waitFor(&model, &DeviceManagementModel::changed, [&] {
            return model.state() != DeviceManagementModel::State::Loading && !model.refreshing();
        });
    }
    // An index past the end gives an empty map, so a missing card shows up as failed comparisons,
    // not as a crash.
    QVariantMap card(int i) const { return model.deviceMaps().value(i).toMap(); }

    // Members are built in declaration order: the directory must exist before prefs takes a path
    // inside it, and prefs must exist before model is given its address.
    QTemporaryDir tmp;
    Preferences prefs;
    DeviceManagementModel model;
};

// The device registered second comes first. The current device cannot be revoked and the other one
// can. A device registered moments ago shows zero minutes since it was last seen.
TEST_F(SignedIn, devices_list_newest_first_with_this_computer_marked) {
    const auto older = pagestest::registerDevice(*client, pagestest::testPublicKey(6), "Kantor");
    const auto mine = pagestest::registerDevice(*client, pagestest::testPublicKey(7), "Rumah");
    ASSERT_TRUE(older && mine);
    DevicePage page(client.get(), *mine);
    // The state is already Loading before load() is called.
    EXPECT_EQ(page.model.state(), DeviceManagementModel::State::Loading);
    ASSERT_TRUE(page.load());
    ASSERT_EQ(page.model.state(), DeviceManagementModel::State::Loaded);
    EXPECT_EQ(page.model.headerText(), "2 perangkat aktif");
    ASSERT_EQ(page.model.devices().size(), 2);
    EXPECT_EQ(page.card(0)["name"], "Rumah");
    EXPECT_EQ(page.card(0)["isCurrent"], true);
    EXPECT_EQ(page.card(0)["canRevoke"], false);
    EXPECT_EQ(page.card(0)["subtitle"], "Terakhir dilihat 0 menit lalu");
    EXPECT_EQ(page.card(1)["name"], "Kantor");
    EXPECT_EQ(page.card(1)["isCurrent"], false);
    EXPECT_EQ(page.card(1)["canRevoke"], true);
}

// Rename and revoke each emit actionFinished and then read the list again; the waits below poll
// the reloaded cards. The new name is trimmed before it is stored.
TEST_F(SignedIn, rename_and_revoke_reach_the_backend_and_reload_the_list) {
    const auto other = pagestest::registerDevice(*client, pagestest::testPublicKey(8), "Kantor");
    const auto mine = pagestest::registerDevice(*client, pagestest::testPublicKey(9), "Rumah");
    ASSERT_TRUE(other && mine);
    DevicePage page(client.get(), *mine);
    ASSERT_TRUE(page.load());
    QSignalSpy finished(&page.model, &DeviceManagementModel::actionFinished);

    page.model.rename(*mine, "  Laptop kerja ");
    ASSERT_TRUE(finished.wait(10000));
    // The first argument of actionFinished is the success flag.
    EXPECT_EQ(finished.takeFirst().value(0), true);
    ASSERT_TRUE(waitFor(&page.model, &DeviceManagementModel::changed,
                        [&] { return page.card(0)["name"] == "Laptop kerja"; }));

    // The revoked device keeps its place in the list as an inactive card, and the header drops to
    // one active device.
    page.model.revoke(*other);
    ASSERT_TRUE(finished.wait(10000));
    ASSERT_TRUE(waitFor(&page.model, &DeviceManagementModel::changed,
                        [&] { return page.card(1)["subtitle"] == "Status: revoked"; }));
    EXPECT_EQ(page.card(1)["isActive"], false);
    EXPECT_EQ(page.card(1)["canRevoke"], false);
    EXPECT_EQ(page.model.headerText(), "1 perangkat aktif");
}

// One active and one revoked device. The revoked d2 lets the tests check both a refused revoke and
// a rename of a device that is not current.
constexpr char kTwoDevices[] = R"([{"id":"d1","name":"Laptop","status":"active"},
                                   {"id":"d2","name":"Lama","status":"revoked"}])";

// Each rename here is refused before any request: the same name, the same name padded with spaces,
// blank names, and an unknown id. The rpc count of zero shows that none was sent, and exactly two
// list reads, the first and the last, show that none of them reloaded the list either.
TEST(Devices, changes_that_are_no_change_send_nothing) {
    ScriptedHttpServer server;
    server.script("/rest/v1/devices", {ScriptedHttpServer::answer(200, kTwoDevices)});
    auto client = scriptedClient(server);
    DevicePage page(client.get(), QStringLiteral("d1"));
    ASSERT_TRUE(page.load());
    for (const char* name : {"Laptop", " Laptop ", "", "   "}) page.model.rename("d1", name);
    page.model.rename("nope", "Other");
    // This computer, a revoked device and an unknown one are never revoked.
    for (const char* id : {"d1", "d2", "nope"}) page.model.revoke(id);
    // A last read that the refused calls would have come before.
    ASSERT_TRUE(page.load());
    EXPECT_EQ(server.count("/rest/v1/rpc"), 0);
    EXPECT_EQ(server.count("/rest/v1/devices"), 2);
}

// The rename fails with a 500: actionFinished carries false, the list is not read again, the state
// stays Loaded, and the card keeps its old name because nothing is changed before the backend
// agrees.
TEST(Devices, a_failed_rename_is_not_shown_and_does_not_reload) {
    ScriptedHttpServer server;
    server.script("/rest/v1/devices", {ScriptedHttpServer::answer(200, kTwoDevices)});
    server.script("/rest/v1/rpc/rename_device", {ScriptedHttpServer::answer(500, R"({"message":"boom"})")});
    auto client = scriptedClient(server);
    DevicePage page(client.get());
    ASSERT_TRUE(page.load());
    QSignalSpy finished(&page.model, &DeviceManagementModel::actionFinished);
    page.model.rename("d2", "Baru");
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_EQ(finished.first().value(0), false);
    EXPECT_EQ(server.count("/rest/v1/devices"), 1);
    EXPECT_EQ(page.model.state(), DeviceManagementModel::State::Loaded);
    EXPECT_EQ(page.card(1)["name"], "Lama");
}

// The scripted list answers are used in order, first the failure and then an empty list. The
// failure text is a fixed prefix plus the server's message, and a successful retry clears it.
TEST(Devices, a_failed_list_shows_its_text_until_a_retry_succeeds) {
    ScriptedHttpServer server;
    server.script("/rest/v1/devices", {ScriptedHttpServer::answer(500, R"({"message":"boom"})"),
                                       ScriptedHttpServer::answer(200, "[]")});
    auto client = scriptedClient(server);
    DevicePage page(client.get());
    ASSERT_TRUE(page.load());
    ASSERT_EQ(page.model.state(), DeviceManagementModel::State::Failed);
    EXPECT_TRUE(page.model.failureText().startsWith("Gagal memuat perangkat: "));
    EXPECT_TRUE(page.model.failureText().contains("boom")) << page.model.failureText().toStdString();
    ASSERT_TRUE(page.load());
    EXPECT_EQ(page.model.state(), DeviceManagementModel::State::Loaded);
    EXPECT_TRUE(page.model.devices().isEmpty());
    EXPECT_EQ(page.model.headerText(), "0 perangkat aktif");
    EXPECT_TRUE(page.model.failureText().isEmpty());
}

// A second load while a list is shown keeps the state at Loaded, sets refreshing, and leaves the
// old two cards until the answer arrives. The new row has only an id, so its name falls back to
// the default and its subtitle is the same as an active device with no last-seen time.
TEST(Devices, a_reload_keeps_the_list_on_screen_until_the_new_one_arrives) {
    ScriptedHttpServer server;
    server.script("/rest/v1/devices", {ScriptedHttpServer::answer(200, kTwoDevices),
                                       ScriptedHttpServer::answer(200, R"([{"id":"d3"}])")});
    auto client = scriptedClient(server);
    DevicePage page(client.get());
    ASSERT_TRUE(page.load());
    page.model.load();
    EXPECT_EQ(page.model.state(), DeviceManagementModel::State::Loaded);
    EXPECT_TRUE(page.model.refreshing());
    EXPECT_EQ(page.model.devices().size(), 2);
    ASSERT_TRUE(
        waitFor(&page.model, &DeviceManagementModel::changed, [&] { return !page.model.refreshing(); }));
    ASSERT_EQ(page.model.devices().size(), 1);
    EXPECT_EQ(page.card(0)["name"], "Unknown Device");
    EXPECT_EQ(page.card(0)["subtitle"], "Aktif");
}

// Here the model follows a DeviceInitNotifier. reset() removes the stored id, and the marks are
// recomputed at once from the cards already held: card 0 stops being current and becomes
// revocable, while the list is still read only once.
TEST(Devices, the_mark_follows_the_stored_id_without_reading_the_list_again) {
    ScriptedHttpServer server;
    server.script("/rest/v1/devices", {ScriptedHttpServer::answer(200, kTwoDevices)});
    auto client = scriptedClient(server);
    QTemporaryDir tmp;
    Preferences prefs(tmp.filePath("prefs.ini"));
    setCurrentDeviceId(prefs, "d1");
    DeviceService service(client.get());
    DeviceInitNotifier registration(&service, &prefs, nullptr);
    DeviceManagementModel model(client.get(), &prefs, &registration);
    model.load();
    ASSERT_TRUE(waitFor(&model, &DeviceManagementModel::changed,
                        [&] { return model.state() == DeviceManagementModel::State::Loaded; }));
    EXPECT_EQ(model.deviceMaps().value(0).toMap()["isCurrent"], true);
    // Sign-out removes the stored id: no card is this computer any more.
    registration.reset();
    EXPECT_EQ(model.deviceMaps().value(0).toMap()["isCurrent"], false);
    EXPECT_EQ(model.deviceMaps().value(0).toMap()["canRevoke"], true);
    EXPECT_EQ(server.count("/rest/v1/devices"), 1);
}

}  // namespace
