// The usage tab against the dev backend and a scripted failure.
#include "features/usage/usage_model.h"

#include <gtest/gtest.h>

#include "support/pages/page_models_fixture.h"

namespace {

TEST_F(SignedIn, usage_shows_todays_traffic_and_sessions) {
    const auto device = pagestest::registerDevice(*client, pagestest::testPublicKey(1));
    ASSERT_TRUE(device.has_value());
    ASSERT_TRUE(pagestest::recordSession(*client, *device, "de-fra", 1000, 24));
    ASSERT_TRUE(pagestest::recordSession(*client, *device, "sg-sin", 1048576, 0));
    UsageModel usage(client.get());
    EXPECT_EQ(usage.state(), UsageModel::State::Loading);
    usage.read();
    ASSERT_TRUE(
        waitFor(&usage, &UsageModel::changed, [&] { return usage.state() != UsageModel::State::Loading; }));
    ASSERT_EQ(usage.state(), UsageModel::State::Loaded);
    EXPECT_EQ(usage.totalText(), "1.0 MB");
    EXPECT_EQ(usage.sessionsText(), "2 sesi hari ini");
}

TEST(Usage, failure_shows_the_error_until_a_refresh_succeeds) {
    ScriptedHttpServer server;
    server.script("/functions/v1/get_entitlement",
                  {ScriptedHttpServer::answer(500, R"({"code":"BOOM"})"),
                   ScriptedHttpServer::answer(500, "{}"), ScriptedHttpServer::answer(200, "[1]")});
    auto client = scriptedClient(server);
    UsageModel usage(client.get());
    usage.read();
    ASSERT_TRUE(
        waitFor(&usage, &UsageModel::changed, [&] { return usage.state() == UsageModel::State::Failed; }));
    // A second read keeps the cached outcome; a refresh that fails again keeps the error.
    usage.read();
    EXPECT_FALSE(usage.refreshing());
    usage.refresh();
    ASSERT_TRUE(waitFor(&usage, &UsageModel::changed, [&] { return !usage.refreshing(); }));
    EXPECT_EQ(usage.state(), UsageModel::State::Failed);
    // An answer that is not an object: zero bytes and no sessions.
    usage.refresh();
    ASSERT_TRUE(waitFor(&usage, &UsageModel::changed, [&] { return !usage.refreshing(); }));
    EXPECT_EQ(usage.state(), UsageModel::State::Loaded);
    EXPECT_EQ(usage.totalText(), "0 B");
    EXPECT_EQ(usage.sessionsText(), "0 sesi hari ini");
    EXPECT_EQ(server.count("/functions/v1/get_entitlement"), 3);
}

}  // namespace
