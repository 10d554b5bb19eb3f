// The server screen in the real window over the dev backend: groups, filters, search,
// favourites, choosing a city or Velomax, and the empty list with its refresh.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "features/home/home_model.h"
#include "features/servers/server_model.h"
#include "support/app/app_test_support.h"
#include "support/screens/screen_harness.h"
#include "support/screens/servers.h"
#include "support/screens/vpn_rig.h"
#include "support/vpn/vpn_test_support.h"

namespace {

using screentest::ScreenHarness;
using screentest::VpnRig;

const QByteArray kDown = R"({"phase":"disconnected","connected":false})";
const char kKey[] = "mGl1Iq0QqvG8JpQ2nX6bZrbnHx0bU3yQ8D1yGJr0C2s=";

// A signed-in returning user on the home tab once its start-up sequence has run.
class ServerScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!dev.started()) GTEST_SKIP() << "no dev backend: " << dev.startError().toStdString();
        // Only status and public_key replies are scripted, because no test here connects the
        // tunnel.
        bridge.script("status ok " + kDown + "\npublic_key ok {\"public_key\":\"" + kKey + "\"}\n");
        h = std::make_unique<ScreenHarness>(dev.url());
        // Signing in before start(), with onboarding and terms marked done, makes the app open on
        // /home as a returning user.
        ASSERT_TRUE(dev.signIn(h->backend(), QStringLiteral("servers@example.com")));
        h->prefs().finishOnboarding();
        h->prefs().acceptTerms();
        // The rig is built on the harness's backend and prefs before start(), so the home screen
        // runs against its controller.
        rig = std::make_unique<VpnRig>(&h->backend(), &h->prefs());
    }

    // Kept out of SetUp because each test has to set the backend's server list before the app
    // starts and fetches it.
    void startAtHome() {
        ASSERT_TRUE(h->start());
        ASSERT_TRUE(h->waitLocation(QStringLiteral("/home")));
        auto* home = h->waitModel<HomeModel>();
        ASSERT_NE(home, nullptr);
        QSignalSpy done(home, &HomeModel::sequenceFinished);
        // The server tab is opened only after this signal, so the controller's start-up is done
        // before any click.
        ASSERT_TRUE(done.wait(20000));
    }

    // Opens the server tab from the home screen's server button.
    void openServers() {
        h->click(h->waitItem(QStringLiteral("serverButton")));
        ASSERT_TRUE(h->waitLocation(QStringLiteral("/servers")));
        servers = h->waitModel<ServerModel>();
        ASSERT_NE(servers, nullptr);
        // One frame more, so the list's delegates exist before the first `shown` check.
        h->waitFrame();
    }

    // An item counts as shown when the harness can find it by object name.
    bool shown(const QString& name) { return h->item(name) != nullptr; }

    // Waits for frames until `name` is shown (or, with `wanted` false, gone).
    bool waitShown(const QString& name, bool wanted = true) {
        // Gives up after 50 frames; the caller then gets false from the final check.
        for (int i = 0; i < 50 && shown(name) != wanted; ++i) h->waitFrame();
        return shown(name) == wanted;
    }

    apptest::DevBackend dev;
    vpntest::FakeBridge bridge;
    std::unique_ptr<ScreenHarness> h;
    std::unique_ptr<VpnRig> rig;
    ServerModel* servers = nullptr;
};

