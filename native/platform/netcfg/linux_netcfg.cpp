/*
 * Carries out the interface calls on Linux through rtnetlink. Each call opens its own socket, so
 * it works in whatever network namespace the calling thread is in at that moment. It then sends
 * one request built in the socket's buffer and turns any errno into a Windows code. Lookups go
 * through get_link, which asks for one link by index or name and collects its index, type, MTU and
 * name. Changes are RTM_NEWADDR or RTM_NEWLINK requests on the index inside the LUID, and a LUID
 * whose index is 0 is refused before any socket opens.
 */
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>

#include "platform/netcfg.h"
#include "platform/rtnl.h"

namespace platform::netcfg {
namespace {

// Windows interface types for the Linux link types we meet.
uint16_t if_type_of(unsigned short arphrd) {
    // Only the link's hardware type decides; every type not named here is reported as ethernet.
    switch (arphrd) {
        case ARPHRD_NONE:
            return if_type_tunnel;  // TUN devices (IFF_TUN) have no link layer
        case ARPHRD_LOOPBACK:
            return 24;  // IF_TYPE_SOFTWARE_LOOPBACK
        default:
            return if_type_ethernet;
    }
}

// ENODEV is what rtnetlink says for a missing interface; every layer reports it as not found.
uint32_t code_of(int err) {
    return win32_from_errno(err);
}

struct LinkInfo {
    uint32_t ifindex = 0;
    unsigned short type = 0;
    uint32_t mtu = 0;
    std::string name;
};

int get_link(rtnl::Socket& s, uint32_t ifindex, std::string_view name, LinkInfo& out) {
    nlmsghdr* nlh = mnl_nlmsg_put_header(s.buffer());
    nlh->nlmsg_type = RTM_GETLINK;
    // There is no NLM_F_DUMP: a single link is asked for, so Socket::request adds NLM_F_ACK and
    // the kernel's status ends the reply.
    nlh->nlmsg_flags = NLM_F_REQUEST;
    auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifm->ifi_family = AF_UNSPEC;
    // With index 0 and a name, the kernel picks the link by IFLA_IFNAME instead.
    ifm->ifi_index = static_cast<int>(ifindex);
    if (!name.empty()) {
        // IFNAMSIZ counts the terminator, so a name of IFNAMSIZ characters or more can belong to
        // no link and is reported as missing.
        if (name.size() >= IFNAMSIZ) return ENODEV;
        const std::string n(name);
        mnl_attr_put_strz(nlh, IFLA_IFNAME, n.c_str());
    }
    bool seen = false;
    const int rc = s.request(nlh, [&](const nlmsghdr* m) {
        // Messages of other types are skipped; returning true keeps reading the reply.
        if (m->nlmsg_type != RTM_NEWLINK) return true;
        const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(m));
        out.ifindex = static_cast<uint32_t>(info->ifi_index);
        out.type = info->ifi_type;
        rtnl::for_each_attr(m, sizeof(ifinfomsg), [&](const nlattr* a) {
            switch (mnl_attr_get_type(a)) {
                case IFLA_MTU:
                    out.mtu = mnl_attr_get_u32(a);
                    break;
                case IFLA_IFNAME:
                    out.name = mnl_attr_get_str(a);
                    break;
                default:
                    break;
            }
        });
        seen = true;
        return true;
    });
    if (rc != 0) return rc;
    // A successful reply with no link in it is treated as a missing interface.
    return seen ? 0 : ENODEV;
}

class LinuxInterfaceConfig final : public InterfaceConfig {
public:
    PResult<uint64_t> luid_from_index(uint32_t ifindex) override {
        if (ifindex == 0) return fail(win32::not_found);
        return lookup(ifindex, {});
    }

    PResult<uint64_t> luid_from_name(std::string_view name) override {
        if (name.empty()) return fail(win32::invalid_parameter);
        return lookup(0, name);
    }

    PResult<std::string> name_from_luid(uint64_t luid) override {
        // Index 0 names no link, so it is refused without a request.
        if (index_of(luid) == 0) return fail(win32::not_found);
        auto s = open();
        if (!s) return fail(s.error().code);
        LinkInfo info;
        if (int rc = get_link(**s, index_of(luid), {}, info)) return fail(code_of(rc));
        return info.name;
    }

