/*
 * Holds the firewall filter tables as constexpr rows and turns each row into a platform filter
 * bound to the tunnel's and the way out's interfaces and to the endpoint. Every install deletes
 * each key this file owns, then in one transaction adds the provider, the sublayer, the mode set,
 * the kill switch's extras and, best effort, the app permit. apply_wfp, move_endpoint_permit,
 * keep_wfp and remove_app_permit share an InstalledMode: they keep the input and read the set back
 * after each change, and keep_wfp compares the engine's current set with that copy and reinstalls
 * atomically when they differ. Compile-time checks keep the keys distinct and the endpoint permit
 * unique.
 */
#include "firewall/filters.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "base/socket_mark.h"
#include "platform/servicemgr.h"

using errors::Code;

namespace firewall {
namespace {

using platform::firewall::Action;
using platform::firewall::Layer;

// Permits weigh more than blocks, so tunnel DNS on port 53 outweighs the block on all other port
// 53 traffic in the same sublayer. The app permit weighs most of all.
constexpr uint8_t weight_block = 10;
constexpr uint8_t weight_permit = 15;
constexpr uint8_t weight_app = 25;

// Without the kill switch, only DNS and IPv6 are held back: port 53 passes on the tunnel alone,
// and all IPv6 is blocked.
constexpr FilterRule dns_protection[] = {
    {.key = 0x03,
     .name = "Larkspire permit tunnel DNS",
     .local_interface = Interface::tunnel,
     .remote_port = 53,
     .weight = weight_permit},
    {.key = 0x04,
     .name = "Larkspire block external DNS",
     .remote_port = 53,
     .block = true,
     .weight = weight_block},
    {.key = 0x05,
     .name = "Larkspire block IPv6 while connected",
     .ipv6 = true,
     .block = true,
     .weight = weight_block},
};

// With the kill switch, all IPv4 is blocked except traffic on the tunnel and the tunnel's own UDP
// datagrams to the endpoint over the way out. Key 0x05 is shared with dns_protection, which is
// allowed because only one of the two sets is ever installed.
constexpr FilterRule kill_switch[] = {
    {.key = 0x06,
     .name = "Larkspire permit tunnel traffic",
     .local_interface = Interface::tunnel,
     .weight = weight_permit},
    {.key = 0x07,
     .name = "Larkspire permit VPN endpoint",
     .local_interface = Interface::way_out,
     .to_endpoint = true,
     .tunnel_socket = true,
     .weight = weight_permit},
    {.key = 0x08, .name = "Larkspire block external IPv4", .block = true, .weight = weight_block},
    {.key = 0x05,
     .name = "Larkspire block external IPv6",
     .ipv6 = true,
     .block = true,
     .weight = weight_block},
};

// The app permit is added beside either set, never as part of one, so mode_rules does not yield
// it.
constexpr FilterRule app_permit = {
    .key = 0x13, .name = "Larkspire permit app", .desktop_program = true, .weight = weight_app};

// These are added only with the kill switch. dhcp_permit and tunnel_arrivals_rule take them by
// position, so reordering this table changes what those two return.
constexpr FilterRule extras[] = {
    {.key = 0x14,
     .name = "Larkspire permit DHCP",
     .local_interface = Interface::way_out,
     .remote_port = 67,
     .local_port = 68,
     .udp = true,
     .weight = weight_permit},
    {.key = 0x15,
     .name = "Larkspire permit routed from tunnel",
     .local_interface = Interface::tunnel,
     .arriving = true,
     .weight = weight_permit},
};
constexpr const FilterRule& dhcp_permit = extras[0];

// Reserved for LAN permits: deleted with the rest, never added.
constexpr uint8_t reserved_lan_keys[] = {0x10, 0x11, 0x12};

// This counts every key before duplicates are merged: 1 + 2 + 3 + 3 + 4 = 13 slots.
constexpr size_t key_capacity =
    1 + std::size(extras) + std::size(reserved_lan_keys) + std::size(dns_protection) + std::size(kill_switch);

struct KeyList {
    std::array<uint8_t, key_capacity> keys{};
    size_t size = 0;
};

// Only the mode keys are sorted and merged, because the two mode sets may share a key. Traced:
// app, extras and reserved give 0x13, 0x14, 0x15, 0x10, 0x11, 0x12. The modes add 03, 04, 05, 06,
// 07, 08, 05, which sort to 03 04 05 05 06 07 08 and merge to six, so 12 keys remain.
constexpr KeyList make_deletion_keys() {
    KeyList all;
    all.keys[all.size++] = app_permit.key;
    for (const auto& r : extras) all.keys[all.size++] = r.key;
    for (uint8_t k : reserved_lan_keys) all.keys[all.size++] = k;
    const size_t modes_from = all.size;
    for (const auto& r : dns_protection) all.keys[all.size++] = r.key;
    for (const auto& r : kill_switch) all.keys[all.size++] = r.key;
    const auto first = all.keys.begin() + static_cast<std::ptrdiff_t>(modes_from);
    const auto last = all.keys.begin() + static_cast<std::ptrdiff_t>(all.size);
    std::sort(first, last);
    // unique returns the end of the merged range. The slots after size keep stale values, but
    // deletion_keys never exposes them.
    all.size = static_cast<size_t>(std::unique(first, last) - all.keys.begin());
    return all;
}
// This is computed at compile time, so the static_assert below can check it.
constexpr KeyList deletion = make_deletion_keys();

// A key used twice in one set, or by the app permit, a reserved key, the provider or the sublayer
// too, would fail the install or leave an object behind.
template <size_t N>
constexpr bool keys_distinct(const FilterRule (&set)[N]) {
    // This compares every pair within one set only. Repeats across sets are caught by
    // deletion_keys_distinct.
    for (size_t i = 0; i < N; ++i) {
        for (size_t j = i + 1; j < N; ++j) {
            if (set[i].key == set[j].key) return false;
        }
    }
    return true;
}
constexpr bool deletion_keys_distinct() {
    for (size_t i = 0; i < deletion.size; ++i) {
        // 0x01 and 0x02 are provider_key and sublayer_key. Deleting one of them as a filter key is
        // refused here. Any repeat outside the merged mode keys, such as a mode key equal to an
        // extra, also stays in the list and fails the pair check.
        if (deletion.keys[i] == 0x01 || deletion.keys[i] == 0x02) return false;
        for (size_t j = i + 1; j < deletion.size; ++j) {
            if (deletion.keys[i] == deletion.keys[j]) return false;
        }
    }
    return true;
}
static_assert(keys_distinct(dns_protection) && keys_distinct(kill_switch) && keys_distinct(extras) &&
              deletion_keys_distinct());

// This finds the kill switch's single row with local_interface way_out, which move_endpoint_permit
// swaps when the network changes.
constexpr const FilterRule& find_endpoint_permit() {
    const FilterRule* found = nullptr;
    int count = 0;
    for (const auto& r : kill_switch) {
        if (r.local_interface == Interface::way_out) {
            found = &r;
            ++count;
        }
    }
    if (count != 1) found = nullptr;
    return *found;  // none or more than one: not a constant, so this does not build
}
// Because this is constexpr, the search runs at build time, so a null dereference there stops the
// build.
constexpr const FilterRule& endpoint_permit = find_endpoint_permit();

// This strips the first and last character of the platform's GUID text and keeps the inside.
std::string key_text(const Guid& g) {
    const std::string braced = platform::guid_text(g);
    return braced.substr(1, braced.size() - 2);
}

}  // namespace

// Only the last byte varies, so each table key names one object. For example, 0x07 ends the GUID
// in 0x07.
Guid object_key(uint8_t nn) {
    return Guid{0x7CDE1F0A, 0x39EF, 0x4CB7, {0x9D, 0x0A, 0x00, 0x83, 0x42, 0x7A, 0x41, nn}};
}

std::span<const FilterRule> dns_protection_rules() {
    return dns_protection;
}
std::span<const FilterRule> kill_switch_rules() {
    return kill_switch;
}
// true selects the kill switch's set and false selects DNS protection.
std::span<const FilterRule> mode_rules(bool on) {
    return on ? kill_switch_rules() : dns_protection_rules();
}
const FilterRule& app_permit_rule() {
    return app_permit;
}
const FilterRule& endpoint_permit_rule() {
    return endpoint_permit;
}
const FilterRule& dhcp_permit_rule() {
    return dhcp_permit;
}
const FilterRule& tunnel_arrivals_rule() {
    return extras[1];
}
std::span<const FilterRule> kill_switch_extras() {
    return extras;
}
std::span<const uint8_t> deletion_keys() {
    return {deletion.keys.data(), deletion.size};
}

// Traced for the endpoint permit with an endpoint on port 443: remote address and port come from
// the bindings, the protocol is 17, the socket mark is set, and the local interface is
// physical_luid. A rule without to_endpoint takes its own remote_port, which may be unset.
Filter filter_record(const FilterRule& r, const RuleBindings& b) {
    Filter f;
    f.key = object_key(r.key);
    f.name = std::string(r.name);
    f.provider_key = provider_key;
    f.sublayer_key = sublayer_key;
    // Only rows marked ipv6 go to the v6 connect layer. Every other row filters IPv4.
    f.layer = r.ipv6 ? Layer::connect_v6 : Layer::connect_v4;
    f.weight = r.weight;
    if (r.to_endpoint) {
        f.conditions.remote_address = b.endpoint.address;
        f.conditions.remote_port = b.endpoint.port;
    } else {
        f.conditions.remote_port = r.remote_port;
    }
    f.conditions.local_port = r.local_port;
    // 17 is UDP's protocol number. A tunnel socket is always UDP, so it implies the protocol even
    // without udp set.
    if (r.udp || r.tunnel_socket) f.conditions.protocol = 17;
    if (r.tunnel_socket) f.conditions.socket_mark = platform::tunnel_socket_mark;
    // For Interface::any the luid stays empty, so no interface condition is set. An arriving rule
    // writes it to the arrival interface instead of the local one.
    std::optional<uint64_t> luid;
    if (r.local_interface == Interface::tunnel) luid = b.tunnel_luid;
    if (r.local_interface == Interface::way_out) luid = b.physical_luid;
    (r.arriving ? f.conditions.arrival_interface : f.conditions.local_interface) = luid;
    if (r.desktop_program) f.conditions.app_id = b.app_id;
    f.action = r.block ? Action::block : Action::permit;
    return f;
}

InstalledObjects installed_objects() {
    return InstalledObjects{key_text(provider_key), key_text(sublayer_key)};
}

// An unknown or empty running path gives an empty string, and install_set then skips the app
// permit.
std::string desktop_program_path() {
    const auto running = platform::servicemgr::running_executable_path();
    if (!running || running->empty()) return {};
    return (std::filesystem::path(*running).parent_path() / "larkspire_desktop").string();
}

ipc::Result<std::unique_ptr<platform::firewall::Engine>> open_wfp_engine(FilterPlatform& platform) {
    auto engine = platform.open_engine();
    // The engine's failure code is carried into the WFP text form.
    if (!engine) return ipc::fail(errors::wfp(Code::wfp_engine_open_failed, engine.error().code));
    return std::move(*engine);
}

// Filters go before their sublayer, and the sublayer before its provider, which would otherwise
// still be in use.
void delete_wfp_objects(platform::firewall::Engine& engine) {
    // A missing object is no failure: every result is dropped.
    for (uint8_t nn : deletion_keys()) (void)engine.delete_filter(object_key(nn));
    (void)engine.delete_sublayer(sublayer_key);
    (void)engine.delete_provider(provider_key);
}

namespace {

// The set of the input's mode. ATOMIC: the old objects are deleted in the same transaction, so no
// instant is without filters (a restore while the tunnel carries traffic); otherwise before it.
ipc::Result<InstallResult> install_set(FilterPlatform& platform, platform::firewall::Engine& engine,
                                       const InstallInput& in, bool atomic) {
    // In the non-atomic case, old objects are removed outside the transaction, so a failed install
    // leaves none behind.
    if (!atomic) delete_wfp_objects(engine);
    if (auto b = engine.transaction_begin(); !b) {
        return ipc::fail(errors::wfp(Code::wfp_transaction_begin_failed, b.error().code));
    }
    // In the atomic case, the deletions join the batch, so an abort brings the old set back as it
    // was.
    if (atomic) delete_wfp_objects(engine);
    // Any failure before the commit aborts: the batch is dropped whole.
    auto abort_with = [&](ipc::ServiceError e) -> ipc::Result<InstallResult> {
        (void)engine.transaction_abort();
        return ipc::fail(std::move(e));
    };
    // The provider and sublayer are added again each time because the deletions above removed
    // them.
    if (auto p = engine.add_provider({provider_key, "Larkspire VPN"}); !p) {
        return abort_with(errors::wfp(Code::wfp_provider_add_failed, p.error().code));
    }
    if (auto s =
            engine.add_sublayer({sublayer_key, provider_key, "Larkspire VPN network protection", 0x7FFF});
        !s) {
        return abort_with(errors::wfp(Code::wfp_sublayer_add_failed, s.error().code));
    }
    // This check comes after the transaction opens, so an endpoint without IPv4 aborts the batch.
    // In atomic mode, that abort also undoes the deletions.
    if (in.kill_switch && !in.endpoint.ipv4) return abort_with(errors::bare(Code::endpoint_ipv4_required));
    // app_id stays empty until the program's id is found below.
    RuleBindings bound{in.tunnel_luid, in.physical_luid, in.endpoint, {}};
    for (const auto& rule : mode_rules(in.kill_switch)) {
        if (auto f = engine.add_filter(filter_record(rule, bound)); !f) {
            return abort_with(errors::wfp(Code::wfp_filter_add_failed, f.error().code));
        }
    }
    // Extras go in only with the kill switch. Otherwise the span is empty and the loop adds
    // nothing.
    for (const auto& rule : in.kill_switch ? kill_switch_extras() : std::span<const FilterRule>{}) {
        if (auto f = engine.add_filter(filter_record(rule, bound)); !f)
            return abort_with(errors::wfp(Code::wfp_filter_add_failed, f.error().code));
    }
    // The app permit is best effort: without it the set is still whole.
    bool with_app_permit = false;
    // An explicit desktop_program wins. When it is empty, the path is derived from the running
    // service program.
    const std::string program = in.desktop_program.empty() ? desktop_program_path() : in.desktop_program;
    if (in.app_in_group && !program.empty()) {
        if (auto app_id = platform.app_id_from_file_name(program)) {
            bound.app_id = std::move(*app_id);
            // A failed add only leaves with_app_permit false. The batch goes on to commit.
            with_app_permit = bool(engine.add_filter(filter_record(app_permit_rule(), bound)));
        }
    }
    // On a failed commit, the error is returned without calling transaction_abort.
    if (auto c = engine.transaction_commit(); !c) {
        return ipc::fail(errors::wfp(Code::wfp_transaction_commit_failed, c.error().code));
    }
    return InstallResult{installed_objects(), with_app_permit};
}

// The set as it stands now, kept as the one a later check compares with.
void note_in_place(platform::firewall::Engine& engine, InstalledMode& mode) {
    // If the read fails, the previous in_place stays, and a later keep_wfp compares with that
    // older copy.
    if (auto set = engine.read_set()) mode.in_place = std::move(*set);
}

// This returns the names of entries found on only one side, each name once. Traced: was {A, B} and
// now {A, B′}, where B′ is B with another field changed, gives ["B"]. The same entries reordered
// give none, and the fallback below applies.
std::vector<std::string> differences(const std::vector<platform::firewall::SetEntry>& was,
                                     const std::vector<platform::firewall::SetEntry>& now) {
    std::vector<std::string> names;
    const auto add = [&](const std::string& n) {
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    };
    for (const auto& e : was)
        if (std::find(now.begin(), now.end(), e) == now.end()) add(e.name);
    for (const auto& e : now)
        if (std::find(was.begin(), was.end(), e) == was.end()) add(e.name);
    // The same objects in another order: the order is what changed.
    if (names.empty()) names.push_back("the order of the rules");
    return names;
}

}  // namespace

// This installs without touching any InstalledMode, so keep_wfp has nothing to compare with.
ipc::Result<InstallResult> install_wfp(FilterPlatform& platform, const InstallInput& in) {
    auto opened = open_wfp_engine(platform);
    if (!opened) return ipc::fail(std::move(opened).error());
    return install_set(platform, **opened, in, /*atomic=*/false);
}

// A failed install returns before mode is touched, so the previous mode record stays as it was.
ipc::Result<InstalledObjects> apply_wfp(FilterPlatform& platform, InstalledMode& mode, const InstallInput& in,
                                        bool allow_lan) {
    auto opened = open_wfp_engine(platform);
    if (!opened) return ipc::fail(std::move(opened).error());
    auto installed = install_set(platform, **opened, in, /*atomic=*/false);
    if (!installed) return ipc::fail(std::move(installed).error());
    mode.kill_switch = in.kill_switch;
    mode.allow_lan = allow_lan;
    mode.app_permit = installed->app_permit;
    mode.input = in;
    // app_in_group is set to whether the permit actually went in, so a restore by keep_wfp tries
    // it only then.
    mode.input.app_in_group = installed->app_permit;
    // lost is cleared because the set is now in force.
    mode.lost.clear();
    note_in_place(**opened, mode);
    return std::move(installed->record);
}

// Within one transaction, each of the two permits is deleted and added again on the new interface.
// Its delete result is dropped because the permit may be missing.
ipc::Result<> move_endpoint_permit(FilterPlatform& platform, InstalledMode& mode, uint64_t physical_luid) {
    auto opened = open_wfp_engine(platform);
    if (!opened) return ipc::fail(std::move(opened).error());
    auto& engine = **opened;
    if (auto b = engine.transaction_begin(); !b) {
        return ipc::fail(errors::wfp(Code::wfp_transaction_begin_failed, b.error().code));
    }
    // The tunnel and endpoint come from the last applied input, and only the way out changes.
    const RuleBindings bound{mode.input.tunnel_luid, physical_luid, mode.input.endpoint, {}};
    for (const FilterRule* rule : {&endpoint_permit, &dhcp_permit}) {
        (void)engine.delete_filter(object_key(rule->key));
        if (auto f = engine.add_filter(filter_record(*rule, bound)); !f) {
            (void)engine.transaction_abort();
            return ipc::fail(errors::wfp(Code::wfp_filter_add_failed, f.error().code));
        }
    }
    if (auto c = engine.transaction_commit(); !c) {
        return ipc::fail(errors::wfp(Code::wfp_transaction_commit_failed, c.error().code));
    }
    // The new way out is recorded only after commit, so a failure leaves mode pointing at the old
    // one.
    mode.input.physical_luid = physical_luid;
    note_in_place(engine, mode);
    return ipc::Ok{};
}

ipc::Result<std::vector<std::string>> keep_wfp(FilterPlatform& platform, InstalledMode& mode) {
    // While kill_switch is unset, this returns an empty list without opening an engine.
    if (!mode.kill_switch) return std::vector<std::string>{};
    auto opened = open_wfp_engine(platform);
    if (!opened) return ipc::fail(std::move(opened).error());
    auto& engine = **opened;
    auto now = engine.read_set();
    if (!now) return ipc::fail(errors::wfp(Code::wfp_provider_verify_failed, now.error().code));
    // An identical read-back means nothing was removed or altered, so no reinstall is done.
    if (*now == mode.in_place) return std::vector<std::string>{};
    // The differences are taken before the reinstall, which replaces in_place through
    // note_in_place.
    std::vector<std::string> changed = differences(mode.in_place, *now);
    // The atomic path keeps the old filters in force until the new batch commits.
    auto installed = install_set(platform, engine, mode.input, /*atomic=*/true);
    if (!installed) return ipc::fail(std::move(installed).error());
    mode.app_permit = installed->app_permit;
    mode.input.app_in_group = installed->app_permit;
    note_in_place(engine, mode);
    return changed;
}

// This checks presence by key only: the provider, the mode set, the extras with the kill switch,
// and the app permit when with_app_permit is set. The first missing object fails with the engine's
// code.
ipc::Result<> verify_wfp(FilterPlatform& platform, bool kill_switch, bool with_app_permit) {
    auto opened = open_wfp_engine(platform);
    if (!opened) return ipc::fail(std::move(opened).error());
    auto& engine = **opened;
    if (auto p = engine.get_provider(provider_key); !p) {
        return ipc::fail(errors::wfp(Code::wfp_provider_verify_failed, p.error().code));
    }
    for (const auto& rule : mode_rules(kill_switch)) {
        if (auto f = engine.get_filter(object_key(rule.key)); !f) {
            return ipc::fail(errors::wfp(Code::wfp_filter_verify_failed, f.error().code));
        }
    }
    for (const auto& rule : kill_switch ? kill_switch_extras() : std::span<const FilterRule>{}) {
        if (auto f = engine.get_filter(object_key(rule.key)); !f)
            return ipc::fail(errors::wfp(Code::wfp_filter_verify_failed, f.error().code));
    }
    if (with_app_permit) {
        if (auto f = engine.get_filter(object_key(app_permit.key)); !f) {
            return ipc::fail(errors::wfp(Code::wfp_filter_verify_failed, f.error().code));
        }
    }
    return ipc::Ok{};
}

// Clearing app_in_group keeps a later restore by keep_wfp from adding the permit back.
ipc::Result<> remove_app_permit(FilterPlatform& platform, InstalledMode& mode) {
    auto opened = open_wfp_engine(platform);
    if (!opened) return ipc::fail(std::move(opened).error());
    (void)(*opened)->delete_filter(object_key(app_permit.key));
    mode.input.app_in_group = false;
    note_in_place(**opened, mode);
    return ipc::Ok{};
}

// The result of every delete is dropped, so removal succeeds whenever the engine opens.
ipc::Result<> remove_wfp(FilterPlatform& platform) {
    auto opened = open_wfp_engine(platform);
    if (!opened) return ipc::fail(std::move(opened).error());
    delete_wfp_objects(**opened);
    return ipc::Ok{};
}

}  // namespace firewall
