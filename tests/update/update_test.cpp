// The update check, the installer download and the update dialog's model against a local HTTPS
// server whose authority the tests trust (and nothing else does).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>

#include "features/update/installer.h"
#include "features/update/update_check.h"
#include "features/update/update_dialog_model.h"
#include "support/qt/https_test_server.h"

namespace {

using test_support::TestAuthority;
using test_support::TestResponse;
using test_support::TestWebServer;

// Runs the event loop until `done` holds (each turn waits for the next event); false on time-out.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 15000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        // The 100 ms bound lets the deadline be checked even when no event arrives.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
    return true;
}

QString sha256Hex(const QByteArray& data) {
    // Lower-case hex, the form that the manifest and fileSha256 give.
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

QJsonObject parse(const char* text) {
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// Sixty-four hex digits: a well-formed hash that the installers served here do not match.
const QString kGoodHash = QString(64, QLatin1Char('a'));

// ---- the manifest and versions ----

struct ManifestCase {
    const char* name;
    const char* json;
    const char* error;  // nullptr: accepted
};

// Lets googletest print a case by its name instead of its raw bytes.
void PrintTo(const ManifestCase& c, std::ostream* os) {
    *os << c.name;
}

class ManifestTest : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestTest, reads_or_refuses_the_manifest) {
    const ManifestCase& c = GetParam();
    // On failure the accepted case shows the refusal's message, the refused case the exact text
    // expected.
    const auto m = UpdateManifest::fromJson(parse(c.json));
    if (c.error == nullptr) {
        ASSERT_TRUE(m.has_value()) << m.error().message.toStdString();
    } else {
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().message.toStdString(), c.error);
    }
}

// The cases check a hash of 63 digits against 64, upper-case digits and scheme being accepted, and
// every address but an absolute https one being refused; the name generator makes each case's name
// the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestTest,
    ::testing::Values(
        ManifestCase{
            "minimal",
            R"({"latest_version":"1.2.0","download_url":"https://x.example/i","sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
            nullptr},
        ManifestCase{
            "upper_case_hash",
            R"({"latest_version":"1.2.0","download_url":"https://x.example/i","sha256":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})",
            nullptr},
        ManifestCase{
            "upper_case_scheme",
            R"({"latest_version":"1.2.0","download_url":"HTTPS://x.example/i","sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
            nullptr},
        ManifestCase{
            "hash_63",
            R"({"latest_version":"1.2.0","download_url":"https://x.example/i","sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
            "Manifest SHA256 is invalid."},
        ManifestCase{
            "hash_not_hex",
            R"({"latest_version":"1.2.0","download_url":"https://x.example/i","sha256":"gggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggg"})",
            "Manifest SHA256 is invalid."},
        ManifestCase{
            "http_download",
            R"({"latest_version":"1.2.0","download_url":"http://x.example/i","sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
            "Download URL must be HTTPS."},
        ManifestCase{
            "relative_download",
            R"({"latest_version":"1.2.0","download_url":"/i","sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
            "Download URL must be HTTPS."},
        ManifestCase{
            "no_version",
            R"({"download_url":"https://x.example/i","sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
            "Auto-update manifest is invalid."},
        ManifestCase{
            "blank_version",
            R"({"latest_version":"  ","download_url":"https://x.example/i","sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
            "Auto-update manifest is invalid."},
        ManifestCase{"no_hash", R"({"latest_version":"1.2.0","download_url":"https://x.example/i"})",
                     "Auto-update manifest is invalid."},
        ManifestCase{
            "number_version",
            R"({"latest_version":2,"download_url":"https://x.example/i","sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
            "Auto-update manifest is invalid."},
        ManifestCase{
            "changelog_not_list",
            R"({"latest_version":"1.2.0","download_url":"https://x.example/i","sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","changelog":"x"})",
            "Auto-update manifest is invalid."}),
    [](const ::testing::TestParamInfo<ManifestCase>& i) { return std::string(i.param.name); });

