// The app's test build (larkspire_desktop_probe: the real program and its test driver) in a process
// of its own: the backend address of the build settings served by a dev backend (in this run's own
// network namespace), the fake bridge found through LARKSPIRE_VESK_CORE, the user's folders in a
// temporary folder. The test drives it through the driver on standard input and reads its answers.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "core/env.h"
#include "features/info/legal_pages.h"
#include "support/app/app_test_support.h"
#include "support/vpn/vpn_test_support.h"

namespace {

const QByteArray kDown = R"({"phase":"disconnected","connected":false})";
const QByteArray kUp = R"({"phase":"healthy","connected":true,"stats":{"rx_bytes":1536,"tx_bytes":1023}})";
const QByteArray kKeyAnswer = R"({"public_key":"mGl1Iq0QqvG8JpQ2nX6bZrbnHx0bU3yQ8D1yGJr0C2s="})";
const char kEmail[] = "program@example.com";

// The sign-in page asks the service first (a tunnel this user left up would show there), then the
// home screen's start-up reads it again.
const QByteArray kSignedOutStart = "status ok " + kDown + "\nstatus ok " + kDown + "\n";

const QString kTrayConnect = QStringLiteral("Show Larkspire|-|Connect VPN|-|Quit");
const QString kTrayConnected = QStringLiteral("Show Larkspire|-|Disconnect VPN|-|Quit");
const QString kTrayError = QStringLiteral("Show Larkspire|-|Connect VPN|Disconnect VPN|-|Quit");

// The running fake bridges whose environment holds `entry` (this test's own bridge log names them).
int bridgesWith(const QByteArray& entry) {
    const QString bridgeExe = QFileInfo(QStringLiteral(LK_FAKE_BRIDGE_PATH)).canonicalFilePath();
    int n = 0;
    QDirIterator it(QStringLiteral("/proc"));
    while (it.hasNext()) {
        const QString dir = it.next();
        if (QFileInfo(dir + QStringLiteral("/exe")).canonicalFilePath() != bridgeExe) continue;
        QFile env(dir + QStringLiteral("/environ"));
        if (env.open(QIODevice::ReadOnly) && env.readAll().split('\0').contains(entry)) ++n;
    }
    return n;
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (qEnvironmentVariableIsSet("LK_NO_NETNS"))
            GTEST_SKIP() << "skipped: " << qEnvironmentVariable("LK_NO_NETNS").toStdString();
        dev = std::make_unique<apptest::DevBackend>(
            QStringList{QStringLiteral("--port"), QString::number(env::backendUrl().port())});
        ASSERT_TRUE(dev->started()) << dev->startError().toStdString();
        // A returning user: onboarding and terms done, so the program opens at the sign-in page.
        const QString conf = home.filePath(QStringLiteral("config/Larkspire"));
        ASSERT_TRUE(QDir().mkpath(conf));
        QFile prefs(conf + QStringLiteral("/Larkspire.conf"));
        ASSERT_TRUE(prefs.open(QIODevice::WriteOnly));
        prefs.write("[General]\nlk_onboarding_done_v1=true\nlk_terms_accepted_v2=true\n");
    }

    void TearDown() override {
        if (app.state() != QProcess::NotRunning) {
            app.kill();
            app.waitForFinished(5000);
        }
    }

