// Deleting the account: the confirmation word and what the answers do.
#include "features/account/delete_account.h"

#include <gtest/gtest.h>

#include "shared/device_provider.h"
#include "shared/services/device_service.h"
#include "support/pages/page_models_fixture.h"

namespace {

// Registers one device first so the account has a row to lose. After deletion, signing back in
// with the same address must find the devices table empty, which shows that the account itself was
// removed and not only signed out.
TEST_F(SignedIn, delete_account_removes_it_and_signs_out) {
    const auto device = pagestest::registerDevice(*client, pagestest::testPublicKey(3));
    ASSERT_TRUE(device.has_value());
    DeleteAccountModel account(client.get());
    QSignalSpy deleted(&account, &DeleteAccountModel::deleted);
    // The spaces around the word are accepted because the word is compared after trimming.
    // deleting() turns true at once, before the backend has answered.
    account.deleteAccount("  DELETE ");
    EXPECT_TRUE(account.deleting());
    // Waits up to ten seconds for the deleted signal, so the signed-in check below runs only after
    // the model has finished.
    ASSERT_TRUE(deleted.wait(10000));
    EXPECT_FALSE(client->signedIn());
    // Signing in again makes a new, empty account.
    ASSERT_TRUE(dev.signIn(*client, QStringLiteral("ana@example.com")));
    const BackendResult devices = apptest::await(client->select("devices", RestQuery()));
    EXPECT_TRUE(devices.data.toArray().isEmpty());
}

// Each refused word leaves deleting() false and shows the red confirmation text, so the client is
// still signed in after all three. The check is case sensitive: lower case, mixed case and the
// empty string all fail.
TEST_F(SignedIn, delete_account_needs_the_word) {
    DeleteAccountModel account(client.get());
    for (const char* word : {"delete", "Delete", ""}) {
        account.deleteAccount(word);
        EXPECT_FALSE(account.deleting());
        EXPECT_EQ(SnackBarHost::instance()->text(), "Type DELETE to confirm.");
        EXPECT_TRUE(SnackBarHost::instance()->red());
    }
    EXPECT_TRUE(client->signedIn());
}

TEST_F(SignedIn, delete_account_clears_the_stored_device_id_and_signs_out) {
    // The preferences file sits in a temporary directory, so the stored device id starts absent
    // and nothing carries over to other tests.
    QTemporaryDir tmp;
    Preferences prefs(tmp.filePath("prefs.ini"));
    DeviceService service(client.get());
    // The notifier is given the client, which is how it learns of the deletion and resets itself;
    // its stored id must match the one written to the preferences before deletion starts.
    DeviceInitNotifier registration(&service, &prefs, client.get());
    registration.init(pagestest::testPublicKey(5));
    ASSERT_TRUE(waitFor(&registration, &DeviceInitNotifier::stateChanged,
                        [&] { return registration.kind() == DeviceInitNotifier::Kind::ready; }));
    ASSERT_EQ(getCurrentDeviceId(prefs), registration.deviceId());

    DeleteAccountModel account(client.get());
    QSignalSpy deleted(&account, &DeleteAccountModel::deleted);
    account.deleteAccount("DELETE");
    ASSERT_TRUE(deleted.wait(10000));
    // The deleted signal alone is not taken as proof of the reset: the test also waits for the
    // notifier to reach idle before reading the preferences.
    ASSERT_TRUE(waitFor(&registration, &DeviceInitNotifier::stateChanged,
                        [&] { return registration.kind() == DeviceInitNotifier::Kind::idle; }));
    EXPECT_FALSE(getCurrentDeviceId(prefs).has_value());
    EXPECT_TRUE(registration.deviceId().isEmpty());
    EXPECT_FALSE(client->signedIn());
}

// A server error and a 202 must both be treated as failure: deleting ends, the generic text shows,
// and the logout endpoint is never called. A new scripted server and client for each status keep
// the request counts apart.
TEST(DeleteAccount, refusal_or_other_status_keeps_the_user_signed_in) {
    for (int status : {500, 202}) {
        ScriptedHttpServer server;
        server.script("/functions/v1/delete_account",
                      {ScriptedHttpServer::answer(status, R"({"ok":false})")});
        auto client = scriptedClient(server);
        DeleteAccountModel account(client.get());
        account.deleteAccount("DELETE");
        ASSERT_TRUE(waitFor(&account, &DeleteAccountModel::changed, [&] { return !account.deleting(); }));
        EXPECT_EQ(SnackBarHost::instance()->text(), "Unable to delete account. Please try again later.")
            << status;
        EXPECT_EQ(server.count("/auth/v1/logout"), 0);
        // Hiding the snack bar between rounds stops the text left by one status from passing the
        // check for the next.
        SnackBarHost::instance()->hide();
    }
}

}  // namespace