TEST_F(ServerScreenTest, groups_open_by_header_and_show_flags_or_badges) {
    ASSERT_TRUE(screentest::setServers(dev, screentest::sampleServerList()));
    startAtHome();
    openServers();
    // Smart selection is on at first: the card is active, no group is open.
    EXPECT_TRUE(h->item(QStringLiteral("velomaxCard"))->property("active").toBool());
    EXPECT_FALSE(shown(QStringLiteral("cityRow_de-ber")));
    // A group's subtitle counts cities rather than servers, and a group with a single city (JP)
    // names that city instead.
    EXPECT_EQ(h->text(QStringLiteral("groupSubtitle_DE")), "2 cities");
    EXPECT_EQ(h->text(QStringLiteral("groupSubtitle_JP")), "Tokyo");
    // Country groups show a flag; the LAB group shows a badge and no flag.
    EXPECT_TRUE(shown(QStringLiteral("flag_DE")));
    EXPECT_FALSE(shown(QStringLiteral("badge_DE")));
    EXPECT_TRUE(shown(QStringLiteral("badge_LAB")));
    EXPECT_FALSE(shown(QStringLiteral("flag_LAB")));

    h->click(h->item(QStringLiteral("groupHeader_DE")));
    ASSERT_TRUE(waitShown(QStringLiteral("cityRow_de-ber")));
    EXPECT_TRUE(shown(QStringLiteral("cityRow_de-fra")));
    // A second server in the same city does not get a row of its own.
    EXPECT_FALSE(shown(QStringLiteral("cityRow_de-fra-2")));  // the same city again
    // Opening one group closes the other, as the next two checks confirm; a second click on the
    // open header closes it.
    h->click(h->item(QStringLiteral("groupHeader_JP")));
    ASSERT_TRUE(waitShown(QStringLiteral("cityRow_jp-tyo")));
    EXPECT_FALSE(shown(QStringLiteral("cityRow_de-ber")));
    h->click(h->item(QStringLiteral("groupHeader_JP")));
    EXPECT_TRUE(waitShown(QStringLiteral("cityRow_jp-tyo"), false));
}

TEST_F(ServerScreenTest, favourites_filter_and_search) {
    ASSERT_TRUE(screentest::setServers(dev, screentest::sampleServerList()));
    startAtHome();
    openServers();
    h->click(h->item(QStringLiteral("groupHeader_JP")));
    QQuickItem* heart = h->waitItem(QStringLiteral("favouriteButton_jp-tyo"));
    ASSERT_NE(heart, nullptr);
    EXPECT_EQ(heart->property("tooltip").toString(), "Add favourite");
    h->click(heart);
    h->waitFrame();
    // Favourites are stored in prefs as a JSON array of server ids.
    EXPECT_EQ(h->prefs().value(prefkeys::favoriteServers).toString(), R"(["jp-tyo"])");
    heart = h->waitItem(QStringLiteral("favouriteButton_jp-tyo"));
    EXPECT_EQ(heart->property("tooltip").toString(), "Remove favourite");

    h->click(h->item(QStringLiteral("filter_favourites")));
    // The favourites filter hides every group without a favourite, here DE.
    ASSERT_TRUE(waitShown(QStringLiteral("groupHeader_DE"), false));
    EXPECT_TRUE(shown(QStringLiteral("groupHeader_JP")));
    // Un-favouriting the last favourite while that filter is on empties the list and shows the
    // favourites-specific message.
    h->click(h->waitItem(QStringLiteral("favouriteButton_jp-tyo")));
    ASSERT_TRUE(waitShown(QStringLiteral("noMatchText")));
    EXPECT_EQ(h->text(QStringLiteral("noMatchText")), "No favourite servers.");
    EXPECT_EQ(h->prefs().value(prefkeys::favoriteServers).toString(), "[]");

    h->click(h->item(QStringLiteral("filter_gaming")));
    // The gaming filter includes the SG group, leaves out JP, and narrows US to Los Angeles.
    ASSERT_TRUE(waitShown(QStringLiteral("groupHeader_SG")));
    EXPECT_FALSE(shown(QStringLiteral("groupHeader_JP")));
    EXPECT_EQ(h->text(QStringLiteral("groupSubtitle_US")), "Los Angeles");

    // A search within "All": part of a city keeps only that city, nothing matching says so.
    h->click(h->item(QStringLiteral("filter_all")));
    h->click(h->item(QStringLiteral("searchInput")));
    h->type(QStringLiteral("berl"));
    ASSERT_TRUE(waitShown(QStringLiteral("groupHeader_JP"), false));
    EXPECT_EQ(h->text(QStringLiteral("groupSubtitle_DE")), "Berlin");
    // Typing appends to the field, so the query becomes `berlxx` and matches nothing.
    h->type(QStringLiteral("xx"));
    ASSERT_TRUE(waitShown(QStringLiteral("noMatchText")));
    EXPECT_EQ(h->text(QStringLiteral("noMatchText")), "No servers match this filter.");
    EXPECT_EQ(servers->query(), "berlxx");
}