TEST(Manifest, trims_texts_lowers_the_hash_and_drops_empty_changelog_entries) {
    // The changelog holds a padded entry, an empty one, a number and a blank one; the test expects
    // the number kept as text and the empty and blank ones dropped.
    const auto m = UpdateManifest::fromJson(parse(
        R"({"latest_version":" 1.3.0 ","download_url":" https://x.example/i ","sha256":" AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA ",
            "release_notes_id":" notes ","min_version":"1.1.0","changelog":[" Faster connect ","",7,"   "]})"));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->latestVersion, "1.3.0");
    EXPECT_EQ(m->downloadUrl, QUrl("https://x.example/i"));
    EXPECT_EQ(m->sha256, kGoodHash);
    EXPECT_EQ(m->releaseNotes, "notes");
    EXPECT_EQ(m->minVersion, "1.1.0");
    EXPECT_EQ(m->changelog, (QStringList{"Faster connect", "7"}));
}

TEST(Versions, compare_numerically_part_by_part) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    // The cases expect numeric comparison part by part (10 above 9), a build part after + ignored,
    // a leading v ignored, only three parts compared, an empty text equal to 0.0.0 and a part that
    // is not a number counted as 0.
    for (const Case& c : {Case{"1.2.10", "1.2.9", 1}, Case{"1.2.3+45", "1.2.3", 0}, Case{"v1.2", "1.2.0", 0},
                          Case{"1.2.3.4", "1.2.3", 0}, Case{"1.0.0", "1.0.1", -1}, Case{"2", "1.9.9", 1},
                          Case{"", "0.0.0", 0}, Case{"1.x.3", "1.0.3", 0}}) {
        const int r = compareVersions(c.a, c.b);
        // Only the sign is compared, since the result's size is not fixed.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(Versions, forced_only_below_a_given_minimum) {
    // A minimum equal to the own version does not force, and an empty minimum never does.
    EXPECT_TRUE(isForceUpdateRequired("1.0.0", "1.1.0"));
    EXPECT_FALSE(isForceUpdateRequired("1.1.0", "1.1.0"));
    EXPECT_FALSE(isForceUpdateRequired("1.0.0", ""));
}

TEST(ManifestAddress, refuses_empty_and_anything_but_https) {
    const auto empty = resolveUpdateManifestUrl("");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().text(), "Bad state: UPDATE_MANIFEST_URL is not configured.");
    // An https address without a host is refused as well.
    for (const char* bad : {"http://127.0.0.1/m.json", "ftp://x.example/m", "/m.json", "https://"}) {
        EXPECT_FALSE(resolveUpdateManifestUrl(bad).has_value()) << bad;
    }
    EXPECT_EQ(*resolveUpdateManifestUrl("https://x.example/m.json"), QUrl("https://x.example/m.json"));
}

