#include "service/lifecycle.h"

#include <cerrno>
#include <thread>

#include "service/admin_verbs.h"
#include "service/app_watch.h"
#include "service/event_log.h"
#include "service/follower.h"
#include "service/manifest.h"
#include "service/pipe_server.h"
#include "errors/error_texts.h"

using errors::Code;

namespace service {

namespace sm = platform::servicemgr;

bool StopChannel::send() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++pending_;
    cv_.notify_all();
    return true;
}

void StopChannel::wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return pending_ > 0 || closed_; });
    if (pending_ > 0) --pending_;
}

void StopChannel::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
}

uint32_t control_handler(uint32_t control, std::atomic<bool>& shutdown, StopChannel& stop) {
    switch (control) {
        case sm::control::stop:
        case sm::control::shutdown:
            shutdown.store(true);
            (void)stop.send();
            return platform::win32::success;
        case sm::control::interrogate:
            return platform::win32::success;
        default:
            return platform::win32::call_not_implemented;
    }
}

ipc::Result<> check_data_root(const ServicePaths& paths, platform::files::FileSystem& files) {
    // Whoever may rename our folder away, or a folder above it, may put one of theirs in its place.
    auto changeable = files.changeable_by_others(paths.data_root);
    if (!changeable && changeable.error() == ENOENT) return ipc::Ok{};
    if (!changeable) return ipc::fail(errors::io(Code::installation_unsafe, changeable.error()));
    if (!changeable->empty()) return ipc::fail(errors::installation_unsafe(*changeable));
    return ipc::Ok{};
}

ipc::Result<> check_installation(const ServicePaths& paths, platform::files::FileSystem& files) {
    constexpr Code code = Code::installation_unsafe;
    if (auto root = check_data_root(paths, files); !root) return root;
    const std::string in_service_dir = paths.service_dir == "/" ? std::string() : paths.service_dir;
    const std::string checked[] = {paths.service_dir, paths.tun_library,
                                   in_service_dir + "/" + std::string(manifest_file_name), paths.data_dir};
    for (const auto& path : checked) {
        auto safe = files.only_root_may_write(path);
        if (!safe && safe.error() == ENOENT && path != paths.service_dir) continue;
        if (!safe) return ipc::fail(errors::io(code, safe.error()));
        if (!*safe) return ipc::fail(errors::installation_unsafe(path));
    }
    return ipc::Ok{};
}

ipc::Result<> service_main(ServiceEnvironment& env) {
    auto paths = env.paths();
    if (!paths) return ipc::fail(std::move(paths).error());
    // A second instance would take down the first one's filters, routes and app group, and replay
    // a live journal: it leaves before it changes anything, whichever data folder it was given.
    if (auto claimed = env.host.claim_instance(paths->instance_lock); !claimed) {
        const auto& why = claimed.error();
        if (why.code == platform::win32::service_already_running)
            return ipc::fail(errors::system(Code::service_already_running, why.code));
        if (!why.found.empty()) return ipc::fail(errors::instance_lock_unsafe(why.path, why.found));
        return ipc::fail(errors::instance_lock_failed(why.path, why.os_error, why.code));
    }
    // The data root is the machine's; only our folder in it is made, so that nobody else can
    // make it first.
    if (auto root = env.files.exists(paths->data_root); !root || !*root)
        return ipc::fail(errors::program_data_missing(paths->data_root));
    if (auto root = check_data_root(*paths, env.files); !root) return root;
    if (auto made = env.files.create_directories(paths->data_dir); !made)
        return ipc::fail(errors::io(Code::installation_unsafe, made.error()));
    if (auto safe = check_installation(*paths, env.files); !safe) return safe;
    // From here on what lies under the data folder is reached through the folder itself, held
    // open: a name swapped while we run leads none of our writes elsewhere.
    auto held = env.files.hold_folder(paths->data_dir);
    if (!held) return ipc::fail(errors::io(Code::installation_unsafe, held.error()));
    *paths = data_under(std::move(*paths), held->path);
    // Without its firewall engine every connect would fail: the start does, before Running.
    if (auto removed = env.steps.remove_own_firewall_objects(); !removed) {
        auto why = std::move(removed).error();
        why.message = "the firewall engine (nftables) cannot be opened: " + why.message;
        return ipc::fail(std::move(why));
    }
    // A service that ended without its teardown left the owner's app in the group.
    if (env.app_group) (void)env.app_group->release_all();
    // What the journal could not undo stays for the next start or the cleanup verb.
    if (auto recovered = env.steps.recover_from_journal(paths->journal, paths->tun_library); !recovered)
        event_log::write_failure(event_log::Failure::recovery, recovered.error());
    auto digest = read_bridge_hash(paths->service_dir + "/" + std::string(manifest_file_name));
    if (!digest) return ipc::fail(std::move(digest).error());

    const identity::AcceptedClient accepted{paths->service_dir + "/" + std::string(bridge_file_name),
                                            *digest};
    ServiceState state(
        ServiceStateData{std::nullopt, paths->users_dir, paths->tun_library, paths->journal, std::nullopt});
    auto protector = platform::protect::make_machine_protector(paths->machine_secret);
    identity::KeyStore keys{env.files, *protector};
    // Shared with the control handler, which may still run after this function returns.
    auto shutdown = std::make_shared<std::atomic<bool>>(false);
    auto stop = std::make_shared<StopChannel>();

    if (auto r = env.host.register_control_handler(
            [shutdown, stop](uint32_t control) { return control_handler(control, *shutdown, *stop); });
        !r)
        return ipc::fail(service_framework_error(r.error()));
    // The first instance exists before Running, so a bridge started on that report finds the pipe;
    // a failure here is met again, and handled, by the serve loop.
    auto pipe = env.make_pipe_server();
    (void)pipe->create_instance();
    if (auto r = env.host.report_running(); !r) return ipc::fail(service_framework_error(r.error()));

    NetworkFollower follower(state, env.steps);
    AppWatch app_watch(state, env.steps);
    PipeServerContext ctx{*pipe, env.os,
                          DispatchContext{env.steps, keys, env.app_group,
                                          paths->service_dir + "/" + std::string(app_file_name), [&] {
                                              follower.tunnel_changed();
                                              app_watch.tunnel_changed();
                                          }}};
    std::thread server([&] { serve_loop(ctx, accepted, *shutdown, state); });

    stop->wait();
    shutdown->store(true);
    platform::pipe::wake_pipe_server(env.pipe_name);
    (void)env.steps.remove_own_firewall_objects();
    {
        auto guard = state.lock();
        if (!guard.poisoned()) (void)disconnect_session(env.steps, guard->session, guard->owner);
    }
    server.join();
    (void)env.host.report_stopped();
    return ipc::Ok{};
}

}  // namespace service
