#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "base/ip_address.h"
#include "lk/unique_fd.h"
#include "platform/dns.h"
#include "resolver_file.h"
#include "resolver_watch.h"

namespace platform::dns {
namespace {
namespace fs = std::filesystem;

constexpr const char* record_suffix = ".servers";
constexpr const char* saved_content = "original";    // the file's bytes
constexpr const char* saved_link = "original.link";  // or the symlink's target
constexpr const char* saved_absent = "original.absent";
// The bytes the layer last put in the resolver file: while the file holds them it is ours.
constexpr const char* applied_name = "applied";
constexpr std::string_view header =
    "# Written by the Larkspire VPN service; the original comes back on disconnect.\n";

bool valid_list(std::string_view list) {
    if (list.empty()) return false;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string_view entry =
            list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (!platform::parse_ipv4(entry) && !platform::parse_ipv6(entry)) return false;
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

template <class T>
lk::Unexpected<PlatformError> pass(const PResult<T>& failed) {
    return lk::unexpected(failed.error());
}

// The first failure of several steps that are all attempted.
struct FirstFailure {
    PResult<void> result = lk::Ok{};
    void add(PResult<void> r) {
        if (!r && result) result = std::move(r);
    }
};

class LinuxDnsSettings final : public DnsSettings {
public:
    LinuxDnsSettings(LinuxDnsPaths paths, std::function<void(std::string_view)> step,
                     std::function<void(const PlatformError&)> unsaved)
        : paths_(std::move(paths)),
          step_(std::move(step)),
          unsaved_(std::move(unsaved)),
          watch_(paths_.resolv_conf, [this] {
              std::lock_guard lock(mutex_);
              return follow_rewrite();
          }) {}

    PResult<void> set_name_servers(const Guid& g, const std::optional<std::string>& list) override {
        PResult<void> result = lk::Ok{};
        bool watch = false;
        // In place before the file is written: a rewrite right after ours is seen.
        if (list) watch_.start();
        {
            std::lock_guard lock(mutex_);
            result = list ? set(g, *list) : clear(g);
            watch = !live_records().empty();
        }
        // Outside the lock: stopping joins the watch, which takes it.
        if (!watch) watch_.stop();
        return result;
    }

    PResult<void> clear_vanished_interfaces() override {
        std::lock_guard lock(mutex_);
        auto names = records();
        if (!names) return pass(names);
        const auto live = live_records();
        FirstFailure failure;
        // The resolver file first: the state folder may refuse the rest.
        if (live.empty()) failure.add(put_back());
        bool removed = false;
        for (const auto& n : *names) {
            if (std::find(live.begin(), live.end(), n) != live.end()) continue;
            auto gone = remove_file(state_folder() / n);
            if (gone) abandoned_.erase(n);
            removed = removed || gone;
            failure.add(std::move(gone));
        }
        // A state file whose write a crash cut short never took effect.
        std::error_code ec;
        for (fs::directory_iterator it(state_folder(), ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() == ".tmp") ::unlink(it->path().c_str());
        }
        if (live.empty()) {
            failure.add(forget_saved());
        } else if (removed) {
            failure.add(reapply());
        }
        return failure.result;
    }

    PResult<std::optional<std::string>> get_name_servers(const Guid& g) override {
        std::lock_guard lock(mutex_);
        auto record = read_file(state_folder() / record_name(g));
        if (!record) {
            if (record.error().code == win32::file_not_found ||
                record.error().code == win32::path_not_found) {
                return std::optional<std::string>{};
            }
            return pass(record);
        }
        if (resolver_is_ours()) return std::optional<std::string>{parse_record(*record).servers};
        // Someone else rewrote the file: report the servers it names now.
        std::string seen;
        if (auto now = read_file(paths_.resolv_conf, base::Links::follow)) {
            for (const auto& server : name_servers_in(*now)) seen += (seen.empty() ? "" : ",") + server;
        }
        return std::optional<std::string>{seen};
    }

private:
    PResult<void> set(const Guid& g, const std::string& list) {
        if (!valid_list(list)) return fail(win32::invalid_parameter);
        auto luid = luid_from_guid(g);
        char name[IF_NAMESIZE];
        if (!luid || if_indextoname(ifindex_from_luid(*luid), name) == nullptr) return fail(win32::not_found);
        if (auto made = make_state_folder(); !made) return made;
        // A record an earlier run could not remove names servers nobody uses any more.
        if (auto dropped = drop_vanished(); !dropped) return dropped;
        const std::string record = record_name(g);
        abandoned_.erase(record);
        auto done = [&]() -> PResult<void> {
            if (!resolver_is_ours()) {
                if (auto saved = save_original(); !saved) return saved;
            }
            if (auto w = write_state(state_folder() / record, list + "\n" + name + "\n"); !w) return w;
            return apply();
        }();
        if (!done) {
            // Nothing of a failed change stays, and the resolver file is the machine's own.
            (void)remove_file(state_folder() / record);
            if (live_records().empty() && put_back()) (void)forget_saved();
        }
        return done;
    }

    PResult<void> clear(const Guid& g) {
        const std::string record = record_name(g);
        // Whatever happens below, this record is never applied again.
        abandoned_.insert(record);
        FirstFailure failure;
        const bool last = live_records().empty();
        // The resolver file first: it lives outside the state folder, which may refuse the rest.
        failure.add(last ? put_back() : reapply());
        auto gone = remove_file(state_folder() / record);
        if (gone) abandoned_.erase(record);
        failure.add(std::move(gone));
        if (last) failure.add(forget_saved());
        return failure.result;
    }

    // On the watch's thread: another program wrote the resolver file. Its file becomes the one
    // to put back, and the tunnel's servers go on top of it again. Each state change is whole
    // before the next, so a crash at any point leaves that program's file once we are gone.
    bool follow_rewrite() {
        if (live_records().empty()) return false;
        if (resolver_is_ours() || being_written()) return true;
        step("dns rewrite seen");
        // A file that cannot be saved (a full disk) still gets the tunnel's servers on top: the
        // servers it names may be ones our filters block. The one saved before comes back at the
        // end instead, and the loss is told.
        if (auto saved = save_original(); !saved) {
            if (unsaved_) unsaved_(saved.error());
        } else {
            step("dns rewrite saved");
        }
        if (auto applied = apply(true); !applied && unsaved_) unsaved_(applied.error());
        return true;
    }

    // A program writing the file in place truncates it first; its close comes as a change of its
    // own. (Our own replacement's event can be handled while that program is half way.)
    bool being_written() const {
        struct stat st {};
        return ::lstat(paths_.resolv_conf.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
    }

    // The state folder as found in the data folder that holds it, opened once (never through a
    // link in its last step) and kept: a name moved or replaced later cannot lead our writes
    // elsewhere. The plain path until that folder can be opened.
    fs::path state_folder() const {
        std::lock_guard lock(held_mutex_);
        if (!held_) {
            held_.reset(::open(paths_.state_folder.parent_path().c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!held_) return paths_.state_folder;
        }
        return fs::path("/proc/self/fd/" + std::to_string(held_.get())) / paths_.state_folder.filename();
    }

    void step(std::string_view name) {
        if (step_) step_(name);
    }

    PResult<void> make_state_folder() {
        std::error_code ec;
        fs::create_directories(state_folder(), ec);
        if (ec) return fail_os(ec.value());
        ::chmod(state_folder().c_str(), 0700);
        return lk::Ok{};
    }

    bool have_saved() const {
        for (const char* n : {saved_content, saved_link, saved_absent}) {
            if (fs::exists(fs::symlink_status(state_folder() / n))) return true;
        }
        return false;
    }

    // Whether the resolver file still holds what the layer wrote. A state folder of a build that
    // did not keep those bytes knows the file by its first line.
    bool resolver_is_ours() const {
        struct stat st {};
        if (::lstat(paths_.resolv_conf.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        auto now = read_file(paths_.resolv_conf);
        if (!now) return false;
        if (auto applied = read_file(state_folder() / applied_name)) return *now == *applied;
        return have_saved() && now->starts_with(header);
    }

    // What the resolver file is now, as the file to put back. The form it replaces goes first:
    // until ours is written over it, the resolver file itself still is what is saved here.
    PResult<void> save_original() {
        struct stat st {};
        const char* form = saved_content;
        std::string value;
        if (::lstat(paths_.resolv_conf.c_str(), &st) != 0) {
            if (errno != ENOENT) return fail_os(errno);
            form = saved_absent;
        } else if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            const fs::path target = fs::read_symlink(paths_.resolv_conf, ec);
            if (ec) return fail_os(ec.value());
            form = saved_link;
            value = target.string();
        } else {
            auto bytes = read_file(paths_.resolv_conf, base::Links::follow);
            if (!bytes) return pass(bytes);
            value = std::move(*bytes);
        }
        for (const char* n : {saved_content, saved_link, saved_absent}) {
            if (n == form) continue;
            if (auto gone = remove_file(state_folder() / n); !gone) return gone;
        }
        return write_state(state_folder() / form, value);
    }

    PResult<std::vector<std::string>> records() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(state_folder(), ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.size() > 8 && name.ends_with(record_suffix)) out.push_back(name);
        }
        if (ec && ec.value() != ENOENT) return fail_os(ec.value());
        std::sort(out.begin(), out.end());
        return out;
    }

    // The records still applied: their interface exists and no clear was asked for them.
    std::vector<std::string> live_records() const {
        std::vector<std::string> out;
        auto names = records();
        if (!names) return out;
        for (const auto& n : *names) {
            if (abandoned_.count(n)) continue;
            auto content = read_file(state_folder() / n);
            if (content && interface_exists(n, parse_record(*content))) out.push_back(n);
        }
        return out;
    }

    PResult<void> drop_vanished() {
        auto names = records();
        if (!names) return pass(names);
        const auto live = live_records();
        for (const auto& n : *names) {
            if (std::find(live.begin(), live.end(), n) != live.end()) continue;
            if (auto gone = remove_file(state_folder() / n); !gone) return gone;
            abandoned_.erase(n);
        }
        return lk::Ok{};
    }

    // The text of the original's other lines (search domains, options): a link's from its target.
    std::string original_other_lines() const {
        if (auto bytes = read_file(state_folder() / saved_content)) return other_lines_in(*bytes);
        if (auto target = read_file(state_folder() / saved_link)) {
            fs::path p(*target);
            if (p.is_relative()) p = paths_.resolv_conf.parent_path() / p;
            if (auto bytes = read_file(p, base::Links::follow)) return other_lines_in(*bytes);
        }
        return {};
    }

    // The resolver file while records are applied: their servers in record order, and the
    // original's other lines (its search domains and time-outs are the machine's, not the tunnel's).
    PResult<std::string> generated() const {
        std::string out(header);
        for (const auto& n : live_records()) {
            auto list = read_file(state_folder() / n);
            if (!list) return pass(list);
            for (const auto& server : split(parse_record(*list).servers))
                out += "nameserver " + server + "\n";
        }
        return out + original_other_lines();
    }

    // Writes the applied records' file: first what it will hold, then the file. A rewrite's
    // handling names its steps (a test build stops the process there).
    PResult<void> apply(bool rewrite = false) {
        auto text = generated();
        if (!text) return pass(text);
        // Kept when it holds these bytes already: a full disk then still lets the file be written.
        if (auto kept = read_file(state_folder() / applied_name); !kept || *kept != *text) {
            if (auto w = write_state(state_folder() / applied_name, *text); !w) return w;
        }
        if (rewrite) step("dns rewrite recorded");
        auto written = write_resolver(paths_.resolv_conf, *text);
        if (written && rewrite) step("dns rewrite applied");
        return written;
    }

    // The applied records changed while others stay.
    PResult<void> reapply() {
        if (!resolver_is_ours()) {
            if (auto saved = save_original(); !saved) return saved;
        }
        return apply();
    }

    // No record is applied any more: the saved original back, but only over what the layer
    // wrote; a newer file of another program stays.
    PResult<void> put_back() {
        if (!resolver_is_ours()) return lk::Ok{};
        const fs::path dir = state_folder();
        if (auto bytes = read_file(dir / saved_content)) return write_resolver(paths_.resolv_conf, *bytes);
        if (auto target = read_file(dir / saved_link)) return link_resolver(paths_.resolv_conf, *target);
        if (fs::exists(dir / saved_absent)) return remove_file(paths_.resolv_conf);
        return lk::Ok{};
    }

    // Once the original is back (or another program's file stands): what the layer wrote is
    // forgotten first, so that a crash here leaves a file nobody takes for ours.
    PResult<void> forget_saved() {
        FirstFailure failure;
        failure.add(remove_file(state_folder() / applied_name));
        if (!failure.result) return failure.result;
        for (const char* n : {saved_content, saved_link, saved_absent})
            failure.add(remove_file(state_folder() / n));
        return failure.result;
    }

    LinuxDnsPaths paths_;
    std::function<void(std::string_view)> step_;
    std::function<void(const PlatformError&)> unsaved_;
    // The service's calls and the watch's thread.
    std::mutex mutex_;
    mutable std::mutex held_mutex_;
    mutable lk::UniqueFd held_;
    // Records whose clear was asked but whose file could not be removed.
    std::set<std::string> abandoned_;
    // Last: it stops (and its thread ends) before the members it uses go.
    ResolverWatch watch_;
};

}  // namespace

std::unique_ptr<DnsSettings> make_linux_dns_settings(LinuxDnsPaths paths,
                                                     std::function<void(std::string_view step)> step,
                                                     std::function<void(const PlatformError&)> unsaved) {
    return std::make_unique<LinuxDnsSettings>(std::move(paths), std::move(step), std::move(unsaved));
}

}  // namespace platform::dns