TEST(FileHash, is_the_lower_case_hex_of_the_content) {
    QTemporaryDir dir;
    QFile f(dir.filePath("abc"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("abc");
    f.close();
    // The known SHA-256 of the three bytes "abc", in lower-case hex.
    EXPECT_EQ(*fileSha256(f.fileName()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const auto missing = fileSha256(dir.filePath("none"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().message.startsWith("Failed to compute SHA256: "));
}

// ---- against the local server ----

class UpdateServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The authority is made once for all tests, so its failure fails every test here with the
        // openssl error.
        ASSERT_TRUE(TestAuthority::shared().error.isEmpty()) << TestAuthority::shared().error.toStdString();
        ASSERT_TRUE(server.started());
        ASSERT_TRUE(tmp.isValid() && record.isValid());
        // The installer is a shell script that writes each argument on its own line to args.tmp
        // and then renames it to args, so args appears only once complete.
        installer = QByteArray("#!/bin/sh\nprintf '%s\\n' \"$@\" > '") + record.path().toUtf8() +
                    "/args.tmp'\nmv '" + record.path().toUtf8() + "/args.tmp' '" + record.path().toUtf8() +
                    "/args'\n";
        server.serve("/installer", {200, installer});
        options.manifestSetting = server.url("/manifest.json");
        options.ownVersion = "1.0.0";
        // The test authority is trusted in addition to the system's, which lets the client accept
        // the local server.
        options.extraCaCertificates = {TestAuthority::shared().ca()};
        options.tempDir = tmp.path();
        // A fixed clock makes the download's file name predictable:
        // larkspire_update_1700000000123.
        options.nowMillis = [] { return qint64{1700000000123}; };
        // Records the exit code instead of ending the test process.
        options.exitApp = [this](int code) { exitCode = code; };
        options.launchPauseMs = 0;
    }

    void serveManifest(const QString& version, const QString& hash, const QString& minVersion = {}) {
        QJsonObject m{{"latest_version", version},
                      {"download_url", server.url("/installer")},
                      {"sha256", hash},
                      {"changelog", QJsonArray{"Faster connect"}}};
        // min_version is left out of the manifest unless one is given.
        if (!minVersion.isEmpty()) m.insert("min_version", minVersion);
        server.serve("/manifest.json", {200, QJsonDocument(m).toJson(), "application/json"});
    }

    std::optional<UpdateStatus> check() {
        UpdateCheck c(options);
        c.read();
        // The check object lives only in this scope, so the wait must happen here; nullopt means
        // it did not settle within 15 s.
        if (!waitUntil([&] { return c.settled(); })) return std::nullopt;
        return c.status();
    }

    UpdateManifest manifestFor(const QString& path, const QString& hash) {
        UpdateManifest m;
        m.latestVersion = "1.1.0";
        m.downloadUrl = QUrl(server.url(path));
        m.sha256 = hash;
        return m;
    }

    lk::Expected<QString, AppError> download(const UpdateManifest& m) {
        InstallerDownload d(m, options);
        std::optional<lk::Expected<QString, AppError>> out;
        d.start([&](lk::Expected<QString, AppError> r) { out = std::move(r); });
        // The callback may never come; a time-out returns an error that only the test makes.
        if (!waitUntil([&] { return out.has_value(); })) {
            return lk::unexpected(AppError::badState("test: no answer"));
        }
        return *out;
    }

    QStringList tempFiles() const { return QDir(tmp.path()).entryList(QDir::Files); }

    TestWebServer server;
    QTemporaryDir tmp, record;
    QByteArray installer;
    UpdateOptions options;
    std::optional<int> exitCode;
};

TEST_F(UpdateServerTest, newer_version_is_offered_with_its_manifest) {
    // The hash of the installer actually served, though the check itself downloads nothing.
    serveManifest("1.1.0", sha256Hex(installer));
    const auto s = check();
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(s->kind, UpdateStatus::Kind::UpdateAvailable);
    EXPECT_FALSE(s->forced);
    EXPECT_EQ(s->manifest->latestVersion, "1.1.0");
    EXPECT_EQ(s->manifest->changelog, QStringList{"Faster connect"});
}

TEST_F(UpdateServerTest, minimum_above_the_own_version_forces_the_offer) {
    // The own version 1.0.0 is below the minimum 1.0.5, so the offer is forced.
    serveManifest("1.1.0", kGoodHash, "1.0.5");
    const auto s = check();
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(s->kind, UpdateStatus::Kind::UpdateAvailable);
    EXPECT_TRUE(s->forced);
}

TEST_F(UpdateServerTest, same_or_older_version_offers_nothing) {
    // 1.0.0+7 counts as equal to 1.0.0 because the build part is ignored.
    for (const char* v : {"1.0.0", "0.9.9", "1.0.0+7"}) {
        serveManifest(v, kGoodHash);
        const auto s = check();
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->kind, UpdateStatus::Kind::UpdateIdle) << v;
    }
}

TEST_F(UpdateServerTest, missing_or_non_object_manifest_offers_nothing) {
    // No manifest served: 404.
    auto s = check();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->kind, UpdateStatus::Kind::UpdateIdle);
    server.serve("/manifest.json", {200, "[1,2]", "application/json"});
    s = check();
    EXPECT_EQ(s->kind, UpdateStatus::Kind::UpdateIdle);
}

TEST_F(UpdateServerTest, bad_manifest_or_unreachable_server_fails_the_check) {
    // An http download address and a two-digit hash make the manifest invalid, which fails the
    // check instead of leaving it idle.
    server.serve("/manifest.json",
                 {200, R"({"latest_version":"9.0.0","download_url":"http://x/i","sha256":"aa"})"});
    auto s = check();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->kind, UpdateStatus::Kind::UpdateCheckFailed);

    // Nothing listens on port 1, so the connection is refused.
    options.manifestSetting = "https://127.0.0.1:1/manifest.json";
    s = check();
    EXPECT_EQ(s->kind, UpdateStatus::Kind::UpdateCheckFailed);
}

TEST_F(UpdateServerTest, server_outside_the_trusted_authorities_fails_the_check) {
    serveManifest("1.1.0", kGoodHash);
    // Without the test authority the server's certificate is not trusted.
    options.extraCaCertificates.clear();
    const auto s = check();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->kind, UpdateStatus::Kind::UpdateCheckFailed);
}

TEST_F(UpdateServerTest, empty_setting_fails_without_any_request) {
    options.manifestSetting.clear();
    const auto s = check();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->kind, UpdateStatus::Kind::UpdateCheckFailed);
    // The server counts every request, answered or not, so zero proves none was sent.
    EXPECT_EQ(server.requests(), 0);
}