    // The program's environment: this test's user folders; "offscreen" has no tray host, "xcb" is
    // the X display of run-with-display.sh, whose tray host is there.
    QProcessEnvironment programEnvironment(const QString& platform) const {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("HOME"), home.path());
        e.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        e.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        e.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
        e.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir());
        e.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        e.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
        return e;
    }

    // The user session's runtime folder, the user's own.
    QString runtimeDir() const {
        const QString dir = home.filePath(QStringLiteral("runtime"));
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return dir;
    }

    void startProgram(const QString& platform = QStringLiteral("offscreen")) {
        if (platform == QLatin1String("xcb") && qEnvironmentVariableIsEmpty("DISPLAY"))
            GTEST_SKIP() << "needs the X display of run-with-display.sh";
        app.setProcessEnvironment(programEnvironment(platform));
        app.setProcessChannelMode(QProcess::SeparateChannels);
        app.setWorkingDirectory(home.path());
        app.start(QStringLiteral(LK_DESKTOP_PATH), {});
        ASSERT_TRUE(app.waitForStarted(10000)) << app.errorString().toStdString();
    }

    // The next line the program writes; "" when none came within the time.
    QString readLine(int timeoutMs = 30000) {
        while (!app.canReadLine()) {
            if (!app.waitForReadyRead(timeoutMs)) return QString();
        }
        return QString::fromUtf8(app.readLine()).trimmed();
    }

    // Sends one command and returns the program's answer.
    QString ask(const QString& command) {
        app.write(command.toUtf8() + '\n');
        return readLine();
    }

    // Signs in through the sign-in page with the code from the dev backend's outbox.
    void signIn() {
        ASSERT_EQ(ask(QStringLiteral("waitlocation /login")), "ok");
        ASSERT_EQ(ask(QStringLiteral("wait emailField")), "ok");
        ASSERT_EQ(ask(QStringLiteral("type ") + QLatin1String(kEmail)), "ok");
        ASSERT_EQ(ask(QStringLiteral("key return")), "ok");
        ASSERT_EQ(ask(QStringLiteral("wait codeField")), "ok");
        const auto code = dev->latestCode(QLatin1String(kEmail));
        ASSERT_TRUE(code.has_value());
        ASSERT_EQ(ask(QStringLiteral("type ") + *code), "ok");
        ASSERT_EQ(ask(QStringLiteral("click submitButton")), "ok");
        if (!termsAccepted) {
            ASSERT_EQ(ask(QStringLiteral("waitlocation /consent")), "ok");
            return;
        }
        ASSERT_EQ(ask(QStringLiteral("waitlocation /home")), "ok");
        // The start-up sequence registered the device: the main button can connect.
        ASSERT_EQ(ask(QStringLiteral("wait mainButton.enabled true")), "ok");
    }

    // This user has not agreed to the terms yet: the sign-in goes on to the consent page.
    void forgetTerms() {
        QFile prefs(home.filePath(QStringLiteral("config/Larkspire/Larkspire.conf")));
        ASSERT_TRUE(prefs.open(QIODevice::WriteOnly | QIODevice::Truncate));
        prefs.write("[General]\nlk_onboarding_done_v1=true\n");
        termsAccepted = false;
    }

    // "Quit" in the tray: the program reports the controller's state when the window is gone,
    // then ends with code 0.
    void quitAndExpectState(const char* state) {
        ASSERT_EQ(ask(QStringLiteral("traypick quit")), "ok");
        ASSERT_NO_FATAL_FAILURE(expectQuit(state));
    }
    void expectQuit(const char* state) {
        EXPECT_EQ(readLine(), QStringLiteral("event quit ") + QLatin1String(state));
        ASSERT_TRUE(app.waitForFinished(15000));
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(app.exitCode(), 0);
    }

    // The disconnect came after the connect and before the bridge was asked to shut down, which
    // came last.
    void expectDisconnectBeforeShutdown() const {
        const QStringList commands = bridge.commands();
        ASSERT_TRUE(commands.contains(QStringLiteral("connect")));
        ASSERT_TRUE(commands.contains(QStringLiteral("disconnect")));
        EXPECT_LT(commands.indexOf(QStringLiteral("connect")),
                  commands.indexOf(QStringLiteral("disconnect")));
        EXPECT_EQ(commands.last(), QStringLiteral("shutdown"));
    }

    // Started (offscreen), signed in and connected through a bridge that answers each step.
    void startConnected() {
        bridge.script(kSignedOutStart + "public_key ok " + kKeyAnswer + "\nconnect ok " + kUp +
                      "\nstatus ok " + kUp + "\ndisconnect ok " + kDown + "\n");
        startProgram();
        ASSERT_NO_FATAL_FAILURE(signIn());
        ASSERT_EQ(ask(QStringLiteral("click mainButton")), "ok");
        ASSERT_EQ(ask(QStringLiteral("wait stateLabel Connected")), "ok");
    }

    // Started on the X display with its tray host and signed in, the bridge counting traffic.
    void startWithTrafficOnADisplay() {
        bridge.script(kSignedOutStart + "public_key ok " + kKeyAnswer + "\nconnect ok " + kUp +
                      "\nstatus ok " + kUp + "\nstats ok {\"rx_bytes\":1536,\"tx_bytes\":1023}\ndisconnect ok " +
                      kDown + "\n");
        ASSERT_NO_FATAL_FAILURE(startProgram(QStringLiteral("xcb")));
        ASSERT_NO_FATAL_FAILURE(signIn());
    }

    QTemporaryDir home;
    bool termsAccepted = true;
    std::unique_ptr<apptest::DevBackend> dev;
    vpntest::FakeBridge bridge;
    QProcess app;
};

