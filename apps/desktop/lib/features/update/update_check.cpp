/*
 * Decides whether a newer release exists. fetchUpdateManifest resolves the https manifest address,
 * fetches it with the update client and any extra CAs, and reports an error, no update, or a
 * manifest newer than the running version. UpdateCheck runs that once and keeps the outcome as an
 * UpdateStatus, with a forced flag worked out from the manifest's minimum version. UpdateOptions
 * bundles the address, version, folder, clock and exit hook, so callers can pass their own.
 */
#include "features/update/update_check.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QSslConfiguration>

#include "core/env.h"

UpdateOptions UpdateOptions::defaults() {
    UpdateOptions o;
    o.manifestSetting = env::updateManifestUrl();
    o.ownVersion = env::appVersion();
    o.tempDir = QDir::tempPath();
    o.nowMillis = [] { return QDateTime::currentMSecsSinceEpoch(); };
    o.exitApp = [](int code) { QCoreApplication::exit(code); };
    return o;
}

lk::Expected<QUrl, AppError> resolveUpdateManifestUrl(const QString& setting) {
    const QString text = setting.trimmed();
    // Whitespace alone counts as not configured.
    if (text.isEmpty())
        return lk::unexpected(AppError::badState(QStringLiteral("UPDATE_MANIFEST_URL is not configured.")));
    const QUrl url(text, QUrl::StrictMode);
    // Rejected: a relative path, an address without a host, or any scheme but https; "HTTPS"
    // passes because the scheme is compared without case.
    if (!url.isValid() || url.isRelative() || url.host().isEmpty() ||
        url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) {
        return lk::unexpected(
            AppError::badState(QStringLiteral("UPDATE_MANIFEST_URL must be an https address.")));
    }
    return url;
}

std::unique_ptr<QNetworkAccessManager> newUpdateHttpClient() {
    auto nam = std::make_unique<QNetworkAccessManager>();
    // Redirects are followed, but never from https to http.
    nam->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    return nam;
}

void applyUpdateTrust(QNetworkRequest& request, const QList<QSslCertificate>& extraCas) {
    if (extraCas.isEmpty()) return;
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    // Added to the system CAs rather than replacing them.
    ssl.addCaCertificates(extraCas);
    request.setSslConfiguration(ssl);
}

void fetchUpdateManifest(const UpdateOptions& options, QObject* context,
                         std::function<void(ManifestResult)> done) {
    // Even an early error reaches done through the context's queue, never inside this call; the
    // queued call is dropped if the context goes first.
    const auto post = [context](std::function<void(ManifestResult)> fn, ManifestResult r) {
        QMetaObject::invokeMethod(
            context, [fn = std::move(fn), r = std::move(r)]() mutable { fn(std::move(r)); },
            Qt::QueuedConnection);
    };
    const auto url = resolveUpdateManifestUrl(options.manifestSetting);
    if (!url) return post(std::move(done), lk::unexpected(url.error()));

    // The client lives as long as this one request and goes with its reply.
    QNetworkAccessManager* nam = newUpdateHttpClient().release();
    QNetworkRequest request(*url);
    applyUpdateTrust(request, options.extraCaCertificates);
    QNetworkReply* reply = nam->get(request);
    const QString ownVersion = options.ownVersion;
    QObject::connect(
        reply, &QNetworkReply::finished, context, [reply, nam, ownVersion, done = std::move(done)] {
            reply->deleteLater();
            nam->deleteLater();
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            // No HTTP status means the request never got an answer, so the network error is
            // reported.
            if (!status.isValid()) {
                return done(
                    lk::unexpected(appErrorFromNetwork(reply->error(), reply->errorString(), reply->url())));
            }
            // Any other status, and below it a body that is not a JSON object, counts as no update
            // rather than a failure; a JSON object that the manifest rejects is a failure.
            if (status.toInt() != 200) return done(std::optional<UpdateManifest>{});
            const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll());
            if (!doc.isObject()) return done(std::optional<UpdateManifest>{});
            auto manifest = UpdateManifest::fromJson(doc.object());
            if (!manifest) return done(lk::unexpected(manifest.error()));
            // Only a positive comparison returns the manifest; anything else reports no update.
            if (compareVersions(manifest->latestVersion, ownVersion) > 0) {
                return done(std::optional<UpdateManifest>(std::move(*manifest)));
            }
            done(std::optional<UpdateManifest>{});
        });
    // The context may go first: the reply (and with it the client) must not outlive it unheard.
    QObject::connect(context, &QObject::destroyed, reply, [reply, nam] {
        reply->abort();
        reply->deleteLater();
        nam->deleteLater();
    });
}

UpdateCheck::UpdateCheck(QObject* parent) : UpdateCheck(UpdateOptions::defaults(), parent) {}

UpdateCheck::UpdateCheck(UpdateOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {}

UpdateCheck::Status UpdateCheck::statusKind() const {
    // No answer yet reads as Pending.
    if (!status_) return Status::Pending;
    switch (status_->kind) {
        case UpdateStatus::Kind::UpdateIdle:
            return Status::UpdateIdle;
        case UpdateStatus::Kind::UpdateAvailable:
            return Status::UpdateAvailable;
        case UpdateStatus::Kind::UpdateCheckFailed:
            break;
    }
    return Status::UpdateCheckFailed;
}

void UpdateCheck::read() {
    // Runs once per object, even after a failure, so checking again needs a new UpdateCheck.
    if (started_) return;
    started_ = true;
    fetchUpdateManifest(options_, this, [this](ManifestResult r) {
        UpdateStatus s;
        if (!r) {
            s.kind = UpdateStatus::Kind::UpdateCheckFailed;
        } else if (!r->has_value()) {
            s.kind = UpdateStatus::Kind::UpdateIdle;
        } else {
            s.kind = UpdateStatus::Kind::UpdateAvailable;
            // forced is worked out only when a manifest came.
            s.forced = isForceUpdateRequired(options_.ownVersion, (*r)->minVersion);
            s.manifest = std::move(**r);
        }
        // Stored before the signal so its handlers read the new status.
        status_ = std::move(s);
        emit statusChanged();
    });
}
