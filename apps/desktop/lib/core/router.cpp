/*
 * Maps paths to screen names and keeps the navigation state: a page stack of paths, in which one
 * marker entry stands for the tabbed shell, plus one stack per shell branch and the index of the
 * branch shown. navigate() checks that the path has a route and applies the sign-in redirect. It
 * then either switches branch and collapses the page stack to the shell, pushes the path, or
 * replaces the stack. location(), screen() and pageStack() read the marker as the current branch's
 * top path.
 */
#include "core/router.h"

#include <QFile>

namespace {

// The shell marker is an empty string, so no route path may be empty.
const QString _shellEntry;  // the app shell in the page stack

}  // namespace

// Only entries whose branch is zero or more are treated as shell branches, here with indices 0 to
// 3.
const QList<RouteEntry>& routeTable() {
    static const QList<RouteEntry> table = {
        {QStringLiteral("/"), QStringLiteral("SplashScreen")},
        {QStringLiteral("/onboarding"), QStringLiteral("OnboardingScreen")},
        {QStringLiteral("/consent"), QStringLiteral("ConsentScreen")},
        {QStringLiteral("/login"), QStringLiteral("LoginScreen")},
        {QStringLiteral("/home"), QStringLiteral("HomeScreen"), 0},
        {QStringLiteral("/servers"), QStringLiteral("ServerScreen"), 1},
        {QStringLiteral("/usage"), QStringLiteral("UsageScreen"), 2},
        {QStringLiteral("/profile"), QStringLiteral("ProfileScreen"), 3},
        {QStringLiteral("/settings"), QStringLiteral("SettingsScreen")},
        {QStringLiteral("/devices"), QStringLiteral("DeviceManagementScreen")},
        {QStringLiteral("/notifications"), QStringLiteral("NotificationCenterScreen")},
        {QStringLiteral("/history"), QStringLiteral("HistoryScreen")},
        {QStringLiteral("/maintenance"), QStringLiteral("MaintenanceScreen")},
        {QStringLiteral("/trust"), QStringLiteral("TrustCenterScreen")},
        {QStringLiteral("/help"), QStringLiteral("HelpScreen")},
        {QStringLiteral("/help/feedback"), QStringLiteral("FeedbackScreen")},
        {QStringLiteral("/settings/delete-account"), QStringLiteral("DeleteAccountScreen")},
    };
    return table;
}

// Exact match only: "/home/" finds nothing.
std::optional<RouteEntry> findRoute(const QString& path) {
    for (const RouteEntry& e : routeTable()) {
        if (e.path == path) return e;
    }
    return std::nullopt;
}

// Signed out, only "/", "/onboarding" and "/login" stay as they are, and "/settings" becomes
// "/login". Signed in, only "/login" is turned away, to "/home".
std::optional<QString> redirectFor(const QString& location, bool signedIn) {
    static const QStringList open = {QStringLiteral("/"), QStringLiteral("/onboarding"),
                                     QStringLiteral("/login")};
    if (!signedIn && !open.contains(location)) return QStringLiteral("/login");
    if (signedIn && location == QLatin1String("/login")) return QStringLiteral("/home");
    return std::nullopt;
}

Router::Router(std::function<bool()> signedIn, QObject* parent)
    : QObject(parent), signedIn_(std::move(signedIn)), stack_{QStringLiteral("/")} {
    resetBranches();
}

void Router::resetBranches() {
    for (const RouteEntry& e : routeTable()) {
        if (e.branch >= 0) branchStacks_[e.branch] = QStringList{e.path};
    }
    branch_ = 0;
}

void Router::syncSession() {
    const bool now = signedIn_();
    if (now == session_) return;
    session_ = now;
    // Signing out sends every branch back to its root path and shows branch 0.
    if (!now) resetBranches();
    emit signedInChanged();
}

QString Router::location() const {
    // stack_ is never empty: pop() keeps the last entry, and each assignment puts one entry in.
    const QString& top = stack_.last();
    return top == _shellEntry ? branchStacks_[branch_].last() : top;
}

QString Router::screen() const {
    const auto route = findRoute(location());
    return route ? route->screen : QString();
}

bool Router::inShell() const {
    return stack_.last() == _shellEntry;
}

QStringList Router::branchLocations() const {
    QStringList out;
    for (const QStringList& s : branchStacks_) out.append(s.last());
    return out;
}

QStringList Router::pageStack() const {
    QStringList out;
    for (const QString& e : stack_) out.append(e == _shellEntry ? branchStacks_[branch_].last() : e);
    return out;
}

QString Router::target(const QString& path) const {
    // The rule runs again on its own answer: "/login" for a signed-in user becomes "/home".
    QString where = path;
    // Stops when the rule gives nothing or the same path, after at most three rounds. Both
    // redirect targets are routed paths, so navigate can dereference the lookup that follows.
    for (int i = 0; i < 3; ++i) {
        const auto next = redirectFor(where, signedIn_());
        if (!next || *next == where) break;
        where = *next;
    }
    return where;
}

bool Router::go(const QString& path) {
    return navigate(path, false);
}
bool Router::push(const QString& path) {
    return navigate(path, true);
}

bool Router::navigate(const QString& path, bool asPush) {
    if (!findRoute(path)) {
        qWarning("router: no route for %s", qPrintable(path));
        return false;
    }
    syncSession();
    const QString where = target(path);
    const RouteEntry route = *findRoute(where);
    if (route.branch >= 0) {
        branch_ = route.branch;
        // A branch path ignores asPush: it replaces that branch's stack with itself and drops any
        // pages pushed over the shell, while the other branches keep their stacks.
        branchStacks_[branch_] = QStringList{where};
        stack_ = QStringList{_shellEntry};
    } else if (asPush) {
        stack_.append(where);
    } else {
        stack_ = QStringList{where};
    }
    emit locationChanged();
    return true;
}

void Router::pop() {
    // The bottom entry is never popped.
    if (stack_.size() <= 1) return;
    stack_.removeLast();
    emit locationChanged();
}

void Router::goBranch(int index) {
    if (index < 0 || index >= kShellBranchCount) return;
    // Picking the branch already shown returns it to its root path, the first table entry with
    // that index.
    if (index == branch_) {
        for (const RouteEntry& e : routeTable()) {
            if (e.branch == index) {
                branchStacks_[index] = QStringList{e.path};
                break;
            }
        }
    }
    branch_ = index;
    // Any pages pushed above the shell are dropped.
    if (stack_.last() != _shellEntry) stack_ = QStringList{_shellEntry};
    emit locationChanged();
}

QUrl Router::screenUrl(const QString& screen) const {
    const QString own = QStringLiteral(":/Larkspire/qml/screens/%1.qml").arg(screen);
    // An empty name, or a screen without a file under the resource path, shows the placeholder
    // screen instead.
    if (!screen.isEmpty() && QFile::exists(own)) return QUrl(QStringLiteral("qrc") + own);
    return QUrl(QStringLiteral("qrc:/Larkspire/qml/PendingScreen.qml"));
}

void Router::refresh() {
    syncSession();
    const QString here = location();
    const QString where = target(here);
    // Uses go(), so a redirect replaces the whole stack: signing out while on "/settings" leaves
    // only "/login".
    if (where != here) go(where);
}

QString Router::screenFor(const QString& path) const {
    const auto route = findRoute(path);
    return route ? route->screen : QString();
}
