#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "base/luid.h"
#include "platform/netcfg.h"
#include "platform/route.h"
#include "platform/rtnl.h"

namespace platform::route {
namespace {

// One errno table for the routing calls; EEXIST and ESRCH carry the meanings callers test for.
uint32_t code_of(int err) {
    switch (err) {
        case EEXIST:
            return code::already_exists;
        case ESRCH:
        case ENOENT:
            return code::not_found;
        case ENETUNREACH:
            return code::network_unreachable;
        case EHOSTUNREACH:
            return code::host_unreachable;
        default:
            return win32_from_errno(err);
    }
}

struct KernelRoute {
    uint32_t oif = 0;
    Ipv4 dst;
    uint8_t dst_len = 0;
    Ipv4 gateway;
    bool via_other_family = false;
    uint32_t priority = 0;
    uint32_t table = 0;
    uint8_t protocol = 0;
    uint8_t scope = 0;
    uint8_t type = 0;
    // A copy the kernel made by itself (a learned path MTU, a redirect): no route of the table.
    bool cloned = false;
    std::optional<Ipv4> prefsrc;
};

Ipv4 ipv4_of(const nlattr* a) {
    return Ipv4{ntohl(mnl_attr_get_u32(a))};
}

KernelRoute parse_route(const nlmsghdr* m) {
    const auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
    KernelRoute r;
    r.dst_len = rt->rtm_dst_len;
    r.table = rt->rtm_table;
    r.protocol = rt->rtm_protocol;
    r.scope = rt->rtm_scope;
    r.type = rt->rtm_type;
    r.cloned = (rt->rtm_flags & RTM_F_CLONED) != 0;
    rtnl::for_each_attr(m, sizeof(rtmsg), [&](const nlattr* a) {
        switch (mnl_attr_get_type(a)) {
            case RTA_DST:
                r.dst = ipv4_of(a);
                break;
            case RTA_OIF:
                r.oif = mnl_attr_get_u32(a);
                break;
            case RTA_GATEWAY:
                r.gateway = ipv4_of(a);
                break;
            case RTA_VIA:
                r.via_other_family = true;
                break;
            case RTA_PRIORITY:
                r.priority = mnl_attr_get_u32(a);
                break;
            case RTA_TABLE:
                r.table = mnl_attr_get_u32(a);
                break;
            case RTA_PREFSRC:
                r.prefsrc = ipv4_of(a);
                break;
            default:
                break;
        }
    });
    return r;
}

// Windows reports what it stored; the service's own tag stands for the management protocol.
RouteRow row_of(const KernelRoute& r, uint64_t luid) {
    RouteRow row;
    row.interface_luid = luid;
    row.destination = r.dst;
    row.prefix_length = r.dst_len;
    row.site_prefix_length = r.dst_len;
    row.next_hop = r.gateway;
    row.metric = r.priority;
    row.protocol = r.protocol == service_route_protocol ? protocol_netmgmt : r.protocol;
    return row;
}

class LinuxRouteTable final : public RouteTable {
public:
    LinuxRouteTable() : links_(netcfg::make_linux_interface_config()) {}

    PResult<BestRoute> best_route(Ipv4 destination) override {
        std::optional<KernelRoute> found;
        if (int rc = lookup(destination, 0, found)) return fail(code_of(rc));
        if (!found || found->oif == 0) return fail(code::not_found);
        // A local or broadcast answer goes nowhere outside the machine.
        if (found->type != RTN_UNICAST) return fail(code::host_unreachable);
        auto luid = links_->luid_from_index(found->oif);
        if (!luid) return fail(luid.error().code);
        BestRoute best;
        best.row = row_of(*found, *luid);
        best.next_hop_is_ipv4 = !found->via_other_family;
        best.source_is_ipv4 = found->prefsrc.has_value();
        if (found->prefsrc) best.source = *found->prefsrc;
        return best;
    }

