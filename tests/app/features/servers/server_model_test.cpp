// The server screen's rules without a window: filter, search, grouping, favourites and the
// model over a real controller with a scripted server list.
#include "features/servers/server_model.h"

#include <gtest/gtest.h>

#include <QLocale>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "core/preferences.h"
#include "core/router.h"
#include "features/servers/country_flag.h"
#include "features/servers/favourites.h"
#include "features/servers/server_list.h"
#include "src/vesk_core.h"
#include "src/vpn_controller.h"
#include "support/vpn/fake_provisioner.h"
#include "support/vpn/vpn_test_support.h"

namespace {

// Builds a server from the four fields these rules read; every other field keeps its default.
VpnServer server(const char* id, const char* name, const char* region, QStringList tags = {}) {
    VpnServer s;
    s.id = QString::fromUtf8(id);
    s.name = QString::fromUtf8(name);
    s.regionCode = QString::fromUtf8(region);
    s.tags = std::move(tags);
    return s;
}

// Reduces servers to their ids in order, so each comparison checks order as well as membership.
QStringList ids(const QList<VpnServer>& servers) {
    QStringList out;
    for (const VpnServer& s : servers) out << s.id;
    return out;
}

// Germany with two cities (one listed twice), Japan, Brazil in lower case, and a code of three letters.
QList<VpnServer> sampleServers() {
    // de-fra-2 differs from de-fra only in the letter case of its city and region. de-fra's
    // streaming tag and br-sao's gaming tag both count for the gaming filter.
    return {
        server("de-fra", "Germany - Frankfurt am Main", "DE", {QStringLiteral("streaming")}),
        server("jp-tyo", "Japan", "JP"),
        server("de-ber", "Germany, Berlin", "DE"),
        server("de-fra-2", "Germany - frankfurt AM main", "de"),
        server("br-sao", "Brazil, Sao Paulo", "br", {QStringLiteral("gaming")}),
        server("xyz-1", "Lab Node", "xyz"),
    };
}

// The app's own names where it has one, Qt's locale data for every other ISO code: no code of a
// country shows as its letters.
TEST(ServerNames, every_iso_country_code_has_its_name) {
    // The code's case does not matter: SE and se give the same name.
    EXPECT_EQ(regionName(QStringLiteral("SE")), "Sweden");
    EXPECT_EQ(regionName(QStringLiteral("se")), "Sweden");
    EXPECT_EQ(regionName(QStringLiteral("KR")), "South Korea");
    EXPECT_EQ(regionName(QStringLiteral("GB")), "United Kingdom");
    EXPECT_EQ(regionName(QStringLiteral("AE")), "United Arab Emirates");
    int named = 0;
    // Walks every QLocale territory after AnyTerritory and keeps only two-letter codes, passing
    // them lower-cased. Each must come back as a real name, never as the code itself.
    for (int t = QLocale::AnyTerritory + 1; t <= QLocale::LastTerritory; ++t) {
        const QString code = QLocale::territoryToCode(QLocale::Territory(t));
        if (code.size() != 2) continue;
        const QString name = regionName(code.toLower());
        EXPECT_NE(name, code) << code.toStdString();
        EXPECT_FALSE(name.isEmpty()) << code.toStdString();
        ++named;
    }
    // More than 240 names checked shows the loop really ran over the locale table rather than
    // passing by skipping everything.
    EXPECT_GT(named, 240);
    // Not a country: shown as it came, upper-cased.
    for (const char* code : {"xyz", "zz", "x1", "", "SWE"})
        EXPECT_EQ(regionName(QString::fromUtf8(code)), QString::fromUtf8(code).toUpper()) << code;
}

TEST(ServerFilter, filter_and_search) {
    // gone-1 is a favourite with no server behind it, so it must simply match nothing.
    const QStringList favs = {QStringLiteral("jp-tyo"), QStringLiteral("gone-1")};
    const struct {
        ServerFilter filter;
        const char* query;
        QStringList kept;
    } cases[] = {
        {ServerFilter::all, "", {"de-fra", "jp-tyo", "de-ber", "de-fra-2", "br-sao", "xyz-1", "ch-zrh", "se-sto"}},
        {ServerFilter::favourites, "", {"jp-tyo"}},
        {ServerFilter::gaming, "", {"de-fra", "br-sao"}},
        // Part of a country name in any case keeps all its cities; a city keeps only that city.
        {ServerFilter::all, "gERm", {"de-fra", "de-ber", "de-fra-2"}},
        {ServerFilter::all, "berl", {"de-ber"}},
        {ServerFilter::all, "são", {"br-sao"}},
        // Accents and case count on neither side.
        {ServerFilter::all, "sao", {"br-sao"}},
        {ServerFilter::all, "SAO PAULO", {"br-sao"}},
        {ServerFilter::all, "zurich", {"ch-zrh"}},
        {ServerFilter::all, "ZÜR", {"ch-zrh"}},
        {ServerFilter::all, "sweden", {"se-sto"}},
        {ServerFilter::all, "XYZ", {"xyz-1"}},
        {ServerFilter::all, "atlantis", {}},
        {ServerFilter::gaming, "germany", {"de-fra"}},
        {ServerFilter::favourites, "germany", {}},
    };
    // Besides the sample: a city with an accent and a country outside the app's own names.
    const QList<VpnServer> servers =
        sampleServers() + QList<VpnServer>{server("ch-zrh", "Switzerland - Zürich", "CH"),
                                           server("se-sto", "Sweden - Stockholm", "SE")};
    // Survivors keep input order. The query is matched without case or accents against the server
    // name and the country name, so XYZ finds Lab Node. Query and filter must both hold.
    for (const auto& c : cases) {
        EXPECT_EQ(ids(filterServers(servers, c.filter, favs, QString::fromUtf8(c.query))), c.kept) << c.query;
    }
}

TEST(ServerGroups, one_server_per_city_grouped_by_code_and_sorted_by_name) {
    // Groups come out sorted by country name, and the lower-case br and unknown xyz are
    // upper-cased into their codes. Within Germany, Berlin's row comes before Frankfurt's although
    // Frankfurt was listed first.
    const QList<ServerGroup> groups = groupServers(sampleServers());
    const struct {
        const char* code;
        const char* country;
        QStringList cities;
        const char* subtitle;
    } expected[] = {
        {"BR", "Brazil", {"br-sao"}, "São Paulo"},
        {"DE", "Germany", {"de-ber", "de-fra"}, "2 cities"},
        {"JP", "Japan", {"jp-tyo"}, "Japan"},
        {"XYZ", "XYZ", {"xyz-1"}, "Lab Node"},
    };
    // Asserting the count first keeps the loop from indexing past the end.
    ASSERT_EQ(groups.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const ServerGroup& g = groups[qsizetype(i)];
        EXPECT_EQ(g.code, expected[i].code);
        EXPECT_EQ(g.countryName, expected[i].country);
        EXPECT_EQ(ids(g.cities), expected[i].cities) << expected[i].code;
        // One city gives that city's name, shown here with an accent the server name lacks. A
        // country with no city gives the country name, an unknown code gives the server name, and
        // two cities give a count.
        EXPECT_EQ(groupSubtitle(g), QString::fromUtf8(expected[i].subtitle));
    }
    // The second Frankfurt server is a member of its group but no row of its own.
    EXPECT_EQ(ids(groups[1].members), (QStringList{"de-fra", "de-ber", "de-fra-2"}));
}

TEST(ServerGroups, dedupe_keeps_the_first_server_of_each_city_in_order) {
    const QList<VpnServer> servers = {server("a", "Germany - Berlin", "DE"), server("b", "Japan", "JP"),
                                      server("c", "germany - BERLIN", "DE"), server("d", "Germany", "DE")};
    // c repeats Berlin in another case and is dropped, while d, a Germany server with no city,
    // counts as a city of its own; survivors keep their input order.
    EXPECT_EQ(ids(dedupeCities(servers)), (QStringList{"a", "b", "d"}));
}

TEST(ServerGroups, flag_for_two_letters_else_a_badge) {
    const struct {
        const char* code;
        bool isFlag;
        const char* shown;
    } cases[] = {
        {"de", true, "DE"}, {" gb ", true, "GB"}, {"USA", false, "USA"},
        {"", false, "?"},   {"  ", false, "?"},   {"1A", false, "1A"},
    };
    // Codes are trimmed and upper-cased. Exactly two letters make a flag and anything else a badge
    // showing the text, while an empty or blank code shows a question mark.
    for (const auto& c : cases) {
        const FlagMark m = flagMark(QString::fromUtf8(c.code));
        EXPECT_EQ(m.isFlag, c.isFlag) << c.code;
        EXPECT_EQ(m.code, c.shown) << c.code;
    }
    // The packaged flag set is built into the app.
    EXPECT_TRUE(hasCountryFlag(QStringLiteral("DE")));
    // The lookup takes either case, so lower-case jp finds its image.
    EXPECT_FALSE(countryFlagImage(QStringLiteral("jp")).isNull());
    EXPECT_FALSE(hasCountryFlag(QStringLiteral("XX")));
}

TEST(ServerGroups, no_match_text_by_filter) {
    // Each filter has its own no-match text.
    EXPECT_EQ(noMatchText(ServerFilter::favourites), "No favourite servers.");
    EXPECT_EQ(noMatchText(ServerFilter::gaming), "No gaming or streaming servers.");
    EXPECT_EQ(noMatchText(ServerFilter::all), "No servers match this filter.");
}

TEST(Favourites, stored_text_reads_as_the_text_elements_of_a_list) {
    const struct {
        const char* stored;
        QStringList ids;
    } cases[] = {
        {R"(["de-fra","jp-tyo"])", {"de-fra", "jp-tyo"}},
        {R"(["de-fra",7,null,{"id":"x"},"sg-sin"])", {"de-fra", "sg-sin"}},
        {R"({"ids":["de-fra"]})", {}},
        {R"("de-fra")", {}},
        {"[\"de-fra\"", {}},
        {"", {}},
    };
    // Only a JSON array counts, and only its string elements. An object, a bare string, truncated
    // JSON or empty text each give no ids.
    for (const auto& c : cases)
        EXPECT_EQ(favourites::fromText(QString::fromUtf8(c.stored)), c.ids) << c.stored;
}

// A controller over a scripted server list, its preferences in a file of their own, and a router.
class ServerModelTest : public ::testing::Test {
protected:
    // The server list is scripted before loadServers is awaited, so every model built later sees
    // the sample. The preferences file sits in a fresh temporary directory, so each test starts
    // with nothing stored. The router starts on /servers so a later move to /home can be seen.
    void SetUp() override {
        prov.servers = sampleServers();
        prefs = std::make_unique<Preferences>(tmp.filePath(QStringLiteral("prefs.ini")));
        vpn = std::make_unique<VpnController>(&prov, &core, prefs.get(), &pings);
        ASSERT_TRUE(vpntest::awaitTask(vpn->loadServers()));
        router.go(QStringLiteral("/servers"));
    }
    void TearDown() override {
        // dispose is called only when SetUp got as far as creating the controller.
        if (vpn) vpn->dispose();
    }
    std::unique_ptr<ServerModel> model() {
        // Each call builds a new model over the same controller, store and router, so several
        // models can observe one state.
        return std::make_unique<ServerModel>(vpn.get(), prefs.get(), &router);
    }
    // Collects the codes of the groups the model reports open, in the order of its built groups.
    static QStringList openCodes(const ServerModel& m) {
        QStringList out;
        for (const ServerGroup& g : m.builtGroups())
            if (m.isOpen(g)) out << g.code;
        return out;
    }

