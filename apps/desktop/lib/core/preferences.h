/*
 * Names the app's preference keys and wraps QSettings behind them. Callers pass a prefkeys
 * constant to the generic accessors, and the onboarding and terms flags have typed shortcuts that
 * read false until they are first set.
 */
#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>
#include <memory>

// The app's preference store (QSettings). Every key begins with "lk_".
namespace prefkeys {
// A key with a different suffix is a separate entry, so a value stored under another name is not
// read.
inline constexpr char onboardingDone[] = "lk_onboarding_done_v1";
inline constexpr char termsAccepted[] = "lk_terms_accepted_v2";
inline constexpr char currentDeviceId[] = "lk_current_device_id";
inline constexpr char favoriteServers[] = "lk_favorite_servers_v1";
inline constexpr char smartServer[] = "lk_smart_server_v1";
inline constexpr char selectedServer[] = "lk_selected_server_v2";
inline constexpr char autoConnectOnLaunch[] = "lk_auto_connect_on_launch_v1";
inline constexpr char killSwitchEnabled[] = "lk_kill_switch_enabled_v1";
inline constexpr char allowLan[] = "lk_allow_lan_v1";
inline constexpr char gamingMode[] = "lk_gaming_mode_v1";
inline constexpr char orphanSessionId[] = "lk_orphan_session_id";
inline constexpr char orphanBytesIn[] = "lk_orphan_bytes_in";
inline constexpr char orphanBytesOut[] = "lk_orphan_bytes_out";
}  // namespace prefkeys

class Preferences {
public:
    // The user's own settings file of the app.
    Preferences();
    // A settings file of its own (tests).
    explicit Preferences(const QString& iniPath);

    // An absent key returns the fallback, which by default is an invalid QVariant.
    QVariant value(const char* key, const QVariant& fallback = {}) const;
    bool boolValue(const char* key, bool fallback) const;
    void setValue(const char* key, const QVariant& value);
    void remove(const char* key);
    bool contains(const char* key) const;
    // setValue only updates QSettings; sync() writes pending changes to the file at once.
    void sync();

    bool onboardingDone() const { return boolValue(prefkeys::onboardingDone, false); }
    bool termsAccepted() const { return boolValue(prefkeys::termsAccepted, false); }
    // These setters store true and nothing here ever stores false, so clearing a flag takes
    // remove() or setValue.
    void finishOnboarding() { setValue(prefkeys::onboardingDone, true); }
    void acceptTerms() { setValue(prefkeys::termsAccepted, true); }

private:
    // Holding the store in a unique_ptr makes Preferences movable but not copyable.
    std::unique_ptr<QSettings> settings_;
};
