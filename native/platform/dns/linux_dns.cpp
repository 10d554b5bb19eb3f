#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/whole_file.h"
#include "lk/unique_fd.h"
#include "platform/dns.h"

namespace platform::dns {
namespace {
namespace fs = std::filesystem;

constexpr const char* record_suffix = ".servers";
constexpr const char* saved_content = "original";    // the file's bytes
constexpr const char* saved_link = "original.link";  // or the symlink's target
constexpr const char* saved_absent = "original.absent";

// The resolver file may be a link (a resolver daemon's); our own state files never are.
using base::Links;

PResult<std::string> read_file(const fs::path& p, Links links = Links::refuse) {
    auto text = base::read_whole_file(p.string(), links);
    if (!text) return fail(win32_from_errno(text.error().error));
    return std::move(*text);
}

PResult<void> write_fd(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(win32_from_errno(errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(fd) != 0) return fail(win32_from_errno(errno));
    return lk::Ok{};
}

PResult<void> sync_folder(const fs::path& folder) {
    lk::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) return fail(win32_from_errno(errno));
    return lk::Ok{};
}

// Our own state files: written beside, then renamed into place, so a crash leaves old or new.
PResult<void> write_state(const fs::path& p, std::string_view data) {
    const fs::path tmp = p.string() + ".tmp";
    {
        // Created new, never through a name someone left there.
        if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(win32_from_errno(errno));
        lk::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) return fail(win32_from_errno(errno));
        if (auto w = write_fd(fd.get(), data); !w) return w;
    }
    if (::rename(tmp.c_str(), p.c_str()) != 0) return fail(win32_from_errno(errno));
    return sync_folder(p.parent_path());
}

// The resolver file is written in place: inside `ip netns exec` it is a bind mount, which can
// be neither renamed over nor unlinked. A symlink (a resolver daemon's file) is replaced.
PResult<void> write_resolver(const fs::path& p, std::string_view data) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(p.c_str()) != 0) {
        return fail(win32_from_errno(errno));
    }
    lk::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return fail(win32_from_errno(errno));
    return write_fd(fd.get(), data);
}

bool valid_list(std::string_view list) {
    if (list.empty()) return false;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string entry(
            list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        unsigned char buf[16];
        if (inet_pton(AF_INET, entry.c_str(), buf) != 1 && inet_pton(AF_INET6, entry.c_str(), buf) != 1)
            return false;
        if (comma == std::string_view::npos) return true;
        start = comma + 1;
    }
}

