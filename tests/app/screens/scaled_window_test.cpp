// The window on a screen with less room than the design at the display's scale (the run sets
// QT_SCALE_FACTOR and the X screen's size): it fits the screen's free area whole, and a first start
// goes from onboarding to home, by keyboard, in it.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QGuiApplication>
#include <QMap>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <cstdlib>
#include <optional>

#include "core/tray_aware_app.h"
#include "features/login/login_model.h"
#include "support/app/app_test_support.h"
#include "support/screens/keyboard_walk.h"
#include "support/screens/screen_harness.h"
#include "support/screens/vpn_rig.h"
#include "support/vpn/vpn_test_support.h"

namespace {

using screentest::KeyboardWalk;

// Where the X server has the window, in the screen's pixels (xdotool asks it).
std::optional<QRect> xWindowGeometry(WId window) {
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"),
                  {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), QString::number(window)});
    if (!xdotool.waitForFinished(10000) || xdotool.exitCode() != 0) return std::nullopt;
    QMap<QString, int> v;
    for (const QByteArray& line : xdotool.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> kv = line.split('=');
        if (kv.size() == 2) v[QString::fromLatin1(kv[0])] = kv[1].toInt();
    }
    if (!v.contains(QStringLiteral("WIDTH"))) return std::nullopt;
    return QRect(v[QStringLiteral("X")], v[QStringLiteral("Y")], v[QStringLiteral("WIDTH")],
                 v[QStringLiteral("HEIGHT")]);
}
using screentest::ScreenHarness;

TEST(ScaledWindow, fitted_sizes_keep_the_design_where_it_fits) {
    struct Case {
        QSize available;
        QSize expected;
    };
    const Case cases[] = {
        {{1280, 1000}, {400, 680}},  // room enough: the design's size
        {{400, 680}, {400, 680}},
        {{682, 480}, {282, 480}},  // 1024 × 768 at 1.5, less a panel: the height decides
        {{960, 540}, {317, 540}},  // 1920 × 1080 at 2
        {{300, 900}, {300, 510}},  // a narrow screen: the width decides
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TrayAwareApp::fittedWindowSize(c.available), c.expected)
            << c.available.width() << "x" << c.available.height();
    }
}

TEST(ScaledWindow, first_start_to_home_on_a_small_scaled_screen) {
    apptest::DevBackend dev;
    if (!dev.started()) GTEST_SKIP() << "no dev backend: " << dev.startError().toStdString();
    vpntest::FakeBridge bridge;
    bridge.script(
        "status ok {\"phase\":\"disconnected\",\"connected\":false}\n"
        "public_key ok {\"public_key\":\"mGl1Iq0QqvG8JpQ2nX6bZrbnHx0bU3yQ8D1yGJr0C2s=\"}\n");
    ScreenHarness h(dev.url());
    screentest::VpnRig rig(&h.backend(), &h.prefs());
    ASSERT_TRUE(h.start());
    KeyboardWalk keys(h);

    QScreen* screen = h.window()->screen();
    ASSERT_NE(screen, nullptr);
    const QRect area = screen->availableGeometry();
    std::cout << "screen " << screen->geometry().width() << "x" << screen->geometry().height() << " at "
              << h.window()->devicePixelRatio() << ", window " << h.window()->width() << "x"
              << h.window()->height() << "\n";
    EXPECT_TRUE(area.contains(h.window()->frameGeometry())) << "the window leaves the screen's free area";

    ASSERT_TRUE(h.waitLocation(QStringLiteral("/onboarding")));
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(keys.tabTo(QStringLiteral("mainButton")), nullptr);
        keys.press(Qt::Key_Return);
    }
    ASSERT_TRUE(h.waitLocation(QStringLiteral("/login")));
    auto* login = h.waitModel<LoginModel>();
    ASSERT_NE(login, nullptr);
    ASSERT_NE(keys.tabTo(QStringLiteral("emailField")), nullptr);
    h.type(QStringLiteral("small@example.com"));
    QSignalSpy step(login, &LoginModel::stepChanged);
    keys.press(Qt::Key_Return);
    // The press waits for a frame: the answer may have come while it ran.
    ASSERT_TRUE(!step.isEmpty() || step.wait(15000));
    const auto code = dev.latestCode(QStringLiteral("small@example.com"));
    ASSERT_TRUE(code.has_value());
    ASSERT_NE(keys.tabTo(QStringLiteral("codeField")), nullptr);
    h.type(*code);
    keys.press(Qt::Key_Return);
    ASSERT_TRUE(h.waitLocation(QStringLiteral("/consent")));
    QQuickItem* agree = keys.tabTo(QStringLiteral("agreeButton"));
    ASSERT_NE(agree, nullptr);
    // What the keyboard reaches is on screen too: the button lies inside the window.
    const QRectF r = agree->mapRectToScene(QRectF(0, 0, agree->width(), agree->height()));
    EXPECT_TRUE(QRectF(0, 0, h.window()->width(), h.window()->height()).contains(r));
    keys.press(Qt::Key_Return);
    ASSERT_TRUE(h.waitLocation(QStringLiteral("/home")));
    QQuickItem* connect = h.waitItem(QStringLiteral("mainButton"));
    ASSERT_NE(connect, nullptr);
    const QRectF c = connect->mapRectToScene(QRectF(0, 0, connect->width(), connect->height()));
    EXPECT_TRUE(QRectF(0, 0, h.window()->width(), h.window()->height()).contains(c));

    // The box a screen reader is given is where the button is drawn on the screen: the X server's
    // place of the window, in its own pixels, plus the button's place in it at the scale.
    const std::optional<QRect> native = xWindowGeometry(h.window()->winId());
    if (!native) GTEST_SKIP() << "xdotool cannot read the window's geometry";
    const qreal scale = h.window()->devicePixelRatio();
    const QRect drawn =
        QRectF(QPointF(native->topLeft()) + c.topLeft() * scale, c.size() * scale).toAlignedRect();
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(connect);
    ASSERT_NE(a, nullptr);
    const QRect reported = a->rect();
    std::cout << "Connect drawn at " << drawn.x() << "," << drawn.y() << " " << drawn.width() << "x"
              << drawn.height() << ", reported at " << reported.x() << "," << reported.y() << " "
              << reported.width() << "x" << reported.height() << "\n";
    EXPECT_LE((reported.topLeft() - drawn.topLeft()).manhattanLength(), 2)
        << "reported " << reported.x() << "," << reported.y() << ", drawn " << drawn.x() << "," << drawn.y();
    EXPECT_LE(std::abs(reported.width() - drawn.width()) + std::abs(reported.height() - drawn.height()), 2)
        << "reported " << reported.width() << "x" << reported.height() << ", drawn " << drawn.width() << "x"
        << drawn.height();
    QAccessibleInterface* frame = QAccessible::queryAccessibleInterface(h.window());
    ASSERT_NE(frame, nullptr);
    EXPECT_LE((frame->rect().topLeft() - native->topLeft()).manhattanLength(), 2);
    EXPECT_LE(std::abs(frame->rect().width() - native->width()), 2);
}

}  // namespace
