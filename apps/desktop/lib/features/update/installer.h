#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

#include "core/app_error.h"
#include "features/update/update_manifest.h"
#include "features/update/update_options.h"
#include "lk/expected.h"

class QFile;
class QNetworkAccessManager;
class QNetworkReply;

// SHA-256 of a file as 64 lower-case hex digits.
lk::Expected<QString, AppError> fileSha256(const QString& path);

// downloadAndVerifyInstaller: one download of the manifest's installer into a new file of the
// temporary folder, its hash checked against the manifest. A file whose hash differs is deleted.
class InstallerDownload : public QObject {
    Q_OBJECT
public:
    using Done = std::function<void(lk::Expected<QString, AppError>)>;

    InstallerDownload(UpdateManifest manifest, UpdateOptions options, QObject* parent = nullptr);
    ~InstallerDownload() override;

    // Starts the download; `done` gets the verified file's path or the failure, once.
    void start(Done done);
    QString targetPath() const { return path_; }

signals:
    // Bytes received so far and the whole size (-1 while unknown).
    void progress(qint64 received, qint64 total);

private:
    void onMetaData();
    void onReadyRead();
    void onFinished();
    void finish(lk::Expected<QString, AppError> result);

    UpdateManifest manifest_;
    UpdateOptions options_;
    QString path_;
    QNetworkAccessManager* nam_ = nullptr;
    QNetworkReply* reply_ = nullptr;
    QFile* file_ = nullptr;
    std::optional<AppError> failure_;
    Done done_;
};

// Makes the verified installer executable by its owner only, starts it detached with the silent
// installer arguments and ends the app after a short pause. Fails (and keeps the app running) when
// the installer cannot be started.
lk::Expected<void, AppError> launchInstallerAndExit(const QString& path, const UpdateOptions& options);

// The installer's arguments.
QStringList installerArguments();