    PResult<void> set_ipv4_address(uint64_t luid, Ipv4 address) override {
        if (index_of(luid) == 0) return fail(win32::not_found);
        auto s = open();
        if (!s) return fail(s.error().code);
        nlmsghdr* nlh = mnl_nlmsg_put_header((*s)->buffer());
        nlh->nlmsg_type = RTM_NEWADDR;
        // Replace: setting the address the interface already has succeeds.
        nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_REPLACE;
        auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
        ifa->ifa_family = AF_INET;
        // Prefix 32 and the same value in IFA_LOCAL and IFA_ADDRESS give a lone host address with
        // no peer.
        ifa->ifa_prefixlen = 32;
        ifa->ifa_scope = RT_SCOPE_UNIVERSE;
        ifa->ifa_index = index_of(luid);
        const uint32_t be = htonl(address.value);
        mnl_attr_put_u32(nlh, IFA_LOCAL, be);
        mnl_attr_put_u32(nlh, IFA_ADDRESS, be);
        if (int rc = (*s)->request(nlh)) return fail(code_of(rc));
        return lk::Ok{};
    }

    // MTU 0 adds no IFLA_MTU attribute, so only the up flag is sent.
    PResult<void> set_link_up(uint64_t luid) override { return set_link(luid, true, 0); }

    PResult<void> set_mtu(uint64_t luid, uint32_t mtu) override {
        // Zero is refused before the interface is looked for, so a zero MTU on a missing interface
        // reports a bad value.
        if (mtu == 0) return fail(win32::invalid_parameter);
        return set_link(luid, false, mtu);
    }

    PResult<uint32_t> get_mtu(uint64_t luid) override {
        if (index_of(luid) == 0) return fail(win32::not_found);
        auto s = open();
        if (!s) return fail(s.error().code);
        LinkInfo info;
        if (int rc = get_link(**s, index_of(luid), {}, info)) return fail(code_of(rc));
        return info.mtu;
    }

private:
    static uint32_t index_of(uint64_t luid) { return ifindex_from_luid(luid); }

    static PResult<std::unique_ptr<rtnl::Socket>> open() {
        std::unique_ptr<rtnl::Socket> s;
        // Socket::open gives an errno; it becomes a Windows code here.
        if (int rc = rtnl::Socket::open(s)) return fail(code_of(rc));
        return s;
    }

    PResult<uint64_t> lookup(uint32_t ifindex, std::string_view name) {
        auto s = open();
        if (!s) return fail(s.error().code);
        LinkInfo info;
        if (int rc = get_link(**s, ifindex, name, info)) return fail(code_of(rc));
        // The LUID is built from the index the kernel reported, so a lookup by name yields the
        // link's own index. Its type comes from the link's hardware type.
        return luid_from_ifindex(info.ifindex, if_type_of(info.type));
    }

    PResult<void> set_link(uint64_t luid, bool up, uint32_t mtu) {
        if (index_of(luid) == 0) return fail(win32::not_found);
        auto s = open();
        if (!s) return fail(s.error().code);
        nlmsghdr* nlh = mnl_nlmsg_put_header((*s)->buffer());
        nlh->nlmsg_type = RTM_NEWLINK;
        nlh->nlmsg_flags = NLM_F_REQUEST;
        auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
        ifm->ifi_family = AF_UNSPEC;
        ifm->ifi_index = static_cast<int>(index_of(luid));
        if (up) {
            // ifi_change limits the change to IFF_UP, so other flags keep their values. Without
            // up, both fields stay zero and no flag changes.
            ifm->ifi_flags = IFF_UP;
            ifm->ifi_change = IFF_UP;
        }
        // Zero leaves the MTU as it is.
        if (mtu != 0) mnl_attr_put_u32(nlh, IFLA_MTU, mtu);
        if (int rc = (*s)->request(nlh)) return fail(code_of(rc));
        return lk::Ok{};
    }
};

}  // namespace

// Each call gives a new, independent object.
std::unique_ptr<InterfaceConfig> make_linux_interface_config() {
    return std::make_unique<LinuxInterfaceConfig>();
}

}  // namespace platform::netcfg
