/*
 * A thin wrapper over one owned QSettings. Each key arrives as a C string and is passed on as
 * Latin-1 text, so keys should stay plain ASCII, as the prefkeys names are.
 */
#include "core/preferences.h"

Preferences::Preferences() : settings_(std::make_unique<QSettings>()) {}

Preferences::Preferences(const QString& iniPath)
    : settings_(std::make_unique<QSettings>(iniPath, QSettings::IniFormat)) {}

QVariant Preferences::value(const char* key, const QVariant& fallback) const {
    return settings_->value(QLatin1String(key), fallback);
}

// Only an absent key yields the fallback; any stored value, whatever its type, goes through
// QVariant::toBool.
bool Preferences::boolValue(const char* key, bool fallback) const {
    const QVariant v = settings_->value(QLatin1String(key));
    return v.isValid() ? v.toBool() : fallback;
}

void Preferences::setValue(const char* key, const QVariant& value) {
    settings_->setValue(QLatin1String(key), value);
}
void Preferences::remove(const char* key) {
    settings_->remove(QLatin1String(key));
}
bool Preferences::contains(const char* key) const {
    return settings_->contains(QLatin1String(key));
}
void Preferences::sync() {
    settings_->sync();
}
