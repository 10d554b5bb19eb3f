#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QString>
#include <QTemporaryDir>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace test_support {

// A test certificate authority and a server certificate for 127.0.0.1, made once with the openssl
// program in a temporary folder.
struct TestAuthority {
    QTemporaryDir dir;
    QString caPath, certPath, keyPath;
    QString error;  // empty when everything was made

    static const TestAuthority& shared();
    QSslCertificate ca() const;
};

// What one path answers.
struct TestResponse {
    int status = 200;
    QByteArray body;
    QString contentType = QStringLiteral("application/octet-stream");
    // Sends this many bytes of a longer announced body, then drops the connection.
    qint64 cutAfter = -1;
};

// An HTTPS (or, with tls false, plain HTTP) server on a free loopback port, serving fixed answers
// by path from its own thread and counting the requests it got.
class TestWebServer {
public:
    explicit TestWebServer(bool tls = true);
    ~TestWebServer();

    bool started() const { return port_ > 0; }
    int port() const { return port_; }
    QString url(const QString& path) const;
    void serve(const std::string& path, TestResponse response);
    int requests() const { return requests_.load(); }

private:
    std::unique_ptr<httplib::Server> srv_;
    std::thread thread_;
    int port_ = 0;
    bool tls_;
    std::mutex mu_;
    std::map<std::string, TestResponse> routes_;
    std::atomic<int> requests_{0};
    // Set when the server's loop has returned (whether stopped or failed).
    std::atomic<bool> loopDone_{false};
};

}  // namespace test_support