TEST_F(ProgramTest, signs_in_connects_shows_traffic_and_quit_disconnects_first) {
    ASSERT_NO_FATAL_FAILURE(startWithTrafficOnADisplay());
    EXPECT_EQ(ask(QStringLiteral("text stateLabel")), "ok Disconnected");
    EXPECT_EQ(ask(QStringLiteral("tray")), QStringLiteral("ok ") + kTrayConnect);

    ASSERT_EQ(ask(QStringLiteral("click mainButton")), "ok");
    ASSERT_EQ(ask(QStringLiteral("wait stateLabel Connected")), "ok");
    EXPECT_EQ(ask(QStringLiteral("wait downloadStat 1.5 KB")), "ok");
    EXPECT_EQ(ask(QStringLiteral("wait uploadStat 1023 B")), "ok");
    EXPECT_EQ(ask(QStringLiteral("waittray ") + kTrayConnected), "ok");

    // With a tray host the close button only hides the window: the tunnel stays and the tray still
    // offers to end it.
    ASSERT_EQ(ask(QStringLiteral("waittrayhost 1")), "ok");
    ASSERT_EQ(ask(QStringLiteral("close")), "ok");
    EXPECT_EQ(ask(QStringLiteral("visible")), "ok 0");
    EXPECT_EQ(ask(QStringLiteral("tray")), QStringLiteral("ok ") + kTrayConnected);
    ASSERT_EQ(ask(QStringLiteral("traypick show")), "ok");
    EXPECT_EQ(ask(QStringLiteral("visible")), "ok 1");

    ASSERT_NO_FATAL_FAILURE(quitAndExpectState("disconnected"));
    expectDisconnectBeforeShutdown();
}

// The poll notifies every 2 s while connected; the open menu lives through five of them (10 s) with
// its items usable, and its "Disconnect VPN" still works then.
TEST_F(ProgramTest, the_tray_menu_opened_while_connected_stays_open_through_the_polls) {
    ASSERT_NO_FATAL_FAILURE(startWithTrafficOnADisplay());
    ASSERT_EQ(ask(QStringLiteral("waittrayhost 1")), "ok");
    ASSERT_EQ(ask(QStringLiteral("click mainButton")), "ok");
    ASSERT_EQ(ask(QStringLiteral("wait stateLabel Connected")), "ok");
    ASSERT_EQ(ask(QStringLiteral("waittray ") + kTrayConnected), "ok");

    const int polled = int(bridge.commands().count(QStringLiteral("stats")));
    ASSERT_EQ(ask(QStringLiteral("trayopen")), "ok");
    const QString open = QStringLiteral("open Show Larkspire|Disconnect VPN|Quit");
    ASSERT_EQ(ask(QStringLiteral("waittraymenu ") + open), "ok");
    ASSERT_TRUE(bridge.waitForCommand(QStringLiteral("stats"), polled + 5, 30000));
    EXPECT_EQ(ask(QStringLiteral("text stateLabel")), "ok Connected");
    EXPECT_EQ(ask(QStringLiteral("traymenu")), QStringLiteral("ok ") + open);

    ASSERT_EQ(ask(QStringLiteral("traypick disconnect")), "ok");
    ASSERT_EQ(ask(QStringLiteral("wait stateLabel Disconnected")), "ok");
    ASSERT_NO_FATAL_FAILURE(quitAndExpectState("disconnected"));
}

TEST_F(ProgramTest, without_a_tray_host_closing_the_window_disconnects_and_ends_the_app) {
    ASSERT_NO_FATAL_FAILURE(startConnected());
    ASSERT_EQ(ask(QStringLiteral("waittrayhost 0")), "ok");
    // Hidden, it could never come back: the close button ends the app the way "Quit" does.
    ASSERT_EQ(ask(QStringLiteral("close")), "ok");
    ASSERT_NO_FATAL_FAILURE(expectQuit("disconnected"));
    expectDisconnectBeforeShutdown();
}

