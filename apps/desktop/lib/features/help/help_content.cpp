/*
 * Supplies the help page's fixed FAQ and the trust center's never-stored list as values QML can
 * read. faq() keeps its entries in a static table of UTF-8 literal pairs. On every call it
 * converts each pair, in table order, into a map with question and answer keys. neverStored()
 * returns a fixed list of four strings.
 */
#include "features/help/help_content.h"

#include <utility>

QVariantList HelpContent::faq() {
    // Adjacent string literals are joined at compile time, so each answer is one continuous text
    // despite the line breaks; each piece ends with the space that separates it from the next
    // word.
    static const std::pair<const char*, const char*> entries[] = {
        {"What is Larkspire?",
         "Larkspire is a privacy-first WireGuard VPN. Your traffic is encrypted between your device and our "
         "servers, without storing the sites you visit or the content of your traffic."},
        {"Can I trust Larkspire?",
         "We do not store browsing history, DNS queries, destination IP addresses, or traffic content. "
         "Account "
         "data, devices, and minimum usage counters are only used to run the service. Your data is not sold "
         "or "
         "used for targeted advertising."},
        {"Why does VPN need permission?",
         "The operating system requires consent for Larkspire to route connections through an encrypted "
         "tunnel. "
         "This permission does not grant access to your browsing history."},
        {"Connection failed, what should I do?",
         "Try another server, check your internet connection, then reconnect. If it still fails, send "
         "feedback "
         "from this page with diagnostics so our team can investigate."},
        {"What is kill switch?",
         "Kill switch blocks traffic outside the tunnel when VPN protection is active, including when the "
         "tunnel "
         "drops unexpectedly, to prevent IP leaks."},
        {"Is my traffic encrypted?",
         "Yes, between your device and Larkspire servers using WireGuard. After traffic leaves the server, "
         "further "
         "protection follows the destination protocol; HTTPS sites remain encrypted end-to-end."},
        {"Does a VPN make me anonymous?",
         "No VPN makes you completely anonymous. Account logins, cookies, browser fingerprinting, payments, "
         "and "
         "destination services can still identify you."},
        {"What does Larkspire log?",
         "We store the minimum required: account email, devices, session start and end times, and daily "
         "usage "
         "totals. We do not log sites, DNS queries, or traffic content."},
        {"How do I delete my account?",
         "Go to Settings, select Delete account, then follow the confirmation. Deletion is permanent and "
         "cannot be "
         "undone."},
        {"Is Larkspire legal?",
         "VPNs are legal in many countries, but some jurisdictions restrict their use. You are responsible "
         "for "
         "complying with local laws."},
    };
    QVariantList out;
    // A new list is built on each call from the static table; fromUtf8 decodes each literal, so
    // the text needs no escaping for non-ASCII characters.
    for (const auto& [q, a] : entries) {
        out.append(QVariantMap{{QStringLiteral("question"), QString::fromUtf8(q)},
                               {QStringLiteral("answer"), QString::fromUtf8(a)}});
    }
    return out;
}

QStringList HelpContent::neverStored() {
    // Plain strings in the order the trust center lists them; the page gets no keys or maps here,
    // unlike faq.
    return {QStringLiteral("Your browsing history"), QStringLiteral("DNS queries or visited domains"),
            QStringLiteral("Destination IP addresses"), QStringLiteral("Any traffic content")};
}
