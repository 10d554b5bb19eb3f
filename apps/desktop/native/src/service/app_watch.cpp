/*
 * Runs the watch on its own thread: each pass copies the stored tunnel's app event under the state
 * lock, waits on that copy with the lock released, and on a firing takes the lock again to end the
 * permit. The destructor and tunnel_changed both wake the wait, and stopping_ ends the loop.
 */
#include "service/app_watch.h"

namespace service {

AppWatch::AppWatch(ServiceState& state, NetworkSteps& steps)
    : state_(state),
      steps_(steps),
      wait_(platform::appgroup::make_linux_leave_wait()),
      thread_([this] { run(); }) {}

AppWatch::~AppWatch() {
    stopping_.store(true);
    wake();
    thread_.join();
}

void AppWatch::tunnel_changed() {
    wake();
}

void AppWatch::wake() {
    wait_->wake();
}

void AppWatch::run() {
    while (!stopping_.load()) {
        // The stored tunnel's app, if any. Its event is our own copy: the session may drop the
        // app while we wait.
        const platform::appgroup::MovedApp* watched = nullptr;
        lk::UniqueFd event;
        {
            auto guard = state_.lock();
            if (!guard.poisoned() && guard->session && guard->session->app_in_group) {
                watched = guard->session->app_in_group.get();
                event = wait_->copy_event(*watched);
            }
        }
        const auto fired = wait_->wait(event);
        // An empty result ends the thread; a false one was only a wake, so the loop reads the
        // state again.
        if (!fired) return;
        if (!*fired) continue;
        auto guard = state_.lock();
        // The pointer check skips a session that was dropped or replaced during the wait, so a new
        // tunnel's permit is never ended for the old app.
        if (guard.poisoned() || !guard->session || guard->session->app_in_group.get() != watched) continue;
        if (guard->session->app_in_group->left()) steps_.end_app_permit(*guard->session);
    }
}

}  // namespace service
