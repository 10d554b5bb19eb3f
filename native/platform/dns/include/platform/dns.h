#pragma once
// Per-interface DNS name servers as SetInterfaceDnsSettings/GetInterfaceDnsSettings see them. On
// Linux the layer keeps one record per interface in its state folder and applies all of them to
// the resolver file, keeping the original's other lines (search domains, options). The file it
// replaces is saved, and put back byte for byte (a link as the same link) when the last record is
// cleared, but only while the resolver file still holds what the layer wrote: another program's
// newer file stays. While records are applied the layer watches the file; a rewrite by another
// program (a DHCP client, a network manager) becomes the file to put back, and the records go on
// top of it again. The saved original lives in the state folder, so a restarted service still
// restores it; the service keeps that folder with its data (not under /run), so this holds across
// a reboot too.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/luid.h"
#include "base/win_error.h"

namespace platform::dns {

class DnsSettings {
public:
    virtual ~DnsSettings() = default;
    // The interface's name-server list ("1.1.1.1,8.8.8.8"); nullopt removes the interface's
    // servers. Setting servers on an interface that does not exist is 1168; a list that is not
    // comma-separated IP addresses is 87. Clearing works also for an interface that is gone, and
    // puts the resolver file back before it removes its own state: a clear that fails there has
    // still put the file back when the file system let it. A failed set leaves nothing.
    virtual PResult<void> set_name_servers(const Guid& interface_guid,
                                           const std::optional<std::string>& servers) = 0;
    // The name servers in effect for the interface, nullopt when it has none. When the resolver
    // file no longer holds what was applied, this is what the file names now.
    virtual PResult<std::optional<std::string>> get_name_servers(const Guid& interface_guid) = 0;
    // Clears the servers of every interface that no longer exists: each record names its
    // interface, and one whose interface is gone (a tunnel adapter ends with its process) is a
    // leftover. Finishes a change that a crash cut short, and puts the resolver file back byte for
    // byte once no record is left. Records of interfaces that exist stay as they are.
    virtual PResult<void> clear_vanished_interfaces() = 0;
};

// How many name servers the system resolver uses (glibc reads the first three of resolv.conf).
inline constexpr std::size_t max_name_servers = 3;

struct LinuxDnsPaths {
    std::filesystem::path state_folder = "/run/larkspire/dns";
    std::filesystem::path resolv_conf = "/etc/resolv.conf";
};

// STEP, when set, is called at each step of following another program's rewrite (a test build
// stops the process there); it runs on the layer's watch thread. UNSAVED, when set, hears (on
// that thread) what failed while following a rewrite: a file that cannot be saved (a full disk)
// still gets the records on top, and the file saved before it is the one put back.
std::unique_ptr<DnsSettings> make_linux_dns_settings(LinuxDnsPaths paths = {},
                                                     std::function<void(std::string_view step)> step = {},
                                                     std::function<void(const PlatformError&)> unsaved = {});

}  // namespace platform::dns
