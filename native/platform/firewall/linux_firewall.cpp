#include <nftables/libnftables.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/firewall.h"

namespace platform::firewall {
namespace {

constexpr const char* chain_name = "output";
// The same filters for what the machine routes: a container's or VM's packets leave as its own do.
constexpr const char* forward_chain = "forward";
constexpr long cgroup2_magic = 0x63677270;
constexpr uint32_t generic_failure = 0x80004005;  // E_FAIL

// One libnftables context; output and errors are buffered so nothing reaches the console.
class Nft {
public:
    Nft() : ctx_(nft_ctx_new(NFT_CTX_DEFAULT)) {
        if (ctx_) {
            nft_ctx_buffer_output(ctx_);
            nft_ctx_buffer_error(ctx_);
        }
    }
    ~Nft() {
        if (ctx_) nft_ctx_free(ctx_);
    }
    Nft(const Nft&) = delete;
    Nft& operator=(const Nft&) = delete;
    bool ok() const { return ctx_ != nullptr; }

    // Runs one buffer as one transaction; 0 or the failure's code.
    uint32_t run(const std::string& commands, bool json = false) {
        nft_ctx_output_set_flags(ctx_, json ? (NFT_CTX_OUTPUT_JSON | NFT_CTX_OUTPUT_HANDLE) : 0u);
        if (nft_run_cmd_from_buffer(ctx_, commands.c_str()) == 0) return 0;
        return code_of(nft_ctx_get_error_buffer(ctx_));
    }
    std::string output() const {
        const char* out = nft_ctx_get_output_buffer(ctx_);
        return out ? out : "";
    }

private:
    // libnftables reports the kernel's errno only as its text.
    static uint32_t code_of(const char* text) {
        const std::string t = text ? text : "";
        if (t.find("Operation not permitted") != std::string::npos) return fwp::access_denied;
        if (t.find("No such file or directory") != std::string::npos) return fwp::not_found;
        if (t.find("File exists") != std::string::npos) return fwp::already_exists;
        if (t.find("Device or resource busy") != std::string::npos) return fwp::in_use;
        return generic_failure;
    }
    nft_ctx* ctx_;
};

struct Rule {
    uint64_t handle = 0;
    std::string comment;
    int weight = 256;  // rules that are not filters (the loopback exemption) stay first
};

// The table as it stands, or as it will stand after the pending part of a transaction.
struct Model {
    bool table = false;
    std::string table_comment;
    bool chain = false;
    std::string chain_comment;
    std::vector<Rule> rules;
    bool forward = false;
    std::vector<Rule> forwarded;  // the forward chain's
};

// "{KEY} w=NN name" for a filter, "{KEY} name" for the table and the chain.
std::string key_of(const std::string& comment) {
    return comment.size() >= 38 && comment[0] == '{' && comment[37] == '}' ? comment.substr(0, 38)
                                                                           : std::string();
}
int weight_of(const std::string& comment) {
    const auto at = comment.find(" w=");
    if (key_of(comment).empty() || at != 38) return 256;
    return std::atoi(comment.c_str() + at + 3);
}
std::string name_of(const std::string& comment) {
    const auto sp = comment.find(' ', key_of(comment).empty() ? 0 : 39);
    return sp == std::string::npos ? std::string() : comment.substr(sp + 1);
}

bool safe_text(const std::string& s) {
    return std::none_of(s.begin(), s.end(),
                        [](char c) { return c == '"' || c == '\\' || c == '\n' || c < 0x20; });
}

class LinuxEngine final : public Engine {
public:
    explicit LinuxEngine(LinuxFirewallOptions o) : o_(std::move(o)), where_("inet " + o_.table) {}

    PResult<void> transaction_begin() override {
        if (txn_) return fail(fwp::txn_in_progress);
        auto m = list();
        if (!m) return fail(m.error().code);
        txn_ = Txn{*m, {}, {}};
        return lk::Ok{};
    }

