#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>
#include <QString>

class Router;
class VpnController;

// The settings screen's model: the four connection switches of the VPN controller (it holds the
// values; this only passes them on), the page links and the version line.
class SettingsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool autoConnectOnLaunch READ autoConnectOnLaunch WRITE setAutoConnectOnLaunch NOTIFY changed)
    Q_PROPERTY(bool killSwitchEnabled READ killSwitchEnabled WRITE setKillSwitchEnabled NOTIFY changed)
    Q_PROPERTY(bool allowLan READ allowLan WRITE setAllowLan NOTIFY changed)
    Q_PROPERTY(bool gamingMode READ gamingMode WRITE setGamingMode NOTIFY changed)
    Q_PROPERTY(QString killSwitchSubtitle READ killSwitchSubtitle NOTIFY changed)
    Q_PROPERTY(QString allowLanSubtitle READ allowLanSubtitle NOTIFY changed)
    Q_PROPERTY(QString versionLine READ versionLine CONSTANT)
public:
    explicit SettingsModel(QObject* parent = nullptr);
    SettingsModel(VpnController* vpn, Router* router, QObject* parent = nullptr);

    bool autoConnectOnLaunch() const;
    bool killSwitchEnabled() const;
    bool allowLan() const;
    bool gamingMode() const;
    void setAutoConnectOnLaunch(bool v);
    void setKillSwitchEnabled(bool v);
    void setAllowLan(bool v);
    void setGamingMode(bool v);
    QString killSwitchSubtitle() const;
    QString allowLanSubtitle() const;
    QString versionLine() const;

    // Pops the page when there is one to pop, else goes to "/home".
    Q_INVOKABLE void back();
    Q_INVOKABLE void open(const QString& path);

signals:
    void changed();

private:
    bool connected() const;

    QPointer<VpnController> vpn_;
    Router* router_;
};