TEST_F(ProgramTest, a_second_start_raises_the_first_window_and_leaves_its_tunnel_up) {
    ASSERT_NO_FATAL_FAILURE(startConnected());
    ASSERT_EQ(ask(QStringLiteral("hide")), "ok");
    const QByteArray mine = "LK_FAKE_BRIDGE_LOG=" + qgetenv("LK_FAKE_BRIDGE_LOG");
    ASSERT_EQ(bridgesWith(mine), 1);

    QProcess second;
    second.setProcessEnvironment(programEnvironment(QStringLiteral("offscreen")));
    second.setWorkingDirectory(home.path());
    second.start(QStringLiteral(LK_DESKTOP_PATH), {});
    ASSERT_TRUE(second.waitForFinished(15000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);

    EXPECT_EQ(ask(QStringLiteral("waitvisible 1")), "ok") << "the first window comes to the front";
    EXPECT_EQ(ask(QStringLiteral("text stateLabel")), "ok Connected");
    EXPECT_EQ(bridgesWith(mine), 1) << "no second bridge";
    EXPECT_EQ(bridge.commands().count(QStringLiteral("disconnect")), 0) << "nothing took the tunnel down";
    EXPECT_EQ(bridge.commands().count(QStringLiteral("connect")), 1);

    ASSERT_NO_FATAL_FAILURE(quitAndExpectState("disconnected"));
}

TEST_F(ProgramTest, a_legal_page_opens_in_a_browser_that_is_not_the_apps_child) {
    // The desktop's opener, found first on the program's PATH, tells who started it.
    const QString bin = home.filePath(QStringLiteral("bin"));
    const QString log = home.filePath(QStringLiteral("browser.log"));
    ASSERT_TRUE(QDir().mkpath(bin));
    QFile opener(bin + QStringLiteral("/xdg-open"));
    ASSERT_TRUE(opener.open(QIODevice::WriteOnly));
    opener.write(("#!/bin/sh\nprintf '%s\\n%s\\n' \"$PPID\" \"$1\" > '" + log + ".part' && mv '" + log +
                  ".part' '" + log + "'\n")
                     .toUtf8());
    opener.close();
    ASSERT_TRUE(opener.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    qputenv("PATH", bin.toUtf8() + ':' + qgetenv("PATH"));
    bridge.script(kSignedOutStart + "public_key ok " + kKeyAnswer + "\n");
    forgetTerms();
    startProgram();
    ASSERT_NO_FATAL_FAILURE(signIn());

    ASSERT_EQ(ask(QStringLiteral("click privacyButton")), "ok");
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(log), 15000);
    QFile seen(log);
    ASSERT_TRUE(seen.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(seen.readAll()).split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines[1], privacyPolicyUri().toString());
    const qint64 parent = lines[0].toLongLong();
    EXPECT_NE(parent, app.processId()) << "the app did not start it itself";
    // Its parent is the app's launcher, forked when the app started.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(parent));
    ASSERT_TRUE(stat.open(QIODevice::ReadOnly));
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    ASSERT_GE(fields.size(), 2);
    EXPECT_EQ(fields[1].toLongLong(), app.processId());
}

TEST_F(ProgramTest, a_failed_connect_can_be_dismissed_from_the_tray) {
    bridge.script(kSignedOutStart + "public_key ok " + kKeyAnswer +
                  "\nconnect fail Tunnel did not come up\ndisconnect ok " + kDown + "\n");
    startProgram();
    ASSERT_NO_FATAL_FAILURE(signIn());

    ASSERT_EQ(ask(QStringLiteral("traypick connect")), "ok");
    ASSERT_EQ(ask(QStringLiteral("wait stateLabel Error")), "ok");
    EXPECT_EQ(ask(QStringLiteral("waittray ") + kTrayError), "ok");

    ASSERT_EQ(ask(QStringLiteral("traypick disconnect")), "ok");
    ASSERT_EQ(ask(QStringLiteral("wait stateLabel Disconnected")), "ok");
    EXPECT_EQ(ask(QStringLiteral("waittray ") + kTrayConnect), "ok");
    EXPECT_EQ(bridge.commands().count(QStringLiteral("disconnect")), 1);

    // Quit while disconnected still disconnects first.
    ASSERT_NO_FATAL_FAILURE(quitAndExpectState("disconnected"));
    EXPECT_EQ(bridge.commands().count(QStringLiteral("disconnect")), 2);
}

TEST_F(ProgramTest, a_bridge_that_ignores_shutdown_is_killed_and_the_program_still_ends) {
    bridge.script(kSignedOutStart + "public_key ok " + kKeyAnswer + "\ndisconnect ok " + kDown +
                  "\nshutdown silent\n");
    startProgram();
    ASSERT_NO_FATAL_FAILURE(signIn());
    const QByteArray mine = "LK_FAKE_BRIDGE_LOG=" + qgetenv("LK_FAKE_BRIDGE_LOG");
    ASSERT_EQ(bridgesWith(mine), 1);

    ASSERT_NO_FATAL_FAILURE(quitAndExpectState("disconnected"));
    EXPECT_EQ(bridge.commands().last(), QStringLiteral("shutdown"));
    // The program waited for the bridge's end after its time limit: nothing of this run is left.
    EXPECT_EQ(bridgesWith(mine), 0);
}

}  // namespace