    PResult<void> transaction_commit() override {
        if (!txn_) return fail(fwp::no_txn_in_progress);
        Txn t = std::move(*txn_);
        txn_.reset();
        std::string batch = t.commands;
        // Filters go last, in weight order, each before the first standing rule of lower weight.
        std::stable_sort(t.filters.begin(), t.filters.end(),
                         [](const Filter& a, const Filter& b) { return a.weight > b.weight; });
        for (const auto& f : t.filters) batch += rule_commands(f, t.model);
        if (batch.empty()) return lk::Ok{};
        if (auto c = nft_.run(batch)) return fail(c);
        return lk::Ok{};
    }

    PResult<void> transaction_abort() override {
        if (!txn_) return fail(fwp::no_txn_in_progress);
        txn_.reset();  // nothing was sent
        return lk::Ok{};
    }

    PResult<void> add_provider(const Provider& p) override {
        if (!safe_text(p.name)) return fail(fwp::invalid_parameter);
        return change([&](Model& m, std::string& cmd) -> uint32_t {
            if (m.table) return fwp::already_exists;
            m.table = true;
            m.table_comment = guid_text(p.key) + " " + p.name;
            cmd = "add table " + where_ + " { comment \"" + m.table_comment + "\"; }\n";
            return 0;
        });
    }

    PResult<void> add_sublayer(const Sublayer& s) override {
        if (!safe_text(s.name)) return fail(fwp::invalid_parameter);
        return change([&](Model& m, std::string& cmd) -> uint32_t {
            if (!m.table || key_of(m.table_comment) != guid_text(s.provider_key))
                return fwp::provider_not_found;
            if (m.chain) return fwp::already_exists;
            m.chain = true;
            m.forward = true;
            m.chain_comment = guid_text(s.key) + " " + s.name;
            m.rules = {Rule{0, "loopback", 256}, Rule{0, "neighbour discovery", 256}};
            m.forwarded = m.rules;
            // Loopback never leaves the machine: a local resolver or service is always reachable.
            // A link's own neighbour discovery (hop limit 255, never routed) is IPv6's ARP, which
            // passes as ARP does: the uplink keeps its neighbours and addresses for after the
            // tunnel. Only links with a link layer: the tunnel has none and gets no IPv6 at all.
            cmd.clear();
            for (const char* chain : {chain_name, forward_chain}) {
                const std::string rule = "add rule " + where_ + " " + chain;
                cmd += "add chain " + where_ + " " + chain + " { comment \"" + m.chain_comment +
                       "\"; type filter hook " + chain + " priority filter; policy accept; }\n" + rule +
                       " oifname \"lo\" accept comment \"loopback\"\n" + rule +
                       " meta oiftype ether ip6 hoplimit 255 icmpv6 type { nd-router-solicit, "
                       "nd-neighbor-solicit, nd-neighbor-advert } accept comment \"neighbour discovery\"\n";
            }
            return 0;
        });
    }

    PResult<void> add_filter(const Filter& f) override {
        if (!safe_text(f.name) ||
            (f.conditions.app_id && !appgroup::valid_group_name(*f.conditions.app_id)) ||
            (f.layer == Layer::connect_v6 && f.conditions.remote_address)) {
            return fail(fwp::invalid_parameter);
        }
        if (f.conditions.app_id) {
            // nftables resolves the cgroup when the rule is loaded: check it now, so a missing
            // cgroup fails this call and not the whole transaction's commit.
            struct stat st {};
            if (::stat((o_.cgroup_root + "/" + *f.conditions.app_id).c_str(), &st) != 0)
                return fail(fwp::invalid_parameter);
        }
        if (txn_) {
            Model& m = txn_->model;
            if (!m.chain || key_of(m.chain_comment) != guid_text(f.sublayer_key))
                return fail(fwp::sublayer_not_found);
            if (find(m.rules, f.key) || find(m.forwarded, f.key) || std::any_of(txn_->filters.begin(), txn_->filters.end(),
                                              [&](const Filter& p) { return p.key == f.key; })) {
                return fail(fwp::already_exists);
            }
            txn_->filters.push_back(f);
            return lk::Ok{};
        }
        auto m = list();
        if (!m) return fail(m.error().code);
        if (!m->chain || key_of(m->chain_comment) != guid_text(f.sublayer_key))
            return fail(fwp::sublayer_not_found);
        if (find(m->rules, f.key) || find(m->forwarded, f.key)) return fail(fwp::already_exists);
        if (auto c = nft_.run(rule_commands(f, *m))) return fail(c);
        return lk::Ok{};
    }

