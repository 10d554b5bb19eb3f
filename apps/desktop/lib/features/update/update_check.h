#pragma once

#include <QtQml/qqmlregistration.h>

#include <QNetworkAccessManager>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "core/app_error.h"
#include "features/update/update_manifest.h"
#include "features/update/update_options.h"
#include "lk/expected.h"

// The outcome of one update check.
struct UpdateStatus {
    enum class Kind { UpdateIdle, UpdateAvailable, UpdateCheckFailed };
    Kind kind = Kind::UpdateCheckFailed;
    std::optional<UpdateManifest> manifest;  // UpdateAvailable only
    bool forced = false;
};

// The manifest's address from the build setting: empty is "not configured"; anything but an
// absolute https address is refused, so the manifest (which names the installer and its hash)
// never travels unprotected.
lk::Expected<QUrl, AppError> resolveUpdateManifestUrl(const QString& setting);

// A new network client of its own for one exchange; it never follows a redirect from https to http.
std::unique_ptr<QNetworkAccessManager> newUpdateHttpClient();
// `request` with the trust of `extraCas` added to the system's.
void applyUpdateTrust(QNetworkRequest& request, const QList<QSslCertificate>& extraCas);

using ManifestResult = lk::Expected<std::optional<UpdateManifest>, AppError>;
// Reads the manifest; gives it only when it offers a version newer than the own one. `done` runs
// once, later on the event loop, unless `context` is gone.
void fetchUpdateManifest(const UpdateOptions& options, QObject* context,
                         std::function<void(ManifestResult)> done);

// updateCheckProvider: one check per run, made at the first read and kept. The home screen reads
// it and opens the update dialog for an offered update.
class UpdateCheck : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool settled READ settled NOTIFY statusChanged)
    Q_PROPERTY(Status status READ statusKind NOTIFY statusChanged)
    Q_PROPERTY(bool forced READ forced NOTIFY statusChanged)
public:
    enum class Status { Pending, UpdateIdle, UpdateAvailable, UpdateCheckFailed };
    Q_ENUM(Status)

    explicit UpdateCheck(QObject* parent = nullptr);
    explicit UpdateCheck(UpdateOptions options, QObject* parent = nullptr);

    bool settled() const { return status_.has_value(); }
    Status statusKind() const;
    bool forced() const { return status_ && status_->forced; }
    const std::optional<UpdateStatus>& status() const { return status_; }
    const UpdateOptions& options() const { return options_; }

    // Starts the check at the first call; later calls do nothing.
    Q_INVOKABLE void read();

signals:
    void statusChanged();

private:
    UpdateOptions options_;
    bool started_ = false;
    std::optional<UpdateStatus> status_;
};
