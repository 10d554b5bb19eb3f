/*
 * Starts programs and opens web addresses through one launcher::Launcher held in a process-wide
 * slot, and falls back to QProcess and QDesktopServices while the slot is empty. Constructing a
 * ProgramStarter with a launcher fills the slot and registers the object as the handler for http,
 * https and mailto; destroying it undoes both. The static calls therefore change path depending on
 * whether such an instance is alive.
 */
#include "core/program_starter.h"

#include <QDesktopServices>
#include <QProcess>
#include <cstring>

#include "launcher/launcher.h"

namespace {

const char* const _schemes[] = {"http", "https", "mailto"};

launcher::Launcher*& _launcher() {
    static launcher::Launcher* instance = nullptr;
    return instance;
}

}  // namespace

ProgramStarter::ProgramStarter(launcher::Launcher* launcher, QObject* parent) : QObject(parent) {
    _launcher() = launcher;
    if (!launcher) return;
    for (const char* scheme : _schemes)
        QDesktopServices::setUrlHandler(QLatin1String(scheme), this, "openUrl");
}

ProgramStarter::~ProgramStarter() {
    if (!_launcher()) return;
    for (const char* scheme : _schemes) QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
    _launcher() = nullptr;
}

bool ProgramStarter::startDetached(const QString& program, const QStringList& arguments) {
    launcher::Launcher* l = _launcher();
    if (!l) return QProcess::startDetached(program, arguments);
    std::vector<std::string> argv{program.toStdString()};
    for (const QString& a : arguments) argv.push_back(a.toStdString());
    // A positive pid means success; a negative result is read as a negated errno for the warning.
    // A pid of 0 counts as failure but logs nothing.
    const pid_t pid = l->run(argv);
    if (pid < 0) qWarning("could not start %s: %s", qPrintable(program), strerror(-pid));
    return pid > 0;
}

void ProgramStarter::openUrl(const QUrl& url) {
    (void)startDetached(QStringLiteral("xdg-open"), {url.toString(QUrl::FullyEncoded)});
}

bool ProgramStarter::openWebAddress(const QUrl& url) {
    // QDesktopServices reports only that a handler took the address, not whether the opener ran.
    if (_launcher()) return startDetached(QStringLiteral("xdg-open"), {url.toString(QUrl::FullyEncoded)});
    // Without a launcher, the result is only whether QDesktopServices accepted the address.
    return QDesktopServices::openUrl(url);
}