std::vector<std::string> split(std::string_view list) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= list.size()) {
        const size_t comma = std::min(list.find(',', start), list.size());
        if (comma > start) out.emplace_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

// The GUID text without braces, as a file name.
std::string record_name(const Guid& g) {
    std::string t = guid_text(g);
    return t.substr(1, t.size() - 2) + record_suffix;
}

// A record holds the server list on its first line and the interface's name on the second, so
// that a record outliving its interface is known even when the index is taken again.
struct Record {
    std::string servers;
    std::string interface_name;  // empty in a record written before names were kept
};

Record parse_record(std::string_view text) {
    const size_t end = text.find('\n');
    Record r{std::string(text.substr(0, end)), {}};
    if (end != std::string_view::npos) {
        std::string_view rest = text.substr(end + 1);
        r.interface_name = std::string(rest.substr(0, rest.find('\n')));
    }
    return r;
}

// The interface index in a record's file name: the GUID's last twelve hex digits.
std::optional<uint32_t> record_ifindex(const std::string& name) {
    constexpr size_t guid_length = 36;
    if (name.size() != guid_length + std::char_traits<char>::length(record_suffix)) return std::nullopt;
    const std::string digits = name.substr(guid_length - 12, 12);
    if (digits.find_first_not_of("0123456789ABCDEF") != std::string::npos) return std::nullopt;
    return static_cast<uint32_t>(std::stoull(digits, nullptr, 16));
}

bool interface_exists(const std::string& record_file, const Record& record) {
    const auto index = record_ifindex(record_file);
    char name[IF_NAMESIZE];
    if (!index || *index == 0 || if_indextoname(*index, name) == nullptr) return false;
    return record.interface_name.empty() || record.interface_name == name;
}

class LinuxDnsSettings final : public DnsSettings {
public:
    explicit LinuxDnsSettings(LinuxDnsPaths paths) : paths_(std::move(paths)) {}

    PResult<void> set_name_servers(const Guid& g, const std::optional<std::string>& list) override {
        const fs::path record = paths_.state_folder / record_name(g);
        if (!list) {
            if (::unlink(record.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
                return fail(win32_from_errno(errno));
            }
            return apply();
        }
        if (!valid_list(*list)) return fail(win32::invalid_parameter);
        auto luid = luid_from_guid(g);
        char name[IF_NAMESIZE];
        if (!luid || if_indextoname(ifindex_from_luid(*luid), name) == nullptr) return fail(win32::not_found);
        if (auto made = make_state_folder(); !made) return made;
        if (auto saved = save_original(); !saved) return saved;
        if (auto w = write_state(record, *list + "\n" + name + "\n"); !w) return w;
        return apply();
    }

    PResult<void> clear_vanished_interfaces() override {
        auto names = records();
        if (!names) return fail(names.error().code);
        size_t left = names->size();
        for (const auto& n : *names) {
            const fs::path record = paths_.state_folder / n;
            auto content = read_file(record);
            if (content && interface_exists(n, parse_record(*content))) continue;
            if (::unlink(record.c_str()) != 0 && errno != ENOENT) return fail(win32_from_errno(errno));
            --left;
        }
        // A state file whose write a crash cut short never took effect.
        std::error_code ec;
        for (fs::directory_iterator it(paths_.state_folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() == ".tmp") ::unlink(it->path().c_str());
        }
        if (left == names->size() && left != 0) return lk::Ok{};
        return apply();
    }

    PResult<std::optional<std::string>> get_name_servers(const Guid& g) override {
        auto record = read_file(paths_.state_folder / record_name(g));
        if (!record) {
            if (record.error().code == win32::file_not_found ||
                record.error().code == win32::path_not_found) {
                return std::optional<std::string>{};
            }
            return fail(record.error().code);
        }
        auto wanted = generated();
        if (!wanted) return fail(wanted.error().code);
        auto now = read_file(paths_.resolv_conf, Links::follow);
        if (now && *now == *wanted) return std::optional<std::string>{parse_record(*record).servers};
        // Someone else rewrote the file: report the servers it names now.
        std::string seen;
        if (now) {
            std::istringstream in(*now);
            for (std::string line; std::getline(in, line);) {
                std::istringstream words(line);
                std::string key, value;
                if (words >> key >> value && key == "nameserver") seen += (seen.empty() ? "" : ",") + value;
            }
        }
        return std::optional<std::string>{seen};
    }

private:
    PResult<void> make_state_folder() {
        std::error_code ec;
        fs::create_directories(paths_.state_folder, ec);
        if (ec) return fail(win32_from_errno(ec.value()));
        ::chmod(paths_.state_folder.c_str(), 0700);
        return lk::Ok{};
    }

    bool have_saved() const {
        for (const char* n : {saved_content, saved_link, saved_absent}) {
            if (fs::exists(fs::symlink_status(paths_.state_folder / n))) return true;
        }
        return false;
    }

    // Once, before the first change: what the resolver file was.
    PResult<void> save_original() {
        if (have_saved()) return lk::Ok{};
        struct stat st {};
        if (::lstat(paths_.resolv_conf.c_str(), &st) != 0) {
            if (errno != ENOENT) return fail(win32_from_errno(errno));
            return write_state(paths_.state_folder / saved_absent, "");
        }
        if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            const fs::path target = fs::read_symlink(paths_.resolv_conf, ec);
            if (ec) return fail(win32_from_errno(ec.value()));
            return write_state(paths_.state_folder / saved_link, target.string());
        }
        auto bytes = read_file(paths_.resolv_conf, Links::follow);
        if (!bytes) return fail(bytes.error().code);
        return write_state(paths_.state_folder / saved_content, *bytes);
    }

    PResult<std::vector<std::string>> records() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(paths_.state_folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.size() > 8 && name.ends_with(record_suffix)) out.push_back(name);
        }
        if (ec && ec.value() != ENOENT) return fail(win32_from_errno(ec.value()));
        std::sort(out.begin(), out.end());
        return out;
    }

    // The resolver file while records exist: their servers in record order, and the original's
    // options (time-outs and the like are the machine's choice, not the tunnel's).
    PResult<std::string> generated() const {
        auto names = records();
        if (!names) return fail(names.error().code);
        std::string out = "# Written by the Larkspire VPN service; the original comes back on disconnect.\n";
        for (const auto& n : *names) {
            auto list = read_file(paths_.state_folder / n);
            if (!list) return fail(list.error().code);
            for (const auto& server : split(parse_record(*list).servers))
                out += "nameserver " + server + "\n";
        }
        if (auto original = read_file(paths_.state_folder / saved_content)) {
            std::istringstream in(*original);
            for (std::string line; std::getline(in, line);) {
                if (line.rfind("options", 0) == 0) out += line + "\n";
            }
        }
        return out;
    }

    PResult<void> apply() {
        auto names = records();
        if (!names) return fail(names.error().code);
        if (!names->empty()) {
            auto text = generated();
            if (!text) return fail(text.error().code);
            return write_resolver(paths_.resolv_conf, *text);
        }
        return restore();
    }

    // The last record is gone: put the original back exactly, then forget it.
    PResult<void> restore() {
        const fs::path dir = paths_.state_folder;
        if (auto bytes = read_file(dir / saved_content)) {
            if (auto w = write_resolver(paths_.resolv_conf, *bytes); !w) return w;
        } else if (auto target = read_file(dir / saved_link)) {
            const fs::path tmp = paths_.resolv_conf.string() + ".larkspire";
            ::unlink(tmp.c_str());
            if (::symlink(target->c_str(), tmp.c_str()) != 0 ||
                ::rename(tmp.c_str(), paths_.resolv_conf.c_str()) != 0) {
                return fail(win32_from_errno(errno));
            }
        } else if (fs::exists(dir / saved_absent)) {
            if (::unlink(paths_.resolv_conf.c_str()) != 0 && errno != ENOENT)
                return fail(win32_from_errno(errno));
        } else {
            return lk::Ok{};  // nothing was ever changed
        }
        for (const char* n : {saved_content, saved_link, saved_absent}) ::unlink((dir / n).c_str());
        return lk::Ok{};
    }

    LinuxDnsPaths paths_;
};

}  // namespace

std::unique_ptr<DnsSettings> make_linux_dns_settings(LinuxDnsPaths paths) {
    return std::make_unique<LinuxDnsSettings>(std::move(paths));
}

}  // namespace platform::dns