    PResult<void> delete_filter(const Guid& key) override {
        if (txn_) {
            auto& pend = txn_->filters;
            auto it = std::find_if(pend.begin(), pend.end(), [&](const Filter& p) { return p.key == key; });
            if (it != pend.end()) {
                pend.erase(it);
                return lk::Ok{};
            }
        }
        return change([&](Model& m, std::string& cmd) -> uint32_t {
            if (!find(m.rules, key) && !find(m.forwarded, key)) return fwp::filter_not_found;
            for (auto [chain, rules] : {std::pair{chain_name, &m.rules}, std::pair{forward_chain, &m.forwarded}}) {
                const Rule* r = find(*rules, key);
                if (!r) continue;
                cmd += "delete rule " + where_ + " " + chain + " handle " + std::to_string(r->handle) + "\n";
                rules->erase(rules->begin() + (r - rules->data()));
            }
            return 0;
        });
    }

    PResult<void> delete_sublayer(const Guid& key) override {
        return change([&](Model& m, std::string& cmd) -> uint32_t {
            if (!m.chain || key_of(m.chain_comment) != guid_text(key)) return fwp::sublayer_not_found;
            const auto keyed = [](const Rule& r) { return !key_of(r.comment).empty(); };
            if (std::any_of(m.rules.begin(), m.rules.end(), keyed) ||
                std::any_of(m.forwarded.begin(), m.forwarded.end(), keyed) ||
                (txn_ && !txn_->filters.empty())) {
                return fwp::in_use;
            }
            m.chain = false;
            m.rules.clear();
            cmd = "delete chain " + where_ + " " + chain_name + "\n";
            if (m.forward) cmd += "delete chain " + where_ + " " + forward_chain + "\n";
            m.forward = false;
            m.forwarded.clear();
            return 0;
        });
    }

    PResult<void> delete_provider(const Guid& key) override {
        return change([&](Model& m, std::string& cmd) -> uint32_t {
            if (!m.table || key_of(m.table_comment) != guid_text(key)) return fwp::provider_not_found;
            if (m.chain || m.forward) return fwp::in_use;
            m.table = false;
            cmd = "delete table " + where_ + "\n";
            return 0;
        });
    }

    PResult<Provider> get_provider(const Guid& key) override {
        auto m = view();
        if (!m) return fail(m.error().code);
        if (!m->table || key_of(m->table_comment) != guid_text(key)) return fail(fwp::provider_not_found);
        return Provider{key, name_of(m->table_comment)};
    }

    PResult<Filter> get_filter(const Guid& key) override {
        auto m = view();
        if (!m) return fail(m.error().code);
        const Rule* r = find(m->rules, key);
        if (!r) r = find(m->forwarded, key);
        if (!r) return fail(fwp::filter_not_found);
        Filter f;
        f.key = key;
        f.name = name_of(r->comment);
        f.weight = static_cast<uint8_t>(r->weight);
        return f;
    }

    PResult<std::vector<SetEntry>> read_set() override {
        std::vector<SetEntry> set;
        const uint32_t c = nft_.run("list table " + where_, true);
        if (c == fwp::not_found) return set;
        if (c) return fail(c);
        nlohmann::json j = nlohmann::json::parse(nft_.output(), nullptr, false);
        if (j.is_discarded() || !j.contains("nftables")) return fail(generic_failure);
        for (auto& item : j["nftables"]) {
            for (const char* kind : {"table", "chain", "rule"}) {
                if (!item.contains(kind)) continue;
                auto& o = item[kind];
                o.erase("handle");
                std::string name = std::string(kind) + " " + o.value("name", "");
                if (o.contains("expr")) {
                    for (auto& e : o["expr"])
                        if (e.contains("counter")) e["counter"] = nlohmann::json::object();
                    const std::string comment = o.value("comment", "");
                    name = "rule \"" + (key_of(comment).empty() ? comment : name_of(comment)) + "\" in " +
                           o.value("chain", "");
                }
                if (std::string(kind) == "table") name = "table " + where_;
                set.push_back({name, o.dump()});
            }
        }
        return set;
    }

