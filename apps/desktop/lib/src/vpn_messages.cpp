#include "src/vpn_messages.h"

#include <QList>
#include <string_view>

#include "core/user_text.h"
#include "errors/code.h"
#include "errors/person_text.h"

namespace {

struct KeywordRow {
    QList<std::string_view> keywords;
    const char* text;
};

using errors::Code;
using errors::spelling;

const QList<KeywordRow>& keywordTable() {
    static const QList<KeywordRow> rows = {
        // The bridge's own codes for a service it cannot reach, spelled by the catalogue, so that a
        // renamed code cannot leave its row behind.
        {{spelling(Code::vpn_service_unavailable), spelling(Code::pipe_connect_failed)},
         "The VPN service is not running. Please try again in a moment."},
        {{"handshake", "Handshake"}, "Unable to establish a secure connection. Please try another server."},
        {{"timeout", "Timeout", "timed out", "did not respond"},
         "The connection timed out. Check your internet and try again."},
        {{"backend", "Backend", "provisioning", "Provisioning"},
         "The service is temporarily unavailable. Please try again in a moment."},
        {{"tunnel", "Tunnel"}, "The VPN tunnel could not be established. Try restarting the app."},
        {{"server", "Server"}, "The selected server is unavailable. Please choose another server."},
        {{"already connected", spelling(Code::already_connected)},
         "You are already connected. Disconnect first before switching."},
        {{"cleanup", "Cleanup"}, "The previous session is still cleaning up. Please wait a moment."},
    };
    return rows;
}

}  // namespace

QString vpnUserMessage(const QString& errorText) {
    QString text = errorText;
    const qsizetype prefix = text.indexOf(QLatin1String("Bad state: "));
    if (prefix >= 0) text.remove(prefix, 11);
    // The service's failures on a bad network: a fixed form becomes its sentence.
    if (const auto sentence = errors::person_text(text.toStdString()))
        return QString::fromUtf8(sentence->data(), static_cast<qsizetype>(sentence->size()));
    for (const KeywordRow& row : keywordTable()) {
        for (std::string_view keyword : row.keywords) {
            if (text.contains(QLatin1String(keyword.data(), static_cast<qsizetype>(keyword.size()))))
                return QLatin1String(row.text);
        }
    }
    // Codes, exception classes and addresses are no message for a person.
    if (text.size() <= 120 && readsAsSentence(text)) return text;
    return QStringLiteral("Something went wrong. Please try again.");
}

QString vpnUserMessage(const AppError& error) {
    return vpnUserMessage(error.text());
}
