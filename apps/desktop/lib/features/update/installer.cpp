/*
 * Downloads the update installer and starts it. InstallerDownload sends one GET, opens the target
 * file when a 200 answer arrives, appends each chunk, and on finish flushes, hashes and compares
 * the file with the manifest. failure_ keeps the first error, and every path ends in finish, which
 * calls done once. launchInstallerAndExit then runs the verified file and ends the app.
 */
#include "features/update/installer.h"

#include <QCryptographicHash>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTimer>

#include "core/program_starter.h"
#include "features/update/update_check.h"

lk::Expected<QString, AppError> fileSha256(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return lk::unexpected(
            AppError::badState(QStringLiteral("Failed to compute SHA256: ") + file.errorString()));
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file)) {
        return lk::unexpected(
            AppError::badState(QStringLiteral("Failed to compute SHA256: ") + file.errorString()));
    }
    const QString hex = QString::fromLatin1(hash.result().toHex());
    static const QRegularExpression digits(QStringLiteral("[0-9a-fA-F]{64}"));
    const auto m = digits.match(hex);
    if (!m.hasMatch()) {
        return lk::unexpected(AppError::badState(
            QStringLiteral("Unable to verify the update. Please try downloading again from the website.")));
    }
    // The digest is lower case and is compared with the manifest's sha256 by plain equality, so an
    // upper-case manifest digest would not match.
    return m.captured(0).toLower();
}

InstallerDownload::InstallerDownload(UpdateManifest manifest, UpdateOptions options, QObject* parent)
    : QObject(parent), manifest_(std::move(manifest)), options_(std::move(options)) {}

InstallerDownload::~InstallerDownload() {
    if (reply_) {
        // Disconnected first because abort emits finished at once, and onFinished must not run on
        // an object being destroyed.
        reply_->disconnect(this);
        reply_->abort();
    }
    delete file_;
    delete nam_;
}

void InstallerDownload::start(Done done) {
    done_ = std::move(done);
    // With nowMillis 12345 the file is "<tempDir>/larkspire_update_12345"; a second start in the
    // same millisecond meets the existing file, and NewOnly fails it.
    path_ = options_.tempDir + QStringLiteral("/larkspire_update_") + QString::number(options_.nowMillis());
    nam_ = newUpdateHttpClient().release();
    QNetworkRequest request(manifest_.downloadUrl);
    applyUpdateTrust(request, options_.extraCaCertificates);
    reply_ = nam_->get(request);
    connect(reply_, &QNetworkReply::metaDataChanged, this, &InstallerDownload::onMetaData);
    connect(reply_, &QNetworkReply::readyRead, this, &InstallerDownload::onReadyRead);
    connect(reply_, &QNetworkReply::downloadProgress, this, &InstallerDownload::progress);
    connect(reply_, &QNetworkReply::finished, this, &InstallerDownload::onFinished);
}

void InstallerDownload::onMetaData() {
    // metaDataChanged may fire more than once; after a file is open or a failure is set it changes
    // nothing.
    if (failure_ || file_) return;
    const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Redirects are followed by the client; only the final answer counts.
    if (!status.isValid() || (status.toInt() >= 300 && status.toInt() < 400)) return;
    // Any other final status fails, 204 and 206 included; the abort's own network error is then
    // ignored because failure_ is already set.
    if (status.toInt() != 200) {
        failure_ =
            AppError::badState(QStringLiteral("Failed to download installer (HTTP %1).").arg(status.toInt()));
        reply_->abort();
        return;
    }
    // A new file only, readable by its owner alone: an existing file or link of that name is
    // never written through.
    file_ = new QFile(path_);
    if (!file_->open(QIODevice::WriteOnly | QIODevice::NewOnly,
                     QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        failure_ =
            AppError::badState(QStringLiteral("Failed to download installer: ") + file_->errorString());
        delete file_;
        file_ = nullptr;
        reply_->abort();
    }
}

void InstallerDownload::onReadyRead() {
    if (failure_) return;
    // readyRead can come before the metadata is handled, so it tries to open the file first; until
    // then the bytes stay buffered in the reply.
    if (!file_) onMetaData();
    if (!file_) return;
    const QByteArray chunk = reply_->readAll();
    if (file_->write(chunk) != chunk.size()) {
        failure_ =
            AppError::badState(QStringLiteral("Failed to download installer: ") + file_->errorString());
        reply_->abort();
    }
}

void InstallerDownload::onFinished() {
    // A last pass drains bytes still buffered, and opens the file for a 200 answer whose metadata
    // was never handled.
    if (!failure_) onReadyRead();
    QNetworkReply* reply = reply_;
    // Cleared first, so the destructor no longer aborts a reply that has already finished.
    reply_ = nullptr;
    reply->deleteLater();
    nam_->deleteLater();
    nam_ = nullptr;
    if (!failure_ && reply->error() != QNetworkReply::NoError) {
        failure_ = appErrorFromNetwork(reply->error(), reply->errorString(), reply->url());
    }
    if (file_) {
        if (!file_->flush() && !failure_) {
            failure_ =
                AppError::badState(QStringLiteral("Failed to download installer: ") + file_->errorString());
        }
        file_->close();
    }
    if (failure_) return finish(lk::unexpected(*failure_));
    // No failure and no file means the reply finished cleanly without ever giving a 200 status.
    if (!file_) {
        return finish(
            lk::unexpected(AppError::badState(QStringLiteral("Failed to download installer: no answer."))));
    }
    const auto sha = fileSha256(path_);
    if (sha && *sha == manifest_.sha256) return finish(path_);
    // The file is removed both on a mismatch and when the hash could not be read.
    QFile::remove(path_);
    if (!sha) return finish(lk::unexpected(sha.error()));
    finish(lk::unexpected(
        AppError::badState(QStringLiteral("SHA256 verification failed. Installer is not trusted."))));
}

void InstallerDownload::finish(lk::Expected<QString, AppError> result) {
    delete file_;
    file_ = nullptr;
    // Taken into a local and cleared first, so a second finish does nothing and the callback may
    // delete this object.
    if (auto done = std::move(done_)) {
        done_ = nullptr;
        done(std::move(result));
    }
}

QStringList installerArguments() {
    return {QStringLiteral("/SILENT"), QStringLiteral("/CLOSEAPPLICATIONS"), QStringLiteral("/NORESTART")};
}

lk::Expected<void, AppError> launchInstallerAndExit(const QString& path, const UpdateOptions& options) {
    if (!QFile::setPermissions(path,
                               QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
        return lk::unexpected(AppError::badState(QStringLiteral("Failed to start the installer.")));
    }
    if (!ProgramStarter::startDetached(path, installerArguments())) {
        return lk::unexpected(AppError::badState(QStringLiteral("Failed to start the installer.")));
    }
    // Copied into the timer's lambda, which may run after options is gone; an empty exitApp leaves
    // the app running.
    const auto exitApp = options.exitApp;
    QTimer::singleShot(options.launchPauseMs, [exitApp] {
        if (exitApp) exitApp(0);
    });
    return {};
}
