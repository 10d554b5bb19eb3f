/*
 * Holds the update dialog's state. The offer comes from a finished update check through setCheck,
 * or directly through setOffer. The app's own version is read one event-loop turn after the dialog
 * opens. performUpdate runs one installer download, turns its reports into a progress fraction,
 * and on success starts the installer through launchInstallerAndExit. open_ starts true; closed()
 * clears it, so a download finishing later neither starts the installer nor shows an error.
 */
#include "features/update/update_dialog_model.h"

#include <QTimer>

#include "core/env.h"
#include "features/update/installer.h"

UpdateDialogModel::UpdateDialogModel(QObject* parent)
    : QObject(parent),
      options_(UpdateOptions::defaults()),
      versionSource_([]() -> std::optional<QString> { return env::appVersion(); }) {}

UpdateDialogModel::~UpdateDialogModel() = default;

void UpdateDialogModel::setCheck(UpdateCheck* check) {
    check_ = check;
    // Only a settled check that carries a manifest makes an offer. Otherwise offerChanged still
    // fires, because the check property notifies through it and bindings must re-read it.
    if (check && check->status() && check->status()->manifest) {
        setOffer(*check->status()->manifest, check->status()->forced, check->options());
    } else {
        emit offerChanged();
    }
}

void UpdateDialogModel::setOffer(const UpdateManifest& manifest, bool forced, const UpdateOptions& options) {
    manifest_ = manifest;
    forced_ = forced;
    options_ = options;
    emit offerChanged();
}

QString UpdateDialogModel::notesText() const {
    if (manifest_ && !manifest_->releaseNotes.isEmpty()) return manifest_->releaseNotes;
    return QStringLiteral("Update Larkspire to get the latest features and fixes.");
}

void UpdateDialogModel::opened() {
    open_ = true;
    // This is deferred to the next turn. If the dialog closes first, or no version source is set,
    // the version is never read; a source that returns nothing leaves currentVersion empty.
    QTimer::singleShot(0, this, [this] {
        if (!open_ || !versionSource_) return;
        const auto v = versionSource_();
        if (!v) return;
        currentVersion_ = *v;
        emit currentVersionChanged();
    });
}

void UpdateDialogModel::closed() {
    open_ = false;
}

void UpdateDialogModel::performUpdate() {
    if (downloading_ || !manifest_) return;
    downloading_ = true;
    errorText_.clear();
    // -1 marks an unknown size until the first progress report arrives.
    progress_ = -1;
    emit stateChanged();
    emit progressChanged();

    download_ = std::make_unique<InstallerDownload>(*manifest_, options_);
    connect(download_.get(), &InstallerDownload::progress, this, [this](qint64 received, qint64 total) {
        // For example, 512 of 2048 bytes gives 0.25. A total of 0 or less, meaning the size is
        // unknown, gives -1.
        progress_ = total > 0 ? static_cast<double>(received) / static_cast<double>(total) : -1;
        emit progressChanged();
    });
    download_->start([this](lk::Expected<QString, AppError> r) {
        // The download object may not be deleted inside its own callback.
        if (download_) download_.release()->deleteLater();
        // A failed download or verification is reported through fail(), which shows nothing once
        // the dialog is closed.
        if (!r) return fail();
        if (!open_) {  // closed meanwhile: nothing starts, the verified file stays where it is
            downloading_ = false;
            emit stateChanged();
            return;
        }
        // If the launch returns false, it is reported the same way as a failed download.
        if (!launchInstallerAndExit(*r, options_)) fail();
    });
}

void UpdateDialogModel::fail() {
    if (!open_) return;
    downloading_ = false;
    // Any earlier error was cleared by performUpdate, so this text belongs to the latest attempt.
    errorText_ = QStringLiteral("Failed to download or verify the installer. Try again.");
    emit stateChanged();
}
