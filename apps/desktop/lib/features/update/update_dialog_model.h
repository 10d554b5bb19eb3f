#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "features/update/update_check.h"

class InstallerDownload;

// The update dialog's state: the offer (fixed while the dialog lives), the app's own version once
// read, and one download at a time.
class UpdateDialogModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(UpdateCheck* check READ check WRITE setCheck NOTIFY offerChanged)
    Q_PROPERTY(QString latestVersion READ latestVersion NOTIFY offerChanged)
    Q_PROPERTY(QStringList changelog READ changelog NOTIFY offerChanged)
    Q_PROPERTY(QString notesText READ notesText NOTIFY offerChanged)
    Q_PROPERTY(bool forced READ forced NOTIFY offerChanged)
    Q_PROPERTY(QString currentVersion READ currentVersion NOTIFY currentVersionChanged)
    Q_PROPERTY(bool downloading READ downloading NOTIFY stateChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY stateChanged)
    // 0..1, or -1 while the size is unknown.
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
public:
    explicit UpdateDialogModel(QObject* parent = nullptr);
    ~UpdateDialogModel() override;

    UpdateCheck* check() const { return check_; }
    // Takes the offer of a check that found an update.
    void setCheck(UpdateCheck* check);
    void setOffer(const UpdateManifest& manifest, bool forced, const UpdateOptions& options);
    // Where the app's own version comes from (none: it could not be read).
    void setVersionSource(std::function<std::optional<QString>()> source) {
        versionSource_ = std::move(source);
    }

    QString latestVersion() const { return manifest_ ? manifest_->latestVersion : QString(); }
    QStringList changelog() const { return manifest_ ? manifest_->changelog : QStringList(); }
    QString notesText() const;
    bool forced() const { return forced_; }
    QString currentVersion() const { return currentVersion_; }
    bool downloading() const { return downloading_; }
    QString errorText() const { return errorText_; }
    double progress() const { return progress_; }

    // The dialog was shown: reads the app's version (on the next turn of the event loop).
    Q_INVOKABLE void opened();
    // The dialog was closed: a download still running ends without starting the installer.
    Q_INVOKABLE void closed();
    // _performUpdate: download, verify, start the installer and end the app.
    Q_INVOKABLE void performUpdate();

signals:
    void offerChanged();
    void currentVersionChanged();
    void stateChanged();
    void progressChanged();

private:
    void fail();

    QPointer<UpdateCheck> check_;
    std::optional<UpdateManifest> manifest_;
    bool forced_ = false;
    UpdateOptions options_;
    std::function<std::optional<QString>()> versionSource_;
    QString currentVersion_;
    bool downloading_ = false;
    bool open_ = true;
    QString errorText_;
    double progress_ = -1;
    std::unique_ptr<InstallerDownload> download_;
};