    bool ok() const { return nft_.ok(); }

    // The table as the kernel holds it.
    PResult<Model> list() {
        Model m;
        const uint32_t c = nft_.run("list table " + where_, true);
        if (c == fwp::not_found) return m;
        if (c) return fail(c);
        nlohmann::json j = nlohmann::json::parse(nft_.output(), nullptr, false);
        if (j.is_discarded() || !j.contains("nftables")) return fail(generic_failure);
        m.table = true;
        for (const auto& item : j["nftables"]) {
            if (item.contains("chain")) {
                const std::string name = item["chain"].value("name", "");
                if (name == chain_name) m.chain = true;
                if (name == forward_chain) m.forward = true;
            }
            if (item.contains("rule")) {
                const auto& r = item["rule"];
                const std::string chain = r.value("chain", "");
                if (chain != chain_name && chain != forward_chain) continue;
                Rule rule{r.value("handle", uint64_t{0}), r.value("comment", std::string()), 256};
                rule.weight = weight_of(rule.comment);
                (chain == chain_name ? m.rules : m.forwarded).push_back(rule);
            }
        }
        // The JSON listing leaves table and chain comments out; the text listing has them.
        if (nft_.run("list table " + where_) == 0) {
            std::istringstream in(nft_.output());
            bool in_chain = false;
            for (std::string line; std::getline(in, line);) {
                if (line.find("chain " + std::string(chain_name) + " {") != std::string::npos)
                    in_chain = true;
                const auto at = line.find("comment \"");
                if (at == std::string::npos || line.find("\" #") != std::string::npos) continue;
                const auto start = line.find_first_not_of(" \t");
                if (start != at) continue;  // a rule's comment, not the table's or the chain's
                const auto end = line.rfind('"');
                const std::string text = line.substr(at + 9, end - at - 9);
                (in_chain ? m.chain_comment : m.table_comment) = text;
            }
        }
        return m;
    }

private:
    struct Txn {
        Model model;
        std::string commands;
        std::vector<Filter> filters;
    };

    PResult<Model> view() {
        if (txn_) return txn_->model;
        return list();
    }

    static const Rule* find(const std::vector<Rule>& rules, const Guid& key) {
        const std::string k = guid_text(key);
        for (const auto& r : rules) {
            if (key_of(r.comment) == k) return &r;
        }
        return nullptr;
    }

    // Applies a change to the model; outside a transaction it is sent at once as its own batch.
    template <class Fn>
    PResult<void> change(Fn&& fn) {
        if (txn_) {
            std::string cmd;
            if (uint32_t c = fn(txn_->model, cmd)) return fail(c);
            txn_->commands += cmd;
            return lk::Ok{};
        }
        auto m = list();
        if (!m) return fail(m.error().code);
        std::string cmd;
        if (uint32_t c = fn(*m, cmd)) return fail(c);
        if (uint32_t c = nft_.run(cmd)) return fail(c);
        return lk::Ok{};
    }

    // The filter's rule in each chain it belongs to, each before the chain's first rule of lower weight.
    std::string rule_commands(const Filter& f, const Model& m) const {
        std::string out;
        if (!f.conditions.arrival_interface) out += rule_command(f, chain_name, m.rules);
        // A program's sockets are local; the socket expression is not valid on the forward hook.
        if (!f.conditions.app_id && m.forward) out += rule_command(f, forward_chain, m.forwarded);
        return out;
    }

