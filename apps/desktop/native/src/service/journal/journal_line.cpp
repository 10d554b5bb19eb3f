#include "journal_line.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace journal {
namespace {

constexpr int max_depth = 128;
constexpr const char* kind_names[] = {"tunnel_started", "route_added", "dns_set", "wfp_installed"};

void append_string(std::string& out, std::string_view s) {
    out.push_back('"');
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

struct Writer {
    std::string out;
    explicit Writer(const char* kind) {
        out.reserve(128);
        out += "{\"kind\":";
        append_string(out, kind);
    }
    void text(const char* name, std::string_view v) {
        out.push_back(',');
        append_string(out, name);
        out.push_back(':');
        append_string(out, v);
    }
    void number(const char* name, uint64_t v) {
        out.push_back(',');
        append_string(out, name);
        out.push_back(':');
        out += std::to_string(v);
    }
    std::string done() && {
        out.push_back('}');
        return std::move(out);
    }
};

// A member of the line's object as far as decoding needs it.
struct Member {
    enum Type { string, unsigned_number, negative_number, fraction_number, other } type = other;
    std::string name;
    std::string text;
    uint64_t number = 0;
};

// Collects the top-level members of one object; nested values only count towards the depth.
class LineSax {
public:
    std::vector<Member> members;
    std::string error;
    bool top_is_object = false;

    bool null() { return scalar(Member::other); }
    bool boolean(bool) { return scalar(Member::other); }
    bool number_integer(int64_t) { return scalar(Member::negative_number); }
    bool number_unsigned(uint64_t v) {
        if (!scalar(Member::unsigned_number)) return false;
        if (depth_ == 1) members.back().number = v;
        return true;
    }
    bool number_float(double, const std::string&) { return scalar(Member::fraction_number); }
    bool string(std::string& s) {
        if (!scalar(Member::string)) return false;
        if (depth_ == 1) members.back().text = s;
        return true;
    }
    bool binary(nlohmann::json::binary_t&) { return scalar(Member::other); }
    bool start_object(std::size_t) { return open(true); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() { return close(); }
    bool key(std::string& k) {
        if (depth_ == 1) members.push_back(Member{Member::other, k, {}, 0});
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
        error = ex.what();
        // The library's own prefix names its exception type, which says nothing to a reader.
        if (auto p = error.find("] "); error.rfind("[json.exception", 0) == 0 && p != std::string::npos) {
            error.erase(0, p + 2);
        }
        return false;
    }

private:
    bool scalar(Member::Type t) {
        if (depth_ == 0) {
            error = "a record must be a JSON object";
            return false;
        }
        if (depth_ == 1) members.back().type = t;
        return true;
    }
    bool open(bool object) {
        if (depth_ == 0) {
            if (!object) {
                error = "a record must be a JSON object";
                return false;
            }
            top_is_object = true;
        } else if (depth_ == 1) {
            members.back().type = Member::other;
        }
        if (++depth_ > max_depth) {
            error = "JSON nested deeper than 128 levels";
            return false;
        }
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    int depth_ = 0;
};

ipc::ServiceError bad(std::string text) {
    return ipc::service_error_text(journal_error_code, std::move(text));
}

// The one member of that name; missing or repeated is an error naming it.
ipc::Result<const Member*> member(const std::vector<Member>& members, std::string_view name) {
    const Member* found = nullptr;
    for (const auto& m : members) {
        if (m.name != name) continue;
        if (found) return ipc::fail(bad("duplicate member `" + std::string(name) + "`"));
        found = &m;
    }
    if (!found) return ipc::fail(bad("missing member `" + std::string(name) + "`"));
    return found;
}

ipc::Result<std::string> text_member(const std::vector<Member>& members, std::string_view name) {
    auto m = member(members, name);
    if (!m) return ipc::fail(std::move(m).error());
    if ((*m)->type != Member::string) {
        return ipc::fail(bad("member `" + std::string(name) + "`: expected a string"));
    }
    return (*m)->text;
}

ipc::Result<uint64_t> number_member(const std::vector<Member>& members, std::string_view name, uint64_t max) {
    auto m = member(members, name);
    if (!m) return ipc::fail(std::move(m).error());
    if ((*m)->type != Member::unsigned_number || (*m)->number > max) {
        return ipc::fail(
            bad("member `" + std::string(name) + "`: expected an integer from 0 to " + std::to_string(max)));
    }
    return (*m)->number;
}

ipc::Result<RecoveryRecord> build(const std::vector<Member>& ms, std::string_view kind) {
    if (kind == "tunnel_started") {
        auto luid = number_member(ms, "interface_luid", UINT64_MAX);
        if (!luid) return ipc::fail(std::move(luid).error());
        return RecoveryRecord{TunnelStarted{*luid}};
    }
    if (kind == "route_added") {
        auto family = number_member(ms, "family", UINT16_MAX);
        if (!family) return ipc::fail(std::move(family).error());
        auto prefix = text_member(ms, "prefix");
        if (!prefix) return ipc::fail(std::move(prefix).error());
        auto next_hop = text_member(ms, "next_hop");
        if (!next_hop) return ipc::fail(std::move(next_hop).error());
        auto luid = number_member(ms, "interface_luid", UINT64_MAX);
        if (!luid) return ipc::fail(std::move(luid).error());
        return RecoveryRecord{
            RouteAdded{static_cast<uint16_t>(*family), std::move(*prefix), std::move(*next_hop), *luid}};
    }
    if (kind == "dns_set") {
        auto guid = text_member(ms, "interface_guid");
        if (!guid) return ipc::fail(std::move(guid).error());
        return RecoveryRecord{DnsSet{std::move(*guid)}};
    }
    auto provider = text_member(ms, "provider_key");
    if (!provider) return ipc::fail(std::move(provider).error());
    auto sublayer = text_member(ms, "sublayer_key");
    if (!sublayer) return ipc::fail(std::move(sublayer).error());
    return RecoveryRecord{WfpInstalled{std::move(*provider), std::move(*sublayer)}};
}

}  // namespace

std::string encode_record(const RecoveryRecord& record) {
    const char* kind = kind_names[record.index()];
    Writer w(kind);
    if (const auto* t = std::get_if<TunnelStarted>(&record)) {
        w.number("interface_luid", t->interface_luid);
    } else if (const auto* r = std::get_if<RouteAdded>(&record)) {
        w.number("family", r->family);
        w.text("prefix", r->prefix);
        w.text("next_hop", r->next_hop);
        w.number("interface_luid", r->interface_luid);
    } else if (const auto* d = std::get_if<DnsSet>(&record)) {
        w.text("interface_guid", d->interface_guid);
    } else if (const auto* f = std::get_if<WfpInstalled>(&record)) {
        w.text("provider_key", f->provider_key);
        w.text("sublayer_key", f->sublayer_key);
    }
    return std::move(w).done();
}

ipc::Result<RecoveryRecord> decode_record(std::string_view line) {
    LineSax sax;
    const bool parsed =
        nlohmann::json::sax_parse(line.begin(), line.end(), &sax, nlohmann::json::input_format_t::json,
                                  /*strict=*/true);
    if (!parsed || !sax.top_is_object) {
        return ipc::fail(bad(sax.error.empty() ? "a record must be a JSON object" : sax.error));
    }
    auto kind = member(sax.members, "kind");
    if (!kind) return ipc::fail(std::move(kind).error());
    if ((*kind)->type != Member::string) return ipc::fail(bad("member `kind`: expected a string"));
    for (const char* name : kind_names) {
        if ((*kind)->text == name) return build(sax.members, name);
    }
    return ipc::fail(bad("unknown kind `" + (*kind)->text +
                         "`, expected one of `tunnel_started`, `route_added`, `dns_set`, `wfp_installed`"));
}

}  // namespace journal
