#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <functional>

// What the update check and the installer need from the running app; the defaults are the build
// settings and the real program, tests replace them.
struct UpdateOptions {
    QString manifestSetting;  // UPDATE_MANIFEST_URL
    QString ownVersion;       // the app's version, without a build number
    // Trusted besides the system's authorities (the test server's own authority).
    QList<QSslCertificate> extraCaCertificates;
    QString tempDir;  // where the installer is written
    std::function<qint64()> nowMillis;
    // Ends the app once the installer runs.
    std::function<void(int exitCode)> exitApp;
    int launchPauseMs = 800;

    static UpdateOptions defaults();
};
