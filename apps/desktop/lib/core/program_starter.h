#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace launcher {
class Launcher;
}

// Starts the programs the app hands work to (the browser for a web address, the installer)
// through the launcher forked at the app's start, so they run outside the app's firewall permit.
// Without a launcher (tests that build the app's parts alone) they start as the app's own children.
class ProgramStarter : public QObject {
    Q_OBJECT
public:
    // Takes over the web addresses the app opens (http, https, mailto) while it exists.
    explicit ProgramStarter(launcher::Launcher* launcher, QObject* parent = nullptr);
    ~ProgramStarter() override;

    // Starts `program` detached; false when it could not be started.
    static bool startDetached(const QString& program, const QStringList& arguments);

    // The desktop's opener for `url` (xdg-open); QDesktopServices calls it.
    Q_INVOKABLE void openUrl(const QUrl& url);

    // Opens `url` in the desktop's browser; false when the opener could not be started (a handler
    // QDesktopServices knows reports through it instead, as tests' stand-ins do).
    static bool openWebAddress(const QUrl& url);
};
