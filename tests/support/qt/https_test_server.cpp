/*
 * Makes a test certificate authority and a server certificate once per process with the openssl
 * program, and runs a small HTTP or HTTPS server on a loopback port for tests. TestWebServer with
 * TLS loads the shared authority's certificate and key; without TLS it uses a plain server.
 * Requests to any path are answered from a route table that serve() fills under a mutex from the
 * test's thread while the server's own thread reads it. The server binds before its thread starts
 * so the port is known at once, and the destructor waits for the loop to run before stopping it.
 */
#include "support/qt/https_test_server.h"

#include <httplib.h>

#include <QFile>
#include <QProcess>
#include <thread>

namespace {

// Runs openssl in DIR so that its relative file names land there; a time-out after 30 s, a crash
// or a nonzero exit code fails the step with its error output in ERROR.
bool _run(const QStringList& args, const QString& dir, QString* error) {
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *error = QStringLiteral("openssl %1: %2")
                     .arg(args.join(' '), QString::fromLocal8Bit(p.readAllStandardError()));
        return false;
    }
    return true;
}

}  // namespace

namespace test_support {

const TestAuthority& TestAuthority::shared() {
    // A function-local static is made only once, also when several threads ask first, so all
    // servers share one authority.
    static const std::unique_ptr<TestAuthority> made = [] {
        auto a = std::make_unique<TestAuthority>();
        const QString d = a->dir.path();
        a->caPath = d + "/ca.pem";
        a->certPath = d + "/server.pem";
        a->keyPath = d + "/server.key";
        QFile ext(d + "/server.ext");
        if (!ext.open(QIODevice::WriteOnly) ||
            ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n") < 0) {
            a->error = QStringLiteral("cannot write the extension file");
            return a;
        }
        ext.close();
        // EC keys on the P-256 curve, written without a passphrase (-nodes) so the server can load
        // them directly.
        const QStringList ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        QString err;
        const bool ok =
            _run(QStringList{"req", "-x509"} + ec +
                     QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                                 "/CN=Larkspire update test authority"},
                 d, &err) &&
            _run(QStringList{"req"} + ec +
                     QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
                 d, &err) &&
            _run({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                  "-out", "server.pem", "-days", "2", "-extfile", "server.ext"},
                 d, &err);
        if (!ok) a->error = err;
        return a;
    }();
    return *made;
}

QSslCertificate TestAuthority::ca() const {
    const auto certs = QSslCertificate::fromPath(caPath);
    // A default, null certificate when the file is missing or holds none.
    return certs.isEmpty() ? QSslCertificate() : certs.first();
}

TestWebServer::TestWebServer(bool tls) : tls_(tls) {
    if (tls) {
        const TestAuthority& a = TestAuthority::shared();
        // srv_ stays null and port_ 0, so started() is false and the destructor returns at once.
        if (!a.error.isEmpty()) return;
        srv_ = std::make_unique<httplib::SSLServer>(a.certPath.toLocal8Bit().constData(),
                                                    a.keyPath.toLocal8Bit().constData());
    } else {
        srv_ = std::make_unique<httplib::Server>();
    }
    if (!srv_->is_valid()) return;
    // The pattern matches every path; unknown paths answer 404 but still count in requests_.
    srv_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        ++requests_;
        TestResponse r;
        {
            std::lock_guard lock(mu_);
            const auto it = routes_.find(req.path);
            if (it == routes_.end()) {
                res.status = 404;
                return;
            }
            // The route is copied under the lock so that serve() may replace it while this answer
            // is still being sent.
            r = it->second;
        }
        res.status = r.status;
        const std::string type = r.contentType.toStdString();
        if (r.cutAfter < 0) {
            res.set_content(r.body.toStdString(), type);
            return;
        }
        const auto body = std::make_shared<QByteArray>(r.body);
        const size_t cut = static_cast<size_t>(r.cutAfter);
        // The full body size is announced but only the first cut bytes are written; with 200000
        // bytes and a cut of 1000, the first call writes 1000 bytes and the next, at offset 1000,
        // returns false.
        res.set_content_provider(static_cast<size_t>(body->size()), type,
                                 [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset >= cut) return false;  // drops the connection
                                     sink.write(body->constData() + offset, cut - offset);
                                     return true;
                                 });
    });
    port_ = srv_->bind_to_any_port("127.0.0.1");
    // A failed bind leaves port_ at 0 and starts no thread.
    if (port_ <= 0) {
        port_ = 0;
        return;
    }
    // The socket listens from the bind on: connections queue until the loop accepts them.
    thread_ = std::thread([this] {
        srv_->listen_after_bind();
        // Set after listen returns, so the destructor knows the loop has ended whether it was
        // stopped or failed.
        loopDone_ = true;
    });
}

TestWebServer::~TestWebServer() {
    if (!thread_.joinable()) return;
    // A stop() that comes before the loop runs is lost and the join would hang; on a busy machine
    // the loop may start late, so wait for it however long that takes (or for its end, should it
    // have failed on its own).
    while (!srv_->is_running() && !loopDone_) std::this_thread::yield();
    // A loop that has already ended needs no stop; join then returns at once.
    if (!loopDone_) srv_->stop();
    thread_.join();
}

QString TestWebServer::url(const QString& path) const {
    return QStringLiteral("%1://127.0.0.1:%2%3").arg(tls_ ? "https" : "http").arg(port_).arg(path);
}

// A later call for the same path replaces the earlier answer.
void TestWebServer::serve(const std::string& path, TestResponse response) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(response);
}

}  // namespace test_support
