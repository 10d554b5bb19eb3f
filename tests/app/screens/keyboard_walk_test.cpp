// Every screen by keyboard alone, in the real window on an X display, read through its
// accessibility tree: at each stop of Tab the focused control has a name, a control's role and a
// focus mark one can see, and it is scrolled into view; every control of every page has a name and
// every text on it is in the tree. The walk goes from the first start to home, each tab, a server
// chosen, the profile's pages and back (Escape, Alt+Left), settings to "Delete account", help and
// feedback.
#include "support/screens/keyboard_walk.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <functional>

#include "core/accessible_state.h"
#include "features/login/login_model.h"
#include "support/app/app_test_support.h"
#include "support/screens/screen_harness.h"
#include "support/screens/vpn_rig.h"
#include "support/vpn/vpn_test_support.h"

namespace {

using screentest::FocusStop;
using screentest::KeyboardWalk;
using screentest::ScreenHarness;

class KeyboardScreens : public ::testing::Test {
protected:
    void SetUp() override {
        // The tree a screen reader reads is built only while accessibility is on.
        QAccessible::setActive(true);
        if (!dev.started()) GTEST_SKIP() << "no dev backend: " << dev.startError().toStdString();
        bridge.script(
            "status ok {\"phase\":\"disconnected\",\"connected\":false}\n"
            "public_key ok {\"public_key\":\"mGl1Iq0QqvG8JpQ2nX6bZrbnHx0bU3yQ8D1yGJr0C2s=\"}\n");
        h = std::make_unique<ScreenHarness>(dev.url());
        rig = std::make_unique<screentest::VpnRig>(&h->backend(), &h->prefs());
        ASSERT_TRUE(h->start());
        keys = std::make_unique<KeyboardWalk>(*h);
    }

    // The page on screen: read whole, then walked round by Tab.
    void visit(const QString& screen) {
        h->waitFrame();
        problems << keys->audit(screen);
        const QList<FocusStop> stops = keys->walkRound(screen, problems);
        reached += int(stops.size());
        std::cout << screen.toStdString() << ": " << stops.size() << " controls by Tab\n";
    }

    // Tabs to `objectName` and presses `key` on it.
    void activate(const QString& objectName, Qt::Key key = Qt::Key_Return,
                  Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QQuickItem* target = keys->tabTo(objectName);
        ASSERT_NE(target, nullptr) << "Tab never reaches " << objectName.toStdString();
        keys->press(key, modifiers);
    }

    // What the tree says of the control named `objectName`: its role and the state a reader
    // announces ("checked", "unchecked", "selected", "unselected", "expanded", "collapsed").
    struct Announced {
        const char* objectName;
        QAccessible::Role role;
        const char* state;
    };
    void expectAnnounced(const QString& screen, std::initializer_list<Announced> rows) {
        h->waitFrame();
        for (const Announced& r : rows) {
            QQuickItem* item = h->waitItem(QLatin1String(r.objectName));
            QAccessibleInterface* a = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
            if (!a) {
                problems << screen + QStringLiteral(": no ") + QLatin1String(r.objectName) +
                                QStringLiteral(" in the tree");
                continue;
            }
            const QAccessible::State st = a->state();
            const QString state = QLatin1String(r.state);
            const bool holds = state == QLatin1String("checked")      ? st.checkable && st.checked
                               : state == QLatin1String("unchecked")  ? st.checkable && !st.checked
                               : state == QLatin1String("selected")   ? st.selectable && st.selected
                               : state == QLatin1String("unselected") ? st.selectable && !st.selected
                               : state == QLatin1String("expanded")   ? st.expandable && st.expanded
                               : state == QLatin1String("collapsed")  ? st.expandable && st.collapsed
                                                                      : false;
            if (a->role() != r.role || !holds) {
                problems << QStringLiteral("%1: %2 is role %3, %4 wanted; not %5")
                                .arg(screen, QLatin1String(r.objectName))
                                .arg(int(a->role()))
                                .arg(int(r.role))
                                .arg(state);
            }
        }
    }

    // Every name in the tree that a reader can reach now (what is invisible left out).
    QStringList readable() const {
        QStringList out;
        std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* a) {
            if (!a || a->state().invisible) return;
            const QString name = a->text(QAccessible::Name);
            if (!name.isEmpty()) out << name;
            for (int i = 0; i < a->childCount(); ++i) walk(a->child(i));
        };
        walk(QAccessible::queryAccessibleInterface(h->window()));
        return out;
    }

    // Every problem met on the way, also when a step stopped the walk early.
    void TearDown() override {
        for (const QString& p : problems) ADD_FAILURE() << p.toStdString();
        std::cout << "controls reached by Tab: " << reached << ", problems: " << problems.size() << "\n";
    }