TEST_F(UpdateServerTest, plain_http_manifest_address_is_refused_without_any_request) {
    // A plain HTTP server with a valid manifest: the refusal must come from the address's scheme
    // alone.
    TestWebServer plain(false);
    ASSERT_TRUE(plain.started());
    QJsonObject m{
        {"latest_version", "9.0.0"}, {"download_url", server.url("/installer")}, {"sha256", kGoodHash}};
    plain.serve("/manifest.json", {200, QJsonDocument(m).toJson(), "application/json"});
    options.manifestSetting = plain.url("/manifest.json");
    const auto s = check();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->kind, UpdateStatus::Kind::UpdateCheckFailed);
    EXPECT_EQ(plain.requests(), 0);
}

TEST_F(UpdateServerTest, verified_download_is_kept_under_its_timestamped_name) {
    const auto path = download(manifestFor("/installer", sha256Hex(installer)));
    ASSERT_TRUE(path.has_value()) << path.error().message.toStdString();
    // The name comes from the fixed clock set in SetUp.
    EXPECT_EQ(*path, tmp.filePath("larkspire_update_1700000000123"));
    QFile f(*path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), installer);
    // Nobody else may read or change it before it runs.
    EXPECT_EQ(f.permissions() & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther |
                                 QFileDevice::WriteOther),
              QFileDevice::Permissions{});
}

TEST_F(UpdateServerTest, bad_hash_is_refused_and_the_file_deleted) {
    // kGoodHash differs from the hash of the served installer.
    const auto r = download(manifestFor("/installer", kGoodHash));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "SHA256 verification failed. Installer is not trusted.");
    EXPECT_TRUE(tempFiles().isEmpty());
}

TEST_F(UpdateServerTest, download_status_other_than_200_fails_with_the_status) {
    // /gone is not served, so the server answers 404.
    const auto r = download(manifestFor("/gone", kGoodHash));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Failed to download installer (HTTP 404).");
    EXPECT_TRUE(tempFiles().isEmpty());
}

TEST_F(UpdateServerTest, connection_dropped_midway_fails) {
    TestResponse cut{200, QByteArray(200000, 'x')};
    // The server announces all 200000 bytes, sends 1000 and drops the connection.
    cut.cutAfter = 1000;
    server.serve("/cut", cut);
    // The hash is of the full body, so only the cut can make the download fail.
    const auto r = download(manifestFor("/cut", sha256Hex(cut.body)));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message, "");
}

TEST_F(UpdateServerTest, existing_file_of_the_name_is_never_written_through) {
    const QString target = tmp.filePath("larkspire_update_1700000000123");
    // A symbolic link stands at the target name and points to a file that does not exist.
    ASSERT_TRUE(QFile::link(tmp.filePath("elsewhere"), target));
    const auto r = download(manifestFor("/installer", sha256Hex(installer)));
    EXPECT_FALSE(r.has_value());
    // Had the download followed the link, the file elsewhere would now exist.
    EXPECT_FALSE(QFile::exists(tmp.filePath("elsewhere")));
}

// ---- the dialog's model ----

class UpdateDialogTest : public UpdateServerTest {
protected:
    void open(const UpdateManifest& m, bool forced = false) {
        model.setOffer(m, forced, options);
        model.opened();
    }
    bool waitForRecord() {
        // The watcher makes a change in the folder wake the event loop, so the wait sees the file
        // soon after the script renames it.
        QFileSystemWatcher watcher({record.path()});
        return waitUntil([&] { return QFile::exists(record.filePath("args")); });
    }
    UpdateDialogModel model;
};

