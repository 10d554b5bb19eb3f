/*
 * Checks vpnUserMessage, which turns an error text into the sentence shown to a person. A leading
 * "Bad state: " is dropped and keyword rows are searched, with the first matching row giving the
 * sentence. Texts that name program identifiers or carry codes and numbers become the generic
 * sentence, and other short texts are shown as they are. Each test walks a table of input and
 * expected output, and the last test pins the length limit at 120 characters.
 */
#include "src/vpn_messages.h"

#include <gtest/gtest.h>

// Row order decides texts with several keywords. "The tunnel handshake timed out" gives the
// handshake sentence, not the tunnel or time-out one. "Server took too long…" after
// TimeoutException gives the time-out sentence, not the server one. "bad HANDSHAKE" is shown as it
// is, so matching cares about case.
TEST(VpnUserMessage, keyword_table_first_hit_wins) {
    struct Case {
        const char* text;
        const char* shown;
    };
    // Each keyword row's sentence is named once, so the rows below share one spelling of each.
    const char* handshake = "Unable to establish a secure connection. Please try another server.";
    const char* timeout = "The connection timed out. Check your internet and try again.";
    const char* backend = "The service is temporarily unavailable. Please try again in a moment.";
    const char* tunnel = "The VPN tunnel could not be established. Try restarting the app.";
    const char* server = "The selected server is unavailable. Please choose another server.";
    const char* already = "You are already connected. Disconnect first before switching.";
    const char* cleanup = "The previous session is still cleaning up. Please wait a moment.";
    const char* service = "The VPN service is not running. Please try again in a moment.";
    const char* generic = "Something went wrong. Please try again.";
    // Rows from "Vesk core stopped" to "Peer endpoint tidak valid." expect the text minus its "Bad
    // state: " prefix. Codes and numbers from the bridge never pass through: only
    // vpn_service_unavailable and pipe_connect_failed map to the service sentence.
    const Case cases[] = {
        {"Bad state: No server is available for this plan.", server},
        {"Bad state: The tunnel is still waiting for an authenticated handshake.", handshake},
        {"Bad state: The tunnel is not healthy yet.", tunnel},
        {"TimeoutException: Vesk core did not respond", timeout},
        {"TimeoutException: Server took too long to prepare the connection.", timeout},
        {"Bad state: Server provisioning failed.", backend},
        // Both texts hold "tunnel", whose row comes before the server row.
        {"Bad state: Server did not return tunnel DNS.", tunnel},
        {"Bad state: Server did not return full-tunnel IPv4.", tunnel},
        {"Bad state: Peer endpoint is not a server", server},
        {"Bad state: The service has not finished tunnel cleanup.", tunnel},
        {"Bad state: Peer tunnel_ip tidak valid.", tunnel},
        {"Bad state: Peer server_public_key tidak valid.", server},
        {"Bad state: Vesk core stopped", "Vesk core stopped"},
        {"Bad state: Vesk core failed", "Vesk core failed"},
        {"Bad state: Vesk core is not running", "Vesk core is not running"},
        {"Bad state: Invalid peer ID.", "Invalid peer ID."},
        {"Bad state: Peer endpoint tidak valid.", "Peer endpoint tidak valid."},
        // Texts that name the program's own identifiers are no message for a person.
        {"Bad state: Peer peer_id tidak valid.", generic},
        {"Bad state: Vesk core binary not found. Jalankan scripts/run_macos.sh atau set LARKSPIRE_VESK_CORE.",
         generic},
        {"Bad state: The tunnel handshake timed out", handshake},
        {"Bad state: Backend failed to record VPN session.", backend},
        {"Bad state: connect refused: already_connected", already},
        {"Bad state: Cleanup pending", cleanup},
        {"Bad state: bad HANDSHAKE", "bad HANDSHAKE"},
        // What the bridge relays from the service: codes and numbers, never shown as they are.
        {"Bad state: vpn_service_unavailable", service},
        {"Bad state: pipe_connect_failed", service},
        {"Bad state: route_add_failed: 5010", generic},
        {"Bad state: Win32 error 5010", generic},
        {"Bad state: WFP error 0x80320009", generic},
        {"Bad state: HTTP status 502", generic},
        {"SocketException: Connection refused (Connection refused), address = 127.0.0.1, port = 54321",
         generic},
        {"FormatException: Unexpected character", generic},
        {"Bad state: reply {\"ok\":false}", generic},
        {"Bad state: no route to 10.0.0.1", generic},
    };
    // Streaming c.text into the expectation makes a failing row print its own input.
    for (const Case& c : cases)
        EXPECT_EQ(vpnUserMessage(QLatin1String(c.text)), QLatin1String(c.shown)) << c.text;
}

// Only certain fixed forms get their own sentence. Win32 error 1231 and 1232 are recognised here,
// while error 5010 in the first test falls to the generic sentence.
TEST(VpnUserMessage, what_a_bad_network_brings_reads_as_a_sentence) {
    const char* timeout = "The connection timed out. Check your internet and try again.";
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        // Fixed forms of the service: a Windows number, a code alone, the resolver's own words.
        {"Bad state: Win32 error 1231",
         "This computer has no network connection. Check your internet connection and try again."},
        {"Bad state: Win32 error 1232",
         "The VPN server cannot be reached from this network. Check your internet connection and try again."},
        {"Bad state: endpoint_ipv4_not_found", "The selected server has no IPv4 address. Please choose another server."},
        {"Bad state: route_readback_mismatch",
         "Another program changed this computer's routes while connecting. Please try again."},
        {"Bad state: dns_probe_empty",
         "The VPN's name server gave no address for the Larkspire site. Please choose another server."},
        {"Bad state: Temporary failure in name resolution",
         "The VPN server's name could not be looked up. Check your internet connection and try again."},
        {"Bad state: Unknown host",
         "The VPN's name server does not know the Larkspire site. Please choose another server."},
        // The service's own sentences stand, though they hold words of the keyword rows.
        {"Bad state: Name lookups through the VPN got no answer. Check your internet connection and try again.",
         "Name lookups through the VPN got no answer. Check your internet connection and try again."},
        {"Bad state: The Larkspire site did not answer through the VPN. Check your internet connection and try again.",
         "The Larkspire site did not answer through the VPN. Check your internet connection and try again."},
        // A client's time-out in its own words is the time-out row.
        {"Bad state: Resolving timed out after 15000 milliseconds", timeout},
        {"Bad state: Connection timed out after 15001 milliseconds", timeout},
    };
    // Same table-driven check as above, with the input attached to each failure.
    for (const auto& c : cases)
        EXPECT_EQ(vpnUserMessage(QLatin1String(c.text)), QLatin1String(c.shown)) << c.text;
}

TEST(VpnUserMessage, long_text_without_keyword_is_replaced) {
    // The "Bad state: " prefix is removed before the length is measured. So 11 + 120 characters
    // still comes back as the 120 x's.
    const QString exactly120(120, QLatin1Char('x'));
    EXPECT_EQ(vpnUserMessage(QStringLiteral("Bad state: ") + exactly120), exactly120);
    // At 121 characters with no keyword, the text is too long to show and the generic sentence
    // replaces it.
    EXPECT_EQ(vpnUserMessage(exactly120 + QLatin1Char('y')),
              QStringLiteral("Something went wrong. Please try again."));
}

// --- connect and disconnect ---
