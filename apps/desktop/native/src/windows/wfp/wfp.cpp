/*
 * Builds, installs, checks and removes the app's firewall filters through a platform firewall
 * engine. Each filter is described as a FilterRule from one of two sets (DNS protection or kill
 * switch) and turned into a Filter by filter_record, always under one provider and one sublayer.
 * install_wfp first deletes objects left from earlier runs, then adds the provider, the sublayer
 * and the filters in one transaction, so a failure before the commit leaves none of the new set.
 * apply_wfp records the installed mode, whose flags verify_wfp takes. Each operation opens its own
 * engine.
 */
#include "windows/wfp/wfp.h"

#include <unistd.h>

#include <climits>
#include <filesystem>

namespace wfp {
namespace {

using platform::firewall::Action;
using platform::firewall::Layer;

// Permits (15) weigh more than blocks (10), and the app permit (25) weighs more than both. Within
// one WFP sublayer, higher-weight filters are evaluated first.
constexpr uint8_t weight_block = 10;
constexpr uint8_t weight_permit = 15;
constexpr uint8_t weight_app = 25;
constexpr uint8_t app_permit_key = 0x13;
// Deletion order: the app permit, the reserved LAN permits, then the mode filters.
constexpr uint8_t filter_keys[] = {0x13, 0x10, 0x11, 0x12, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

std::string key_text(const Guid& g) {
    const std::string braced = platform::guid_text(g);
    return braced.substr(1, braced.size() - 2);
}

}  // namespace

// Keys differ only in the last byte, and the same nn always gives the same key, so deletion and
// lookup find filters from earlier runs.
Guid object_key(uint8_t nn) {
    return Guid{0x7CDE1F0A, 0x39EF, 0x4CB7, {0x9D, 0x0A, 0x00, 0x83, 0x42, 0x7A, 0x41, nn}};
}

// Permits port 53 on the tunnel, blocks port 53 elsewhere and blocks all IPv6. Key 0x05 also
// appears in the kill-switch set.
std::vector<FilterRule> dns_protection_rules(uint64_t tunnel) {
    return {
        {0x03, "Larkspire permit tunnel DNS", tunnel, std::nullopt, 53, false, false, weight_permit},
        {0x04, "Larkspire block external DNS", std::nullopt, std::nullopt, 53, false, true, weight_block},
        {0x05, "Larkspire block IPv6 while connected", std::nullopt, std::nullopt, std::nullopt, true, true,
         weight_block},
    };
}

// Permits tunnel traffic, permits the endpoint's address and port on the physical interface, and
// blocks all other IPv4 and IPv6. move_endpoint_permit rebuilds key 0x07 from this set.
std::vector<FilterRule> kill_switch_rules(uint64_t tunnel, uint64_t physical, const Endpoint& e) {
    return {
        {0x06, "Larkspire permit tunnel traffic", tunnel, std::nullopt, std::nullopt, false, false,
         weight_permit},
        {0x07, "Larkspire permit VPN endpoint", physical, e.address, e.port, false, false, weight_permit},
        {0x08, "Larkspire block external IPv4", std::nullopt, std::nullopt, std::nullopt, false, true,
         weight_block},
        {0x05, "Larkspire block external IPv6", std::nullopt, std::nullopt, std::nullopt, true, true,
         weight_block},
    };
}

Filter filter_record(const FilterRule& r) {
    Filter f;
    f.key = object_key(r.key);
    f.name = r.name;
    f.provider_key = provider_key;
    f.sublayer_key = sublayer_key;
    // The ipv6 flag picks the layer and the block flag picks the action; conditions the rule
    // leaves unset stay nullopt.
    f.layer = r.ipv6 ? Layer::connect_v6 : Layer::connect_v4;
    f.weight = r.weight;
    f.conditions.remote_address = r.remote_address;
    f.conditions.remote_port = r.remote_port;
    f.conditions.local_interface = r.local_interface;
    f.action = r.block ? Action::block : Action::permit;
    return f;
}

std::string desktop_program_path() {
    char buf[PATH_MAX];
    // readlink does not NUL-terminate, so the string is built from n. For "/opt/x/bin/service",
    // the result is "/opt/x/bin/larkspire_desktop". A failure returns "", which install_wfp takes
    // as no app permit.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return (std::filesystem::path(std::string(buf, static_cast<size_t>(n))).parent_path() /
            "larkspire_desktop")
        .string();
}

ipc::Result<std::unique_ptr<platform::firewall::Engine>> open_wfp_engine(FilterPlatform& platform) {
    auto engine = platform.open_engine();
    if (!engine) return ipc::fail(ipc::wfp_error("wfp_engine_open_failed", engine.error().code));
    return std::move(*engine);
}

void delete_wfp_objects(platform::firewall::Engine& engine) {
    // A missing object is no failure: every result is dropped.
    for (uint8_t nn : filter_keys) (void)engine.delete_filter(object_key(nn));
    (void)engine.delete_sublayer(sublayer_key);
    (void)engine.delete_provider(provider_key);
}

ipc::Result<InstallResult> install_wfp(FilterPlatform& platform, const InstallInput& in) {
    auto opened = open_wfp_engine(platform);
    if (!opened) return ipc::fail(std::move(opened).error());
    auto& engine = **opened;
    // Objects from earlier runs are removed before the transaction, so the adds do not meet
    // existing keys.
    delete_wfp_objects(engine);
    if (auto b = engine.transaction_begin(); !b) {
        return ipc::fail(ipc::wfp_error("wfp_transaction_begin_failed", b.error().code));
    }
    // Any failure before the commit aborts: the batch is dropped whole.
    auto abort_with = [&](ipc::ServiceError e) -> ipc::Result<InstallResult> {
        (void)engine.transaction_abort();
        return ipc::fail(std::move(e));
    };
    if (auto p = engine.add_provider({provider_key, "Larkspire VPN"}); !p) {
        return abort_with(ipc::wfp_error("wfp_provider_add_failed", p.error().code));
    }
    if (auto s =
            engine.add_sublayer({sublayer_key, provider_key, "Larkspire VPN network protection", 0x7FFF});
        !s) {
        return abort_with(ipc::wfp_error("wfp_sublayer_add_failed", s.error().code));
    }
    // Checked after the provider and sublayer are added, and the abort drops them too.
    if (in.kill_switch && !in.endpoint.ipv4)
        return abort_with(ipc::service_error_code("endpoint_ipv4_required"));
    const auto rules = in.kill_switch ? kill_switch_rules(in.tunnel_luid, in.physical_luid, in.endpoint)
                                      : dns_protection_rules(in.tunnel_luid);
    for (const auto& rule : rules) {
        if (auto f = engine.add_filter(filter_record(rule)); !f) {
            return abort_with(ipc::wfp_error("wfp_filter_add_failed", f.error().code));
        }
    }
    // The app permit is best effort: without it the set is still whole.
    bool app_permit = false;
    // A path given in the input takes precedence over the derived one.
    const std::string program = in.desktop_program.empty() ? desktop_program_path() : in.desktop_program;
    if (in.app_in_group && !program.empty()) {
        if (auto app_id = platform.app_id_from_file_name(program)) {
            FilterRule rule{app_permit_key, "Larkspire permit app",
                            std::nullopt,   std::nullopt,
                            std::nullopt,   false,
                            false,          weight_app};
            Filter f = filter_record(rule);
            f.conditions.app_id = *app_id;
            // A failed add does not abort. app_permit records whether it went in, so verify_wfp
            // checks that filter only when it exists.
            app_permit = bool(engine.add_filter(f));
        }
    }
    if (auto c = engine.transaction_commit(); !c) {
        return ipc::fail(ipc::wfp_error("wfp_transaction_commit_failed", c.error().code));
    }
    // Returns the brace-less provider and sublayer keys, plus whether the app permit was added.
    return InstallResult{InstalledObjects{key_text(provider_key), key_text(sublayer_key)}, app_permit};
}

ipc::Result<InstalledObjects> apply_wfp(FilterPlatform& platform, InstalledMode& mode, const InstallInput& in,
                                        bool allow_lan) {
    // The mode changes only after a successful install, so a failed install leaves the previous
    // mode in place.
    auto installed = install_wfp(platform, in);
    if (!installed) return ipc::fail(std::move(installed).error());
    mode.kill_switch = in.kill_switch;
    mode.allow_lan = allow_lan;
    mode.app_permit = installed->app_permit;
    return std::move(installed->record);
}

ipc::Result<> move_endpoint_permit(FilterPlatform& platform, uint64_t tunnel_luid, uint64_t physical_luid,
                                   const Endpoint& endpoint) {
    constexpr uint8_t endpoint_permit_key = 0x07;
    auto opened = open_wfp_engine(platform);
    if (!opened) return ipc::fail(std::move(opened).error());
    auto& engine = **opened;
    if (auto b = engine.transaction_begin(); !b) {
        return ipc::fail(ipc::wfp_error("wfp_transaction_begin_failed", b.error().code));
    }
    (void)engine.delete_filter(object_key(endpoint_permit_key));
    for (const auto& rule : kill_switch_rules(tunnel_luid, physical_luid, endpoint)) {
        if (rule.key != endpoint_permit_key) continue;
        if (auto f = engine.add_filter(filter_record(rule)); !f) {
            (void)engine.transaction_abort();
            return ipc::fail(ipc::wfp_error("wfp_filter_add_failed", f.error().code));
        }
    }
    if (auto c = engine.transaction_commit(); !c) {
        return ipc::fail(ipc::wfp_error("wfp_transaction_commit_failed", c.error().code));
    }
    return ipc::Ok{};
}

ipc::Result<> verify_wfp(FilterPlatform& platform, bool kill_switch, bool app_permit) {
    auto opened = open_wfp_engine(platform);
    if (!opened) return ipc::fail(std::move(opened).error());
    auto& engine = **opened;
    if (auto p = engine.get_provider(provider_key); !p) {
        return ipc::fail(ipc::wfp_error("wfp_provider_verify_failed", p.error().code));
    }
    std::vector<uint8_t> keys =
        kill_switch ? std::vector<uint8_t>{0x06, 0x07, 0x08, 0x05} : std::vector<uint8_t>{0x03, 0x04, 0x05};
    if (app_permit) keys.push_back(app_permit_key);
    for (uint8_t nn : keys) {
        if (auto f = engine.get_filter(object_key(nn)); !f) {
            return ipc::fail(ipc::wfp_error("wfp_filter_verify_failed", f.error().code));
        }
    }
    return ipc::Ok{};
}

ipc::Result<> remove_app_permit(FilterPlatform& platform) {
    auto opened = open_wfp_engine(platform);
    if (!opened) return ipc::fail(std::move(opened).error());
    (void)(*opened)->delete_filter(object_key(app_permit_key));
    return ipc::Ok{};
}

ipc::Result<> remove_wfp(FilterPlatform& platform) {
    auto opened = open_wfp_engine(platform);
    if (!opened) return ipc::fail(std::move(opened).error());
    // The same fixed deletion as install_wfp uses; a missing object is no failure.
    delete_wfp_objects(**opened);
    return ipc::Ok{};
}

}  // namespace wfp
