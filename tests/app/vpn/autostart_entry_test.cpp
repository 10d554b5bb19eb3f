// The login autostart entry, as the session's autostart reads it.
#include "src/autostart_entry.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "core/env.h"

TEST(AutostartEntry, validates_and_names_the_apps_desktop_id_and_program) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // The autostart folder does not exist yet, so the write has to create it.
    const QString path = tmp.filePath(QStringLiteral("autostart/LarkspireDesktop.desktop"));
    ASSERT_TRUE(writeAutostartEntry(path, QStringLiteral("/opt/Lark Spire/larkspire_desktop")));
    QFile entry(path);
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(entry.readAll());
    // The icon name is the app's desktop file id.
    EXPECT_TRUE(text.contains(QStringLiteral("\nIcon=") + env::desktopFileId() + QStringLiteral("\n")))
        << text.toStdString();
    // The path has a space, so Exec carries it quoted.
    EXPECT_TRUE(text.contains(QStringLiteral("\nExec=\"/opt/Lark Spire/larkspire_desktop\"\n")))
        << text.toStdString();

    QProcess validate;
    validate.start(QStringLiteral("desktop-file-validate"), {path});
    // Needs the desktop-file-validate program; without it the test fails here.
    ASSERT_TRUE(validate.waitForStarted()) << "desktop-file-validate is missing (tools/install-deps)";
    ASSERT_TRUE(validate.waitForFinished());
    const QString said =
        QString::fromUtf8(validate.readAllStandardOutput() + validate.readAllStandardError());
    EXPECT_EQ(validate.exitCode(), 0) << said.toStdString();
    // Beyond the exit code, any error or warning in the validator's output fails the test.
    EXPECT_FALSE(said.contains(QStringLiteral("error:"))) << said.toStdString();
    EXPECT_FALSE(said.contains(QStringLiteral("warning:"))) << said.toStdString();
}
