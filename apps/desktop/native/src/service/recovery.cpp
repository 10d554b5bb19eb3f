#include <cerrno>

#include "lkwg/adapter_library.h"
#include "service/connect.h"
#include "service/journal/journal.h"

using errors::Code;

namespace service {
namespace {

ipc::Result<> close_leftover(ConnectPlatform& p, const std::string& tun_library) {
    auto found = p.close_leftover_adapter(tun_library, adapter_name);
    if (!found) return ipc::fail(errors::text(Code::wintun_load_failed, std::move(found).error()));
    if (*found == LeftoverAdapter::busy) return ipc::fail(errors::bare(Code::wintun_adapter_busy));
    return ipc::Ok{};
}

}  // namespace

LeftoverCloser adapter_library_closer() {
    return
        [](const std::string& library, std::string_view name) -> lk::Expected<LeftoverAdapter, std::string> {
            auto lib = lkwg::load_adapter_library(library);
            if (!lib) return lk::unexpected(std::move(lib).error());
            errno = 0;
            LkTunAdapter* adapter = (*lib)->open_adapter(std::string(name).c_str());
            // A device another process holds cannot be attached again: the adapter is in use.
            if (!adapter) return errno == EBUSY ? LeftoverAdapter::busy : LeftoverAdapter::none;
            (*lib)->close_adapter(adapter);
            return LeftoverAdapter::closed;
        };
}

ipc::Result<> recover_from_journal(ConnectPlatform& p, const std::string& journal_path,
                                   const std::string& tun_library) {
    auto records = journal::read_journal(journal_path);
    if (!records) {
        // The journal keeps its answer and stays as it is for a person to read; what is
        // recognisably ours goes all the same.
        if (auto engine = firewall::open_wfp_engine(p.firewall)) firewall::delete_wfp_objects(**engine);
        (void)remove_own_leftovers(p);
        (void)close_leftover(p, tun_library);
        return ipc::fail(std::move(records).error());
    }
    {
        auto engine = firewall::open_wfp_engine(p.firewall);
        if (!engine) return ipc::fail(std::move(engine).error());
        firewall::delete_wfp_objects(**engine);
    }

    std::optional<uint64_t> recovery_luid;
    for (const auto& r : *records) {
        if (const auto* started = std::get_if<journal::TunnelStarted>(&r)) {
            recovery_luid = started->interface_luid;
            break;
        }
    }

    std::optional<ipc::ServiceError> first_failure;
    for (auto it = records->rbegin(); it != records->rend(); ++it) {
        ipc::Result<> undone = ipc::Ok{};
        if (std::holds_alternative<journal::WfpInstalled>(*it)) {
            continue;  // every filtering object went above
        } else if (std::holds_alternative<journal::TunnelStarted>(*it)) {
            undone = close_leftover(p, tun_library);
        } else if (std::holds_alternative<journal::RouteAdded>(*it)) {
            auto row = route_row_from_record(*it);
            undone = row ? delete_route(p, *row) : ipc::Result<>(ipc::fail(std::move(row).error()));
        } else {
            undone = recovery_luid ? clear_interface_dns(p, *recovery_luid)
                                   : ipc::Result<>(ipc::fail(errors::bare(Code::recovery_luid_missing)));
        }
        if (!undone && !first_failure) first_failure = std::move(undone).error();
    }
    // A crash before the first record, or between a change and its record, left these unlisted.
    if (auto swept = remove_own_leftovers(p); !swept && !first_failure)
        first_failure = std::move(swept).error();
    if (!recovery_luid) (void)close_leftover(p, tun_library);
    if (first_failure) return ipc::fail(std::move(*first_failure));
    // An empty journal (a crash right after the connect emptied it) goes like an emptied one.
    if (auto removed = journal::remove_journal(journal_path); !removed) return removed;
    if (p.after_step) p.after_step("removed");
    return ipc::Ok{};
}

}  // namespace service
