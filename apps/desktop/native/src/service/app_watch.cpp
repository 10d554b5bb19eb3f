#include "service/app_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace service {

AppWatch::AppWatch(ServiceState& state, NetworkSteps& steps)
    : state_(state),
      steps_(steps),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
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
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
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
                event = lk::UniqueFd(::fcntl(watched->leave_event(), F_DUPFD_CLOEXEC, 0));
            }
        }
        pollfd p[2] = {{wake_.get(), POLLIN, 0}, {event ? event.get() : -1, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[0].revents) {
            uint64_t n = 0;
            (void)!::read(wake_.get(), &n, sizeof n);
            continue;
        }
        if (!p[1].revents) continue;
        auto guard = state_.lock();
        if (guard.poisoned() || !guard->session || guard->session->app_in_group.get() != watched) continue;
        if (guard->session->app_in_group->left()) steps_.end_app_permit(*guard->session);
    }
}

}  // namespace service