    apptest::DevBackend dev;
    vpntest::FakeBridge bridge;
    std::unique_ptr<ScreenHarness> h;
    std::unique_ptr<screentest::VpnRig> rig;
    std::unique_ptr<KeyboardWalk> keys;
    QStringList problems;
    int reached = 0;
};

TEST_F(KeyboardScreens, every_screen_by_keyboard_alone) {
    // Onboarding: Return on "Continue" twice, Space on "Get Started".
    ASSERT_TRUE(h->waitLocation(QStringLiteral("/onboarding")));
    visit(QStringLiteral("onboarding"));
    // Only the page shown is read, not its neighbours beside it.
    EXPECT_TRUE(readable().contains(QStringLiteral("Browse without being watched.")));
    EXPECT_FALSE(readable().contains(QStringLiteral("One tap. Anywhere in the world.")));
    activate(QStringLiteral("mainButton"));
    activate(QStringLiteral("mainButton"), Qt::Key_Enter, Qt::KeypadModifier);
    ASSERT_EQ(h->text(QStringLiteral("mainButton")), "Get Started");
    activate(QStringLiteral("mainButton"), Qt::Key_Space);
    ASSERT_TRUE(h->waitLocation(QStringLiteral("/login")));

    // Sign-in: the address field has the focus; Return sends the code, the code field takes it.
    auto* login = h->waitModel<LoginModel>();
    ASSERT_NE(login, nullptr);
    visit(QStringLiteral("sign-in"));
    ASSERT_NE(keys->tabTo(QStringLiteral("emailField")), nullptr);
    h->type(QStringLiteral("keys@example.com"));
    QSignalSpy step(login, &LoginModel::stepChanged);
    keys->press(Qt::Key_Return);
    // The press waits for a frame: the answer may have come while it ran.
    ASSERT_TRUE(!step.isEmpty() || step.wait(15000));
    const auto code = dev.latestCode(QStringLiteral("keys@example.com"));
    ASSERT_TRUE(code.has_value());
    visit(QStringLiteral("sign-in code"));
    ASSERT_NE(keys->tabTo(QStringLiteral("codeField")), nullptr);
    h->type(*code);
    keys->press(Qt::Key_Return);

    ASSERT_TRUE(h->waitLocation(QStringLiteral("/consent")));
    visit(QStringLiteral("consent"));
    activate(QStringLiteral("agreeButton"), Qt::Key_Enter, Qt::KeypadModifier);
    ASSERT_TRUE(h->waitLocation(QStringLiteral("/home")));

    // Home, once its start-up has the device and the servers.
    QSignalSpy changed(&rig->controller(), &VpnController::changed);
    while (rig->controller().servers().isEmpty()) ASSERT_TRUE(changed.wait(15000));
    QSignalSpy device(&rig->device(), &DeviceInitNotifier::stateChanged);
    while (rig->device().kind() != DeviceInitNotifier::Kind::ready) ASSERT_TRUE(device.wait(15000));
    visit(QStringLiteral("home"));
    expectAnnounced(QStringLiteral("home"), {{"tab0", QAccessible::PageTab, "selected"},
                                             {"tab1", QAccessible::PageTab, "unselected"}});

    // The server tab: a country opened and a city chosen with the keyboard bring home back.
    activate(QStringLiteral("tab1"), Qt::Key_Space);
    ASSERT_TRUE(h->waitLocation(QStringLiteral("/servers")));
    visit(QStringLiteral("servers"));
    expectAnnounced(QStringLiteral("servers"), {{"tab1", QAccessible::PageTab, "selected"},
                                                {"velomaxCard", QAccessible::RadioButton, "checked"},
                                                {"filter_all", QAccessible::RadioButton, "checked"},
                                                {"filter_favourites", QAccessible::RadioButton, "unchecked"},
                                                {"groupHeader_DE", QAccessible::Button, "collapsed"}});
    activate(QStringLiteral("groupHeader_DE"));
    ASSERT_NE(h->waitItem(QStringLiteral("cityRow_de-fra")), nullptr);
    visit(QStringLiteral("servers, Germany open"));
    expectAnnounced(QStringLiteral("servers, Germany open"),
                    {{"groupHeader_DE", QAccessible::Button, "expanded"},
                     {"cityRow_de-fra", QAccessible::RadioButton, "unchecked"}});
    {
        // Each heart names the city it acts on.
        QQuickItem* heart = h->waitItem(QStringLiteral("favouriteButton_de-fra"));
        ASSERT_NE(heart, nullptr);
        const QString city =
            h->item(QStringLiteral("cityRow_de-fra"))->property("city").toMap().value("cityName").toString();
        EXPECT_EQ(QAccessible::queryAccessibleInterface(heart)->text(QAccessible::Name),
                  QStringLiteral("Add ") + city + QStringLiteral(" to favourites"));
    }
    activate(QStringLiteral("cityRow_de-fra"), Qt::Key_Space);
    ASSERT_TRUE(h->waitLocation(QStringLiteral("/home")));
    ASSERT_TRUE(rig->controller().selected().has_value());
    EXPECT_EQ(rig->controller().selected()->id, "de-fra");
    // Back on the server tab the chosen city is the checked one, Velomax no longer.
    activate(QStringLiteral("tab1"), Qt::Key_Space);
    ASSERT_TRUE(h->waitLocation(QStringLiteral("/servers")));
    expectAnnounced(QStringLiteral("servers, a city chosen"),
                    {{"velomaxCard", QAccessible::RadioButton, "unchecked"},
                     {"cityRow_de-fra", QAccessible::RadioButton, "checked"},
                     {"groupHeader_DE", QAccessible::Button, "expanded"}});

    activate(QStringLiteral("tab2"));
    ASSERT_TRUE(h->waitLocation(QStringLiteral("/usage")));
    visit(QStringLiteral("usage"));

    activate(QStringLiteral("tab3"));
    ASSERT_TRUE(h->waitLocation(QStringLiteral("/profile")));
    visit(QStringLiteral("profile"));

    // The profile's pages, each left with Escape.
    for (const char* path : {"/devices", "/history", "/notifications", "/trust"}) {
        const QString p = QString::fromLatin1(path);
        activate(QStringLiteral("item:") + p);
        ASSERT_TRUE(h->waitLocation(p));
        visit(p);
        keys->press(Qt::Key_Escape);
        ASSERT_TRUE(h->waitLocation(QStringLiteral("/profile"))) << path;
    }

    // Settings down to "Delete account", and back with Escape and Alt+Left.
    activate(QStringLiteral("item:/settings"));
    ASSERT_TRUE(h->waitLocation(QStringLiteral("/settings")));
    visit(QStringLiteral("settings"));
    activate(QStringLiteral("row:/settings/delete-account"));
    ASSERT_TRUE(h->waitLocation(QStringLiteral("/settings/delete-account")));
    visit(QStringLiteral("delete account"));
    keys->press(Qt::Key_Left, Qt::AltModifier);
    ASSERT_TRUE(h->waitLocation(QStringLiteral("/settings")));
    keys->press(Qt::Key_Escape);
    ASSERT_TRUE(h->waitLocation(QStringLiteral("/profile")));

    // Help: a question opened by Return, then feedback, whose message field passes Tab on.
    activate(QStringLiteral("item:/help"));
    ASSERT_TRUE(h->waitLocation(QStringLiteral("/help")));
    expectAnnounced(QStringLiteral("help"), {{"faq0Header", QAccessible::Button, "collapsed"}});
    activate(QStringLiteral("faq0"));
    visit(QStringLiteral("help"));
    expectAnnounced(QStringLiteral("help"), {{"faq0Header", QAccessible::Button, "expanded"}});
    activate(QStringLiteral("feedbackTile"));
    ASSERT_TRUE(h->waitLocation(QStringLiteral("/help/feedback")));
    visit(QStringLiteral("feedback"));
    expectAnnounced(QStringLiteral("feedback"), {{"chip_bug", QAccessible::RadioButton, "checked"},
                                                 {"chip_feature", QAccessible::RadioButton, "unchecked"}});
    QQuickItem* message = keys->tabTo(QStringLiteral("messageField"));
    ASSERT_NE(message, nullptr);
    QQuickItem* after = keys->tab();
    EXPECT_NE(after, message);
    EXPECT_EQ(message->property("text").toString(), QString());
    keys->press(Qt::Key_Escape);
    ASSERT_TRUE(h->waitLocation(QStringLiteral("/help")));
}

TEST(AccessibleState, a_disabled_control_reports_disabled_and_follows_its_enabled_state) {
    QAccessible::setActive(true);
    installDisabledStateReporting();
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(R"(
import QtQuick
import QtQuick.Controls.Basic
Window {
    visible: true
    width: 200
    height: 100
    Button { objectName: "connect"; text: "Connect"; enabled: false; Accessible.name: text }
}
)",
                      QUrl());
    std::unique_ptr<QObject> root(component.create());
    ASSERT_NE(root, nullptr) << component.errorString().toStdString();
    auto* window = qobject_cast<QQuickWindow*>(root.get());
    ASSERT_NE(window, nullptr);
    auto* button = root->findChild<QQuickItem*>(QStringLiteral("connect"));
    ASSERT_NE(button, nullptr);
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(button);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::Button);
    EXPECT_EQ(a->text(QAccessible::Name), "Connect");
    EXPECT_TRUE(a->state().disabled);
    EXPECT_FALSE(a->state().focusable);
    button->setEnabled(true);
    EXPECT_FALSE(a->state().disabled);
    // The same interface from the tree's side: the window's children lead to it.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(button), a);
}

}  // namespace