    PResult<BestRoute> way_out(Ipv4 destination, uint64_t avoided_luid) override {
        auto routes = dump();
        if (!routes) return fail(routes.error().code);
        const uint32_t avoided = ifindex_from_luid(avoided_luid);
        std::optional<KernelRoute> pick;
        for (const auto& r : *routes) {
            const uint32_t mask = r.dst_len == 0 ? 0 : ~uint32_t{0} << (32 - r.dst_len);
            if (r.protocol == service_route_protocol || r.oif == 0 || r.oif == avoided ||
                r.via_other_family || (destination.value & mask) != (r.dst.value & mask))
                continue;
            if (!pick || r.dst_len > pick->dst_len ||
                (r.dst_len == pick->dst_len && r.priority < pick->priority))
                pick = r;
        }
        if (!pick) return fail(code::not_found);
        auto luid = links_->luid_from_index(pick->oif);
        if (!luid) return fail(luid.error().code);
        BestRoute best;
        best.row = row_of(*pick, *luid);
        // The source the kernel would choose on that interface.
        auto source = source_through(destination, pick->oif);
        best.source_is_ipv4 = source.has_value();
        if (source) best.source = *source;
        return best;
    }

    PResult<void> add(const RouteRow& row) override {
        if (!valid(row)) return fail(win32::invalid_parameter);
        // The kernel keys IPv4 routes by prefix and priority; Windows by prefix, interface and
        // next hop. The same route with another metric already "exists" for the callers.
        auto existing = get(row);
        if (existing) return fail(code::already_exists);
        if (existing.error().code != code::not_found) return fail(existing.error().code);
        // The kernel says "unreachable" for a missing interface; the callers expect not found.
        if (auto link = links_->name_from_luid(row.interface_luid); !link) return fail(link.error().code);
        auto s = open();
        if (!s) return fail(s.error().code);
        nlmsghdr* nlh = put_route((*s)->buffer(), RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL,
                                  row, row.metric);
        if (int rc = (*s)->request(nlh)) return fail(code_of(rc));
        return lk::Ok{};
    }

    PResult<RouteRow> get(const RouteRow& key) override {
        auto found = find(key, false);
        if (!found) return fail(found.error().code);
        return row_of(*found, key.interface_luid);
    }

    PResult<void> remove(const RouteRow& key) override {
        auto stored = find(key, true);
        if (!stored) return fail(stored.error().code);
        auto s = open();
        if (!s) return fail(s.error().code);
        nlmsghdr* nlh = put_route((*s)->buffer(), RTM_DELROUTE, NLM_F_REQUEST, key, stored->priority);
        if (int rc = (*s)->request(nlh)) return fail(code_of(rc));
        return lk::Ok{};
    }

    PResult<std::vector<RouteRow>> own_routes() override {
        auto routes = dump();
        if (!routes) return fail(routes.error().code);
        std::vector<RouteRow> out;
        for (const auto& r : *routes) {
            if (r.protocol != service_route_protocol || r.via_other_family) continue;
            auto luid = links_->luid_from_index(r.oif);
            // The interface went away while we looked: its routes went with it.
            if (!luid) continue;
            out.push_back(row_of(r, *luid));
        }
        return out;
    }

private:
    static bool valid(const RouteRow& row) {
        return row.prefix_length <= 32 && ifindex_from_luid(row.interface_luid) != 0;
    }

    static PResult<std::unique_ptr<rtnl::Socket>> open() {
        std::unique_ptr<rtnl::Socket> s;
        if (int rc = rtnl::Socket::open(s)) return fail(code_of(rc));
        return s;
    }