    std::string rule_command(const Filter& f, const char* chain, const std::vector<Rule>& rules) const {
        std::string where = "add rule " + where_ + " " + chain;
        for (const auto& r : rules) {
            if (r.handle != 0 && r.weight < f.weight) {
                where = "insert rule " + where_ + " " + chain + " position " + std::to_string(r.handle);
                break;
            }
        }
        const auto& c = f.conditions;
        std::string s = where + (f.layer == Layer::connect_v4 ? " meta nfproto ipv4" : " meta nfproto ipv6");
        if (c.remote_address) s += " ip daddr " + ipv4_text(*c.remote_address);
        if (c.protocol) {
            s += " meta l4proto " + std::to_string(*c.protocol);
        } else if (c.remote_port || c.local_port) {
            s += " meta l4proto { tcp, udp }";  // a port means a transport header
        }
        if (c.local_port) s += " th sport " + std::to_string(*c.local_port);
        if (c.remote_port) s += " th dport " + std::to_string(*c.remote_port);
        if (c.arrival_interface) s += " iif " + std::to_string(ifindex_from_luid(*c.arrival_interface));
        if (c.local_interface) s += " oif " + std::to_string(ifindex_from_luid(*c.local_interface));
        if (c.socket_mark) s += " meta mark " + std::to_string(*c.socket_mark);
        if (c.app_id) {
            // nftables looks the group up below /sys/fs/cgroup, where the hybrid layout has the
            // hierarchy one folder down; the level counts from the hierarchy's own root.
            const auto level = std::count(c.app_id->begin(), c.app_id->end(), '/') + 1;
            s += " socket cgroupv2 level " + std::to_string(level) + " \"" + nft_cgroup_folder() + *c.app_id + "\"";
        }
        // Every packet, whatever conntrack knows of its flow: a flow open before the filters were
        // added is held to them, as re-authorised connections are. A drop in any base chain of
        // the hook is final, so another table's accept of established flows cannot undo it.
        s += " counter";
        s += f.action == Action::permit ? " accept" : " reject with icmpx type admin-prohibited";
        s += " comment \"" + guid_text(f.key) + " w=" + std::to_string(f.weight) + " " + f.name + "\"\n";
        return s;
    }

    // The hierarchy's folder below /sys/fs/cgroup ("unified/"), as nftables names paths.
    std::string nft_cgroup_folder() const {
        const std::string mounts(appgroup::default_cgroup_root);
        if (o_.cgroup_root.size() > mounts.size() && o_.cgroup_root.compare(0, mounts.size(), mounts) == 0 &&
            o_.cgroup_root[mounts.size()] == '/')
            return o_.cgroup_root.substr(mounts.size() + 1) + "/";
        return {};
    }

    LinuxFirewallOptions o_;
    std::string where_;
    Nft nft_;
    std::optional<Txn> txn_;
};

class LinuxFilterPlatform final : public FilterPlatform {
public:
    explicit LinuxFilterPlatform(LinuxFirewallOptions o) : o_(std::move(o)) {}

    PResult<std::unique_ptr<Engine>> open_engine() override {
        auto e = std::make_unique<LinuxEngine>(o_);
        if (!e->ok()) return fail(hresult_from_win32(win32::not_enough_memory));
        // Reading the table proves access to the kernel's filtering (root, own namespace).
        if (auto m = e->list(); !m) return fail(m.error().code);
        return std::unique_ptr<Engine>(std::move(e));
    }

    PResult<std::string> app_id_from_file_name(const std::string& path) override {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(fwp::file_not_found);
        struct statfs fs {};
        if (::statfs(o_.cgroup_root.c_str(), &fs) != 0 || fs.f_type != cgroup2_magic) {
            return fail(hresult_from_win32(win32::not_supported));
        }
        if (!appgroup::valid_group_name(o_.app_cgroup)) return fail(fwp::invalid_parameter);
        // The service makes the cgroup when it moves the app in; before that nothing matches.
        struct stat group {};
        if (::stat((o_.cgroup_root + "/" + o_.app_cgroup).c_str(), &group) != 0 || !S_ISDIR(group.st_mode))
            return fail(hresult_from_win32(win32::not_found));
        return o_.app_cgroup;
    }

private:
    LinuxFirewallOptions o_;
};

}  // namespace

std::unique_ptr<FilterPlatform> make_linux_filter_platform(LinuxFirewallOptions options) {
    return std::make_unique<LinuxFilterPlatform>(std::move(options));
}

}  // namespace platform::firewall
