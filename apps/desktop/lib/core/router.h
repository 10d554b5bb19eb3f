#pragma once

#include <QtQml/qqmlregistration.h>

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <array>
#include <functional>
#include <optional>

#include "core/qml_instance.h"

// One named route: its path, the screen it shows and, for the four tabs of the app shell, the
// branch it belongs to (-1: a page of its own over the whole window).
struct RouteEntry {
    QString path;
    QString screen;
    int branch = -1;
};

inline constexpr int kShellBranchCount = 4;

const QList<RouteEntry>& routeTable();
std::optional<RouteEntry> findRoute(const QString& path);
// Where the sign-in rule sends a navigation to `location`, or none to stay.
std::optional<QString> redirectFor(const QString& location, bool signedIn);

// The app's one router: the current location, the page stack over the shell, each tab's own stack,
// and the sign-in redirect, re-run whenever refresh() is called (on every change of the sign-in).
// QML views only follow its properties and call its invokables.
class Router : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString location READ location NOTIFY locationChanged)
    Q_PROPERTY(QString screen READ screen NOTIFY locationChanged)
    Q_PROPERTY(bool inShell READ inShell NOTIFY locationChanged)
    Q_PROPERTY(int currentBranch READ currentBranch NOTIFY locationChanged)
    Q_PROPERTY(QStringList branchLocations READ branchLocations NOTIFY locationChanged)
    Q_PROPERTY(bool canPop READ canPop NOTIFY locationChanged)
    // Whether someone is signed in, as the router last saw it: the app shell with its tabs belongs
    // to one signed-in session and is dropped when it ends.
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY signedInChanged)
public:
    explicit Router(std::function<bool()> signedIn, QObject* parent = nullptr);

    QString location() const;
    QString screen() const;
    bool inShell() const;
    int currentBranch() const { return branch_; }
    QStringList branchLocations() const;
    bool canPop() const { return stack_.size() > 1; }
    bool signedIn() const { return session_; }
    // The locations from the bottom of the page stack to the top (the shell shows as its tab's).
    QStringList pageStack() const;

    // Replaces the whole location (the sign-in rule applies first). False for an unknown path.
    Q_INVOKABLE bool go(const QString& path);
    // Opens a page over the current one; a tab's path goes to that tab.
    Q_INVOKABLE bool push(const QString& path);
    Q_INVOKABLE void pop();
    // Selects tab `index`; selecting the current tab again returns it to its first page.
    Q_INVOKABLE void goBranch(int index);
    // The QML file of a screen: its own under qml/screens/, else a stand-in page that names it.
    Q_INVOKABLE QUrl screenUrl(const QString& screen) const;

    // Re-runs the sign-in rule on the current location.
    Q_INVOKABLE void refresh();

    Q_INVOKABLE QString screenFor(const QString& path) const;

    // The instance QML gets for the singleton (QmlInstance<Router>::set before loading QML).
    static Router* create(QQmlEngine* qml, QJSEngine* js) { return QmlInstance<Router>::create(qml, js); }

signals:
    void locationChanged();
    void signedInChanged();

private:
    // Follows the sign-in state; a sign-out returns every tab to its first page.
    void syncSession();
    void resetBranches();
    bool navigate(const QString& path, bool asPush);
    QString target(const QString& path) const;

    std::function<bool()> signedIn_;
    // Bottom to top; an empty entry stands for the app shell with its tabs.
    QStringList stack_;
    std::array<QStringList, kShellBranchCount> branchStacks_;
    int branch_ = 0;
    bool session_ = false;
};
