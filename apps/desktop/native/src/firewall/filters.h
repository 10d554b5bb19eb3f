#pragma once
// The service's firewall objects: one provider, one sublayer and the filters of the installed
// mode, all under fixed keys of our own, installed in one transaction and removed by key.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/firewall.h"
#include "errors/service_error.h"

namespace firewall {

using platform::Guid;
using platform::firewall::Filter;
using platform::firewall::FilterPlatform;

// {7CDE1F0A-39EF-4CB7-9D0A-0083427A41nn}; nn as written in hexadecimal (0x13 for "13").
Guid object_key(uint8_t nn);
inline const Guid provider_key = object_key(0x01);
inline const Guid sublayer_key = object_key(0x02);

// The VPN endpoint as resolved; kill-switch mode needs an IPv4 one.
struct Endpoint {
    bool ipv4 = true;
    platform::Ipv4 address;
    uint16_t port = 0;
};

// What a rule's values are tied to; bound to the tunnel's own at install.
enum class Interface : uint8_t { any, tunnel, way_out };

// One filter of a rule set: a row of its table, written with named fields.
struct FilterRule {
    uint8_t key = 0;
    std::string_view name{};
    Interface local_interface = Interface::any;
    // The VPN endpoint's address and port; otherwise remote_port alone, if set.
    bool to_endpoint = false;
    std::optional<uint16_t> remote_port{};
    std::optional<uint16_t> local_port{};
    bool udp = false;
    // Sent by the tunnel's own socket (UDP, its mark): no other local process matches.
    bool tunnel_socket = false;
    // The interface is the one a routed packet came in through, not the one it leaves by.
    bool arriving = false;
    bool ipv6 = false;
    bool block = false;
    // Matches the desktop program alone.
    bool desktop_program = false;
    uint8_t weight = 0;
    bool operator==(const FilterRule&) const = default;
};

// The values a rule is bound to.
struct RuleBindings {
    uint64_t tunnel_luid = 0;
    uint64_t physical_luid = 0;
    Endpoint endpoint;
    std::string app_id;  // of the desktop program
};

// The mode filters in the order they are added (the app permit is not among them).
std::span<const FilterRule> dns_protection_rules();
std::span<const FilterRule> kill_switch_rules();
std::span<const FilterRule> mode_rules(bool kill_switch);
// The permit for the desktop program, added beside either set when its app is in the group.
const FilterRule& app_permit_rule();
// The kill switch's rule tied to the way out, which follows it when the network changes.
const FilterRule& endpoint_permit_rule();
// Beside the kill switch's set, tied to the way out like the endpoint permit: the uplink's DHCP
// client (68 to 67) renews its lease by unicast, through a UDP socket the filters see. The
// server's answers come in, which no filter holds.
const FilterRule& dhcp_permit_rule();
// Beside the kill switch's set: what the machine routes on after it came in through the tunnel
// (answers to a container or VM masqueraded into it) goes on.
const FilterRule& tunnel_arrivals_rule();
// The two above, in the order they are added.
std::span<const FilterRule> kill_switch_extras();
// Every filter key in the order removal deletes them: the app permit and the kill switch's extras,
// the reserved LAN permits (deleted, never added), then the mode filters.
std::span<const uint8_t> deletion_keys();
Filter filter_record(const FilterRule& rule, const RuleBindings& bindings);

struct InstallInput {
    uint64_t tunnel_luid = 0;
    uint64_t physical_luid = 0;
    Endpoint endpoint;
    bool kill_switch = false;
    // The desktop program beside the service program; empty: the running program's folder.
    std::string desktop_program;
    // The tunnel owner's app was moved into this tunnel's app group: only then is there a permit,
    // so that a group no app of the owner's is in lets nobody through.
    bool app_in_group = false;
};

// The session's view of what is installed.
struct InstalledMode {
    std::optional<bool> kill_switch;
    std::optional<bool> allow_lan;
    // Whether the permit for the desktop program went in: verification asks only for it then.
    bool app_permit = false;
    // What the set was installed for, the way out as it follows the network: what a restore puts back.
    InstallInput input;
    // The set as read back after our own last change of it.
    std::vector<platform::firewall::SetEntry> in_place;
    // Why the set is not in force when it could not be put back; empty while it is.
    std::string lost;
};

// The provider and sublayer keys as the caller records them to remove the objects later.
struct InstalledObjects {
    std::string provider_key;
    std::string sublayer_key;
    bool operator==(const InstalledObjects&) const = default;
};

// The record of our provider and sublayer, as every install returns it.
InstalledObjects installed_objects();

struct InstallResult {
    InstalledObjects record;
    bool app_permit = false;
};


// The desktop program's full path: larkspire_desktop in the running service program's folder.
std::string desktop_program_path();

ipc::Result<std::unique_ptr<platform::firewall::Engine>> open_wfp_engine(FilterPlatform& platform);
void delete_wfp_objects(platform::firewall::Engine& engine);
ipc::Result<InstallResult> install_wfp(FilterPlatform& platform, const InstallInput& input);
ipc::Result<InstalledObjects> apply_wfp(FilterPlatform& platform, InstalledMode& mode,
                                        const InstallInput& input, bool allow_lan);
// The kill switch's permits of the way out (the endpoint's, DHCP's) through another physical
// interface, swapped in one transaction: no instant lets more through, or nothing of the tunnel's
// own datagrams.
ipc::Result<> move_endpoint_permit(FilterPlatform& platform, InstalledMode& mode, uint64_t physical_luid);
// Puts the installed set back in one transaction when any object of it is gone or changed (read
// back as after our last change); what was missing or changed, by name, empty when nothing was.
ipc::Result<std::vector<std::string>> keep_wfp(FilterPlatform& platform, InstalledMode& mode);
ipc::Result<> verify_wfp(FilterPlatform& platform, bool kill_switch, bool app_permit);
// Deletes the permit for the desktop program alone; a missing one is no failure.
ipc::Result<> remove_app_permit(FilterPlatform& platform, InstalledMode& mode);
ipc::Result<> remove_wfp(FilterPlatform& platform);

}  // namespace firewall
