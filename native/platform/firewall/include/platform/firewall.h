#pragma once
// The Filtering Platform calls the service uses, on Linux over nftables: the provider is the table
// `inet <name>` (default "larkspire"), the sublayer its two chains (policy accept) on hook output,
// for what the machine sends, and on hook forward, for what it routes through (containers, VMs),
// each filter one rule in each chain whose comment holds the filter's key (a filter of a program
// stands in the output chain alone: forwarded packets have no local socket); rules stand in
// weight order (highest first) and hold for every packet of a flow, also of one opened before
// they were added, as the platform re-authorises open connections when its filters change. A
// transaction is one libnftables batch: it applies whole or not at all. Loopback traffic and the
// neighbour discovery of links with a link layer (IPv6's ARP) are always let through.
// Errors are FWP result codes (0x8032xxxx) or HRESULTs of Win32 errors.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ipv4.h"
#include "base/luid.h"
#include "base/win_error.h"
#include "platform/appgroup.h"

namespace platform::firewall {

namespace fwp {
inline constexpr uint32_t filter_not_found = 0x80320003;
inline constexpr uint32_t provider_not_found = 0x80320005;
inline constexpr uint32_t sublayer_not_found = 0x80320007;
inline constexpr uint32_t not_found = 0x80320008;
inline constexpr uint32_t already_exists = 0x80320009;
inline constexpr uint32_t in_use = 0x8032000A;
inline constexpr uint32_t no_txn_in_progress = 0x8032000D;
inline constexpr uint32_t txn_in_progress = 0x8032000E;
inline constexpr uint32_t txn_aborted = 0x8032000F;
inline constexpr uint32_t invalid_parameter = 0x80320035;
inline constexpr uint32_t access_denied = hresult_from_win32(win32::access_denied);    // E_ACCESSDENIED
inline constexpr uint32_t file_not_found = hresult_from_win32(win32::file_not_found);  // 0x80070002
}  // namespace fwp

enum class Layer { connect_v4, connect_v6 };
enum class Action { permit, block };

struct Provider {
    Guid key;
    std::string name;
};

struct Sublayer {
    Guid key;
    Guid provider_key;
    std::string name;
    uint16_t weight = 0;
};

// Conditions, all "equal", any left unset does not take part.
struct Conditions {
    std::optional<Ipv4> remote_address;
    std::optional<uint16_t> remote_port;
    std::optional<uint16_t> local_port;
    std::optional<uint8_t> protocol;          // IP protocol number (6 TCP, 17 UDP)
    std::optional<uint64_t> local_interface;  // LUID of the interface the connection leaves through
    // LUID of the interface a routed packet came in through; such a filter stands in the forward
    // chain alone (what the machine sends itself comes in through none).
    std::optional<uint64_t> arrival_interface;
    std::optional<std::string> app_id;        // from app_id_from_file_name
    std::optional<uint32_t> socket_mark;      // the sending socket's SO_MARK
    bool operator==(const Conditions&) const = default;
};

struct Filter {
    Guid key;
    std::string name;
    Guid provider_key;
    Guid sublayer_key;
    Layer layer = Layer::connect_v4;
    uint8_t weight = 0;
    Conditions conditions;
    Action action = Action::block;
    bool operator==(const Filter&) const = default;
};

// One object of ours as the engine holds it: what names it in a report ("rule \"Larkspire block
// external IPv4\" in output") and its whole content but for what changes by itself (handles,
// counters). Two reads of an unchanged set give equal entries, in the same order.
struct SetEntry {
    std::string name;
    std::string text;
    bool operator==(const SetEntry&) const = default;
};

// One engine session (FwpmEngineOpen0 .. FwpmEngineClose0); not shared between threads.
class Engine {
public:
    virtual ~Engine() = default;
    virtual PResult<void> transaction_begin() = 0;
    virtual PResult<void> transaction_commit() = 0;
    virtual PResult<void> transaction_abort() = 0;
    virtual PResult<void> add_provider(const Provider& provider) = 0;
    virtual PResult<void> add_sublayer(const Sublayer& sublayer) = 0;
    virtual PResult<void> add_filter(const Filter& filter) = 0;
    virtual PResult<void> delete_filter(const Guid& key) = 0;
    virtual PResult<void> delete_sublayer(const Guid& key) = 0;
    virtual PResult<void> delete_provider(const Guid& key) = 0;
    virtual PResult<Provider> get_provider(const Guid& key) = 0;
    // The filter's key, name, weight, layer and action as stored (conditions are not read back).
    virtual PResult<Filter> get_filter(const Guid& key) = 0;
    // Every object of ours as it stands now (none when nothing is installed).
    virtual PResult<std::vector<SetEntry>> read_set() = 0;
};

class FilterPlatform {
public:
    virtual ~FilterPlatform() = default;
    virtual PResult<std::unique_ptr<Engine>> open_engine() = 0;
    // FwpmGetAppIdFromFileName0: the id that a filter matches the program by. On Linux the
    // program file must exist and so must the app's cgroup; nothing is created.
    virtual PResult<std::string> app_id_from_file_name(const std::string& path) = 0;
};

struct LinuxFirewallOptions {
    std::string table = "larkspire";
    // nftables matches a program only by the cgroup its sockets belong to: the service owns this
    // cgroup (v2, below the hierarchy's mount) and moves the app into it (platform/appgroup.h).
    // The app id exists once that cgroup does.
    std::string app_cgroup = std::string(appgroup::default_group);
    std::string cgroup_root = appgroup::cgroup2_root();
};

std::unique_ptr<FilterPlatform> make_linux_filter_platform(LinuxFirewallOptions options = {});

}  // namespace platform::firewall