    // Members are destroyed in reverse order. The directory therefore outlives the preferences
    // file inside it, and the controller goes before the provisioner, core, ping service and
    // preferences it was given.
    QTemporaryDir tmp;
    vpntest::FakeProvisioner prov;
    VeskCore core;
    PingService pings{PingOptions{{1}, 100, 5}};
    std::unique_ptr<Preferences> prefs;
    std::unique_ptr<VpnController> vpn;
    Router router{[] { return true; }};
};

TEST_F(ServerModelTest, favourites_are_persisted_in_the_order_added) {
    auto m = model();
    EXPECT_TRUE(m->favouriteIds().isEmpty());
    m->toggleFavorite(QStringLiteral("jp-tyo"));
    m->toggleFavorite(QStringLiteral("de-fra"));
    m->toggleFavorite(QStringLiteral("br-sao"));
    // Toggling de-fra a second time removes it, so the stored array keeps jp-tyo and br-sao in the
    // order they were added.
    m->toggleFavorite(QStringLiteral("de-fra"));
    EXPECT_EQ(prefs->value(prefkeys::favoriteServers).toString(), R"(["jp-tyo","br-sao"])");
    // Flushing to the file lets the second store below read the values back.
    prefs->sync();

    // A new screen over a new store on the same file reads them back.
    Preferences again(tmp.filePath(QStringLiteral("prefs.ini")));
    ServerModel next(vpn.get(), &again, &router);
    EXPECT_EQ(next.favouriteIds(), (QStringList{"jp-tyo", "br-sao"}));
    // Filtered groups still sort by country name, so BR comes before JP whatever the order of
    // adding.
    next.setFilter(ServerFilter::favourites);
    QStringList codes;
    for (const ServerGroup& g : next.builtGroups()) codes << g.code;
    EXPECT_EQ(codes, (QStringList{"BR", "JP"}));
}

TEST_F(ServerModelTest, a_broken_stored_value_is_no_favourites_and_is_replaced_on_the_next_toggle) {
    // The broken text is stored before the model exists, so the model reads it when it is built.
    prefs->setValue(prefkeys::favoriteServers, QStringLiteral("{not json"));
    auto m = model();
    EXPECT_TRUE(m->favouriteIds().isEmpty());
    m->setFilter(ServerFilter::favourites);
    EXPECT_EQ(m->emptyText(), "No favourite servers.");
    // The toggle writes a fresh array over the broken text, and once the filter has a match the
    // empty text clears.
    m->toggleFavorite(QStringLiteral("de-ber"));
    EXPECT_EQ(prefs->value(prefkeys::favoriteServers).toString(), R"(["de-ber"])");
    EXPECT_EQ(m->emptyText(), "");
}

TEST_F(ServerModelTest, smart_selection_marks_nothing_and_opens_no_group) {
    // With smart selection no server is chosen. Nothing is marked, no group is held open, and no
    // city map in groups() has selected set.
    vpn->enableSmartServer();
    auto m = model();
    EXPECT_TRUE(m->smartServer());
    EXPECT_EQ(m->markedId(), std::nullopt);
    EXPECT_TRUE(openCodes(*m).isEmpty());
    for (const QVariant& g : m->groups()) {
        for (const QVariant& c : g.toMap()[QStringLiteral("cities")].toList())
            EXPECT_FALSE(c.toMap()[QStringLiteral("selected")].toBool());
    }
}

TEST_F(ServerModelTest, the_chosen_servers_group_stays_open_and_one_other_may_open) {
    ASSERT_TRUE(vpn->selectServerById(QStringLiteral("de-ber")));
    auto m = model();
    EXPECT_EQ(openCodes(*m), QStringList{"DE"});
    // The group holding the chosen server cannot be closed from its header. Besides it, at most
    // one other group is open, so opening BR closes JP and toggling BR again closes it.
    m->toggleGroup(QStringLiteral("DE"));
    m->toggleGroup(QStringLiteral("DE"));
    EXPECT_EQ(openCodes(*m), QStringList{"DE"});  // its header cannot close it
    m->toggleGroup(QStringLiteral("JP"));
    EXPECT_EQ(openCodes(*m), (QStringList{"DE", "JP"}));
    m->toggleGroup(QStringLiteral("BR"));
    EXPECT_EQ(openCodes(*m), (QStringList{"BR", "DE"}));
    m->toggleGroup(QStringLiteral("BR"));
    EXPECT_EQ(openCodes(*m), QStringList{"DE"});
}

TEST_F(ServerModelTest, a_group_holding_the_chosen_server_behind_its_city_stays_open) {
    // The second Frankfurt server has no row, but its group still holds the selection.
    ASSERT_TRUE(vpn->selectServerById(QStringLiteral("de-fra-2")));
    auto m = model();
    // The open group is found through its members, not only through its city rows.
    EXPECT_EQ(openCodes(*m), QStringList{"DE"});
}

TEST_F(ServerModelTest, choosing_a_city_or_velomax_goes_home) {
    auto m = model();
    // The first server of a city is the one a city row chooses.
    EXPECT_TRUE(m->chooseServer(QStringLiteral("de-fra")));
    // Choosing a server turns smart selection off, selects it, moves to /home and makes it the
    // marked id.
    EXPECT_FALSE(vpn->smartServer());
    EXPECT_EQ(vpn->selected()->id, "de-fra");
    EXPECT_EQ(router.location(), "/home");
    EXPECT_EQ(m->markedId(), QStringLiteral("de-fra"));

    // The router goes back to /servers so the next move home can be seen.
    router.go(QStringLiteral("/servers"));
    m->chooseSmart();
    EXPECT_TRUE(vpn->smartServer());
    EXPECT_EQ(router.location(), "/home");

    router.go(QStringLiteral("/servers"));
    // An unknown id is refused and leaves the location unchanged.
    EXPECT_FALSE(m->chooseServer(QStringLiteral("nowhere")));
    EXPECT_EQ(router.location(), "/servers");
}

TEST_F(ServerModelTest, empty_texts) {
    auto m = model();
    // A query with no match shows the all-filter text.
    m->setQuery(QStringLiteral("atlantis"));
    EXPECT_TRUE(m->groups().isEmpty());
    EXPECT_EQ(m->emptyText(), "No servers match this filter.");
    m->setQuery(QString());
    m->setFilterName(QStringLiteral("gaming"));
    EXPECT_EQ(m->filterName(), "gaming");
    // Gaming still has de-fra and br-sao, so there is no empty text.
    EXPECT_EQ(m->emptyText(), "");
    prov.servers = {server("jp-tyo", "Japan", "JP")};
    // The model follows a reload of the controller's list without being rebuilt; with only Japan
    // left, the gaming filter is empty and its text shows.
    ASSERT_TRUE(vpntest::awaitTask(vpn->loadServers()));
    EXPECT_EQ(m->emptyText(), "No gaming or streaming servers.");

    prov.servers.clear();
    ASSERT_TRUE(vpntest::awaitTask(vpn->loadServers()));
    EXPECT_FALSE(m->hasServers());
    EXPECT_EQ(m->emptyText(), "");  // the screen shows "No servers available." instead
}

TEST_F(ServerModelTest, a_failed_refresh_keeps_the_list_and_shows_nothing) {
    auto m = model();
    const QVariantList before = m->groups();
    prov.loadError = AppError::badState(QStringLiteral("list_servers failed"));
    // The spy is created before refresh so the finish signal cannot be missed.
    QSignalSpy finished(m.get(), &ServerModel::refreshFinished);
    m->refresh();
    // refreshing is true as soon as refresh returns, and the finish signal comes later; the wait
    // allows up to five seconds.
    EXPECT_TRUE(m->refreshing());
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_FALSE(m->refreshing());
    // The failure leaves the groups as they were and sets no error message on the controller.
    EXPECT_EQ(m->groups(), before);
    EXPECT_TRUE(vpn->errorMessage().isEmpty());

    prov.loadError.reset();
    prov.servers.append(server("sg-sin", "Singapore", "SG"));
    m->refresh();
    ASSERT_TRUE(finished.wait(5000));
    // Singapore is a new country, so the successful refresh adds exactly one group.
    EXPECT_EQ(m->groups().size(), before.size() + 1);
}

TEST_F(ServerModelTest, groups_change_only_when_what_they_show_changes) {
    auto m = model();
    QSignalSpy groups(m.get(), &ServerModel::groupsChanged);
    // Allowing LAN changes nothing the groups show, so no signal fires; a favourite toggle does
    // change them and fires exactly once.
    vpn->setAllowLan(!vpn->allowLan());
    EXPECT_EQ(groups.count(), 0);
    m->toggleFavorite(QStringLiteral("jp-tyo"));
    EXPECT_EQ(groups.count(), 1);
}

TEST_F(ServerModelTest, group_maps_carry_the_flag_or_the_badge) {
    auto m = model();
    QHash<QString, QVariantMap> byCode;
    for (const QVariant& g : m->groups())
        byCode.insert(g.toMap()[QStringLiteral("code")].toString(), g.toMap());
    // A two-letter code fills flag and leaves badge empty; for XYZ it is the other way round.
    EXPECT_EQ(byCode[QStringLiteral("BR")][QStringLiteral("flag")], "BR");
    EXPECT_EQ(byCode[QStringLiteral("BR")][QStringLiteral("badge")], "");
    EXPECT_EQ(byCode[QStringLiteral("XYZ")][QStringLiteral("flag")], "");
    EXPECT_EQ(byCode[QStringLiteral("XYZ")][QStringLiteral("badge")], "XYZ");
    const QVariantList de = byCode[QStringLiteral("DE")][QStringLiteral("cities")].toList();
    ASSERT_EQ(de.size(), 2);
    // Berlin sorts first, so index 1 is Frankfurt, its city name shortened from Frankfurt am Main.
    EXPECT_EQ(de[1].toMap()[QStringLiteral("cityName")], "Frankfurt");
    // The Frankfurt row, whose server carries a tag, is optimized, while Berlin, with no tag, is
    // not.
    EXPECT_TRUE(de[1].toMap()[QStringLiteral("optimized")].toBool());
    EXPECT_FALSE(de[0].toMap()[QStringLiteral("optimized")].toBool());
}

}  // namespace