    static nlmsghdr* put_route(char* buf, uint16_t type, uint16_t flags, const RouteRow& row,
                               uint32_t priority) {
        nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
        nlh->nlmsg_type = type;
        nlh->nlmsg_flags = flags;
        auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
        rt->rtm_family = AF_INET;
        rt->rtm_dst_len = row.prefix_length;
        rt->rtm_table = RT_TABLE_MAIN;
        rt->rtm_type = RTN_UNICAST;
        // The kernel deletes only a route whose protocol matches: never another program's.
        rt->rtm_protocol = service_route_protocol;
        if (type == RTM_DELROUTE) {
            rt->rtm_scope = RT_SCOPE_NOWHERE;
        } else {
            // A route without a gateway reaches its prefix on the link itself.
            rt->rtm_scope = row.next_hop.value == 0 ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
        }
        mnl_attr_put_u32(nlh, RTA_DST, htonl(row.destination.value));
        mnl_attr_put_u32(nlh, RTA_OIF, ifindex_from_luid(row.interface_luid));
        if (row.next_hop.value != 0) mnl_attr_put_u32(nlh, RTA_GATEWAY, htonl(row.next_hop.value));
        mnl_attr_put_u32(nlh, RTA_PRIORITY, priority);
        return nlh;
    }

    // The kernel's route lookup for DESTINATION, through interface OIF alone when it is not 0: the
    // route it answers with, if any; 0 or the errno.
    static int lookup(Ipv4 destination, uint32_t oif, std::optional<KernelRoute>& found) {
        std::unique_ptr<rtnl::Socket> s;
        if (int rc = rtnl::Socket::open(s)) return rc;
        nlmsghdr* nlh = mnl_nlmsg_put_header(s->buffer());
        nlh->nlmsg_type = RTM_GETROUTE;
        nlh->nlmsg_flags = NLM_F_REQUEST;
        auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
        rt->rtm_family = AF_INET;
        rt->rtm_dst_len = 32;
        mnl_attr_put_u32(nlh, RTA_DST, htonl(destination.value));
        if (oif != 0) mnl_attr_put_u32(nlh, RTA_OIF, oif);
        return s->request(nlh, [&](const nlmsghdr* m) {
            if (m->nlmsg_type == RTM_NEWROUTE) found = parse_route(m);
            return true;
        });
    }

    // The source address the kernel would choose for DESTINATION through interface OIF.
    static std::optional<Ipv4> source_through(Ipv4 destination, uint32_t oif) {
        std::optional<KernelRoute> found;
        if (lookup(destination, oif, found) != 0 || !found) return std::nullopt;
        return found->prefsrc;
    }

    // The route with the key's prefix, interface and next hop; with OWN only one of ours.
    PResult<KernelRoute> find(const RouteRow& key, bool own) {
        auto routes = dump();
        if (!routes) return fail(routes.error().code);
        const uint32_t oif = ifindex_from_luid(key.interface_luid);
        for (const auto& r : *routes) {
            if (r.dst == key.destination && r.dst_len == key.prefix_length && r.oif == oif &&
                r.gateway == key.next_hop && !r.via_other_family &&
                (!own || r.protocol == service_route_protocol)) {
                return r;
            }
        }
        return fail(code::not_found);
    }

    // Every IPv4 unicast route of the main table. A dump without strict checking also lists the
    // kernel's cached exceptions beside the route they came from; they are skipped.
    PResult<std::vector<KernelRoute>> dump() {
        auto s = open();
        if (!s) return fail(s.error().code);
        nlmsghdr* nlh = mnl_nlmsg_put_header((*s)->buffer());
        nlh->nlmsg_type = RTM_GETROUTE;
        nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
        rt->rtm_family = AF_INET;
        std::vector<KernelRoute> out;
        const int rc = (*s)->request(nlh, [&](const nlmsghdr* m) {
            if (m->nlmsg_type != RTM_NEWROUTE) return true;
            auto r = parse_route(m);
            if (r.table == RT_TABLE_MAIN && r.type == RTN_UNICAST && !r.cloned) out.push_back(r);
            return true;
        });
        if (rc != 0) return fail(code_of(rc));
        return out;
    }

    std::unique_ptr<netcfg::InterfaceConfig> links_;
};

}  // namespace

std::unique_ptr<RouteTable> make_linux_route_table() {
    return std::make_unique<LinuxRouteTable>();
}

}  // namespace platform::route