TEST_F(UpdateDialogTest, update_starts_the_verified_installer_silently_and_ends_the_app) {
    open(manifestFor("/installer", sha256Hex(installer)));
    // The download is under way at once, with no error text.
    model.performUpdate();
    EXPECT_TRUE(model.downloading());
    EXPECT_TRUE(model.errorText().isEmpty());
    ASSERT_TRUE(waitForRecord());
    QFile args(record.filePath("args"));
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    // printf wrote one argument per line, in the order the installer was started with them.
    EXPECT_EQ(args.readAll(), "/SILENT\n/CLOSEAPPLICATIONS\n/NORESTART\n");
    ASSERT_TRUE(waitUntil([&] { return exitCode.has_value(); }));
    EXPECT_EQ(*exitCode, 0);
    const QFileInfo file(tmp.filePath("larkspire_update_1700000000123"));
    // The user bits are masked out, leaving the owner's read, write and execute only, with nothing
    // for group or others.
    EXPECT_EQ(file.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TEST_F(UpdateDialogTest, failed_download_shows_the_one_text_and_allows_another_try) {
    // The hash does not match, so verification fails and nothing is started.
    open(manifestFor("/installer", kGoodHash));  // the hash differs
    model.performUpdate();
    ASSERT_TRUE(waitUntil([&] { return !model.downloading(); }));
    EXPECT_EQ(model.errorText(), "Failed to download or verify the installer. Try again.");
    EXPECT_FALSE(exitCode.has_value());
    EXPECT_FALSE(QFile::exists(record.filePath("args")));

    // A second try starts a new download and clears the earlier error text.
    model.performUpdate();
    EXPECT_TRUE(model.downloading());
    EXPECT_TRUE(model.errorText().isEmpty());
    ASSERT_TRUE(waitUntil([&] { return !model.downloading(); }));
    EXPECT_EQ(model.errorText(), "Failed to download or verify the installer. Try again.");
}

TEST_F(UpdateDialogTest, unreachable_download_is_shown_as_failure) {
    UpdateManifest m = manifestFor("/installer", sha256Hex(installer));
    m.downloadUrl = QUrl("https://127.0.0.1:1/installer");
    open(m);
    model.performUpdate();
    ASSERT_TRUE(waitUntil([&] { return !model.downloading(); }));
    EXPECT_EQ(model.errorText(), "Failed to download or verify the installer. Try again.");
}

TEST_F(UpdateDialogTest, closed_during_download_starts_nothing) {
    open(manifestFor("/installer", sha256Hex(installer)));
    model.performUpdate();
    // Closing comes right after the download starts, while it is still running.
    model.closed();
    ASSERT_TRUE(waitUntil([&] { return !model.downloading(); }));
    bool turned = false;
    // One more turn of the event loop, so that anything queued after the download ends has had its
    // chance to run.
    QTimer::singleShot(0, [&] { turned = true; });
    ASSERT_TRUE(waitUntil([&] { return turned; }));
    EXPECT_FALSE(exitCode.has_value());
    // The verified file stays in the temp folder although nothing was started.
    EXPECT_EQ(tempFiles(), QStringList{"larkspire_update_1700000000123"});
}

TEST(UpdateDialog, shows_notes_or_the_default_text_and_reads_the_version_after_opening) {
    UpdateDialogModel model;
    UpdateManifest m;
    m.latestVersion = "1.1.0";
    // A manifest without release notes shows the default text.
    model.setOffer(m, true, UpdateOptions::defaults());
    EXPECT_EQ(model.notesText(), "Update Larkspire to get the latest features and fixes.");
    EXPECT_TRUE(model.forced());
    m.releaseNotes = "Bug fixes";
    model.setOffer(m, false, UpdateOptions::defaults());
    EXPECT_EQ(model.notesText(), "Bug fixes");

    model.setVersionSource([] { return std::optional<QString>("1.0.0"); });
    model.opened();
    EXPECT_EQ(model.currentVersion(), "");  // "-" until read
    // The version is read after opened() and arrives through the event loop, not at once.
    ASSERT_TRUE(waitUntil([&] { return !model.currentVersion().isEmpty(); }));
    EXPECT_EQ(model.currentVersion(), "1.0.0");
}

TEST(UpdateDialog, failed_version_read_leaves_the_version_empty) {
    UpdateDialogModel model;
    model.setVersionSource([] { return std::optional<QString>(); });
    bool turned = false;
    model.opened();
    // A queued call runs on a later turn of the event loop, so the version read that opened() set
    // off has had time to finish before the check.
    QMetaObject::invokeMethod(
        &model, [&] { turned = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(waitUntil([&] { return turned; }));
    EXPECT_EQ(model.currentVersion(), "");
}

}  // namespace