TEST_F(ServerScreenTest, a_city_or_velomax_is_chosen_and_home_shows_it) {
    ASSERT_TRUE(screentest::setServers(dev, screentest::sampleServerList()));
    startAtHome();
    openServers();
    h->click(h->item(QStringLiteral("groupHeader_US")));
    h->click(h->waitItem(QStringLiteral("cityRow_us-nyc")));
    ASSERT_TRUE(h->waitLocation(QStringLiteral("/home")));
    // Picking a city turns smart selection off and makes that city the controller's selection.
    EXPECT_FALSE(rig->controller().smartServer());
    EXPECT_EQ(rig->controller().selected()->id, "us-nyc");
    h->waitFrame();
    EXPECT_EQ(h->text(QStringLiteral("serverButton")), "United States - New York");

    // Back on the tab: the chosen city's group is open, marked, and its header keeps it open.
    h->router().goBranch(1);
    ASSERT_TRUE(h->waitLocation(QStringLiteral("/servers")));
    QQuickItem* row = h->waitItem(QStringLiteral("cityRow_us-nyc"));
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(h->item(QStringLiteral("velomaxCard"))->property("active").toBool());
    // A click on the header of the chosen city's group leaves it open instead of closing it.
    h->click(h->item(QStringLiteral("groupHeader_US")));
    h->waitFrame();
    EXPECT_TRUE(shown(QStringLiteral("cityRow_us-nyc")));

    // Choosing Velomax turns smart selection back on and also returns to /home.
    h->click(h->item(QStringLiteral("velomaxCard")));
    ASSERT_TRUE(h->waitLocation(QStringLiteral("/home")));
    EXPECT_TRUE(rig->controller().smartServer());
    h->waitFrame();
    EXPECT_EQ(h->text(QStringLiteral("serverButton")), "Velomax");
}

TEST_F(ServerScreenTest, an_empty_list_says_so_and_refresh_loads_the_new_list) {
    ASSERT_TRUE(screentest::setServers(dev, {}));
    startAtHome();
    openServers();
    ASSERT_TRUE(waitShown(QStringLiteral("noServersText")));
    EXPECT_EQ(h->text(QStringLiteral("noServersText")), "No servers available.");
    // With no servers, the Velomax card is hidden as well as the groups.
    EXPECT_FALSE(shown(QStringLiteral("velomaxCard")));

    // The new list exists only at the backend until the refresh button fetches it.
    ASSERT_TRUE(screentest::setServers(dev, screentest::sampleServerList()));
    QSignalSpy finished(servers, &ServerModel::refreshFinished);
    h->click(h->item(QStringLiteral("refreshButton")));
    // The click waits for frames: the refresh may have finished while it ran.
    ASSERT_TRUE(!finished.isEmpty() || finished.wait(15000));
    ASSERT_TRUE(waitShown(QStringLiteral("velomaxCard")));
    EXPECT_FALSE(shown(QStringLiteral("noServersText")));
    EXPECT_TRUE(shown(QStringLiteral("groupHeader_SG")));
}

TEST_F(ServerScreenTest, the_tab_keeps_its_filter_and_search_while_another_tab_is_shown) {
    ASSERT_TRUE(screentest::setServers(dev, screentest::sampleServerList()));
    startAtHome();
    openServers();
    h->click(h->item(QStringLiteral("filter_gaming")));
    h->click(h->item(QStringLiteral("searchInput")));
    h->type(QStringLiteral("sing"));
    h->router().goBranch(0);
    ASSERT_TRUE(h->waitLocation(QStringLiteral("/home")));
    h->router().goBranch(1);
    ASSERT_TRUE(h->waitLocation(QStringLiteral("/servers")));
    h->waitFrame();
    // The tab keeps the same ServerModel instance across the branch switch, which is what keeps
    // the filter and query.
    EXPECT_EQ(servers, h->model<ServerModel>());
    EXPECT_EQ(servers->filterName(), "gaming");
    EXPECT_EQ(h->item(QStringLiteral("searchInput"))->property("text").toString(), "sing");
    EXPECT_TRUE(shown(QStringLiteral("groupHeader_SG")));
    EXPECT_FALSE(shown(QStringLiteral("groupHeader_US")));
}

}  // namespace
