/*
 * Converts recovery records to and from one-line JSON objects tagged by a kind member. Decoding
 * reads the same line twice. read_kind checks that the line is a single object with exactly one
 * known kind, and read_members then reads that kind's fields through json::read_record with the
 * matching shape. Encoding writes kind first and then the variant's fields in a fixed order. A
 * reader or writer failure becomes a recovery_journal_failed error carrying its message.
 */
#include "service/journal/journal_line.h"

#include <array>
#include <type_traits>

#include "ipc/json_reader.h"
#include "ipc/json_record.h"
#include "ipc/json_writer.h"

namespace journal {
namespace {

namespace json = ipc::json;

// What a line that is not an object is said to have missed, as the reader words a tagged union.
constexpr std::string_view record_name = "internally tagged enum RecoveryRecord";
constexpr std::string_view kind_member = "kind";
// The position in this list is the variant index. encode_record indexes it by record.index(), and
// read_members maps 0 to 3 onto TunnelStarted, RouteAdded, DnsSet and WfpInstalled, so both orders
// must match RecoveryRecord.
constexpr std::array<std::string_view, 4> kind_names{"tunnel_started", "route_added", "dns_set",
                                                     "wfp_installed"};

constexpr std::array<std::string_view, 1> tunnel_fields{"interface_luid"};
constexpr std::array<std::string_view, 4> route_fields{"family", "prefix", "next_hop", "interface_luid"};
constexpr std::array<std::string_view, 1> dns_fields{"interface_guid"};
constexpr std::array<std::string_view, 2> wfp_fields{"provider_key", "sublayer_key"};
// Every member is required; the object form alone reaches these shapes.
constexpr json::RecordShape tunnel_shape{"struct TunnelStarted", tunnel_fields, 1, 1};
constexpr json::RecordShape route_shape{"struct RouteAdded", route_fields, 4, 4};
constexpr json::RecordShape dns_shape{"struct DnsSet", dns_fields, 1, 1};
constexpr json::RecordShape wfp_shape{"struct WfpInstalled", wfp_fields, 2, 2};

// First pass: the whole line is checked as one object, and its one `kind` names the record.
json::Parsed<std::size_t> read_kind(std::string_view line) {
    json::Reader r(line);
    // A line that is not an object fails, and the error names record_name.
    if (auto e = r.open_object(record_name); !e) return lk::unexpected(std::move(e).error());
    std::optional<std::size_t> kind;
    for (;;) {
        auto name = r.next_member();
        if (!name) return lk::unexpected(std::move(name).error());
        if (!*name) break;
        const bool is_kind = **name == kind_member;
        // A second kind member fails the line even when it repeats the same name.
        if (is_kind && kind) {
            return lk::unexpected(r.record_error(json::duplicate_field_text(kind_member), '}'));
        }
        if (auto e = r.colon(); !e) return lk::unexpected(std::move(e).error());
        if (!is_kind) {
            // Other members are passed over in this pass; read_members reads them.
            if (auto e = r.skip(); !e) return lk::unexpected(std::move(e).error());
            continue;
        }
        auto text = r.string("variant identifier");
        if (!text) return lk::unexpected(std::move(text).error());
        // field_index gives the name's position in kind_names; an unknown name fails with a text
        // listing every accepted name.
        kind = json::field_index(kind_names, *text);
        if (!kind) return lk::unexpected(r.error_here(json::unknown_variant_text(*text, kind_names)));
    }
    if (auto e = r.close_object(); !e) return lk::unexpected(std::move(e).error());
    // A missing kind is reported only after the object closes, since kind may come after the other
    // members.
    if (!kind) return lk::unexpected(r.error_here(json::missing_field_text(kind_member)));
    // Text after the closing brace fails the line.
    if (auto e = r.finish(); !e) return lk::unexpected(std::move(e).error());
    return *kind;
}

json::Parsed<void> read_u64(json::Reader& r, std::uint64_t& out) {
    // The full unsigned 64-bit range is accepted.
    auto n = r.unsigned_integer(UINT64_MAX, "u64");
    if (!n) return lk::unexpected(std::move(n).error());
    out = *n;
    return lk::Ok{};
}

json::Parsed<void> read_text(json::Reader& r, std::string& out) {
    auto s = r.string();
    if (!s) return lk::unexpected(std::move(s).error());
    out = std::move(s).value();
    return lk::Ok{};
}

// Second pass: the kind's members, in any order; `kind` and other members are skipped.
json::Parsed<RecoveryRecord> read_members(std::string_view line, std::size_t kind) {
    json::Reader r(line);
    switch (kind) {
        case 0: {
            TunnelStarted t;
            // The field index is ignored, since this shape has one field.
            auto seen = json::read_record(r, tunnel_shape, [&t](json::Reader& in, std::size_t) {
                return read_u64(in, t.interface_luid);
            });
            if (!seen) return lk::unexpected(std::move(seen).error());
            return RecoveryRecord{t};
        }
        case 1: {
            RouteAdded route;
            auto seen = json::read_record(
                r, route_shape, [&route](json::Reader& in, std::size_t field) -> json::Parsed<void> {
                    switch (field) {
                        case 0: {
                            // family is bounded to the u16 range, so 65536 fails rather than
                            // wrapping, and the cast below cannot lose bits.
                            auto n = in.unsigned_integer(UINT16_MAX, "u16");
                            if (!n) return lk::unexpected(std::move(n).error());
                            route.family = static_cast<std::uint16_t>(*n);
                            return lk::Ok{};
                        }
                        case 1:
                            return read_text(in, route.prefix);
                        case 2:
                            return read_text(in, route.next_hop);
                        // Field 3 is interface_luid, the last field in route_fields.
                        default:
                            return read_u64(in, route.interface_luid);
                    }
                });
            if (!seen) return lk::unexpected(std::move(seen).error());
            return RecoveryRecord{std::move(route)};
        }
        case 2: {
            DnsSet dns;
            auto seen = json::read_record(r, dns_shape, [&dns](json::Reader& in, std::size_t) {
                return read_text(in, dns.interface_guid);
            });
            if (!seen) return lk::unexpected(std::move(seen).error());
            return RecoveryRecord{std::move(dns)};
        }
        // read_kind only returns 0 to 3, so this case is WfpInstalled.
        default: {
            WfpInstalled wfp;
            auto seen = json::read_record(r, wfp_shape, [&wfp](json::Reader& in, std::size_t field) {
                // Field 0 is provider_key, and field 1 is sublayer_key.
                return read_text(in, field == 0 ? wfp.provider_key : wfp.sublayer_key);
            });
            if (!seen) return lk::unexpected(std::move(seen).error());
            return RecoveryRecord{std::move(wfp)};
        }
    }
}

ipc::ServiceError bad(std::string text) {
    return errors::text(errors::Code::recovery_journal_failed, std::move(text));
}

}  // namespace

ipc::Result<std::string> encode_record(const RecoveryRecord& record) {
    json::Writer w;
    // kind is written first, although the reader accepts it anywhere in the object.
    w.begin_object().key(kind_member).string(kind_names[record.index()]);
    std::visit(
        [&w](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, TunnelStarted>) {
                w.key("interface_luid").unsigned_integer(r.interface_luid);
            } else if constexpr (std::is_same_v<T, RouteAdded>) {
                w.key("family").unsigned_integer(r.family);
                w.key("prefix").string(r.prefix);
                w.key("next_hop").string(r.next_hop);
                w.key("interface_luid").unsigned_integer(r.interface_luid);
            } else if constexpr (std::is_same_v<T, DnsSet>) {
                w.key("interface_guid").string(r.interface_guid);
            } else {
                w.key("provider_key").string(r.provider_key);
                w.key("sublayer_key").string(r.sublayer_key);
            }
        },
        record);
    w.end_object();
    auto text = std::move(w).finish();
    // A writer failure is returned as text and carried under recovery_journal_failed.
    if (!text) return ipc::fail(bad(std::move(text).error()));
    return std::move(text).value();
}

ipc::Result<RecoveryRecord> decode_record(std::string_view line) {
    auto kind = read_kind(line);
    if (!kind) return ipc::fail(bad(kind.error().message()));
    // The second pass runs only after the first has checked the whole line and found its kind.
    auto record = read_members(line, *kind);
    if (!record) return ipc::fail(bad(record.error().message()));
    return std::move(record).value();
}

}  // namespace journal
