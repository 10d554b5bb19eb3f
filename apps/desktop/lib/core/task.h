#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "lk/expected.h"

template <class T>
using Result = lk::Expected<T, AppError>;

inline lk::Unexpected<AppError> failure(AppError e) {
    return lk::unexpected(std::move(e));
}

// The pending result of one asynchronous operation on the app's event loop. Copies share one
// state; it settles once (later settles are ignored) and every continuation runs on a later turn
// of the event loop, never inside the call that settled it, and only while its context lives.
template <class T>
class Task {
public:
    using Fn = std::function<void(const Result<T>&)>;

    Task() : s_(std::make_shared<State>()) {}

    static Task settled(Result<T> r) {
        Task t;
        t.settle(std::move(r));
        return t;
    }

    bool isSettled() const { return s_->result.has_value(); }
    // Two copies of the same pending result.
    bool sameAs(const Task& other) const { return s_ == other.s_; }

    void then(QObject* context, Fn fn) const {
        if (s_->result) {
            post(context, std::move(fn), s_);
        } else {
            s_->waiting.push_back({QPointer<QObject>(context), std::move(fn)});
        }
    }

    void settle(Result<T> r) const {
        if (s_->result) return;
        s_->result.emplace(std::move(r));
        auto waiting = std::move(s_->waiting);
        s_->waiting.clear();
        for (auto& w : waiting) {
            if (w.context) post(w.context, std::move(w.fn), s_);
        }
    }

private:
    struct Waiter {
        QPointer<QObject> context;
        Fn fn;
    };
    struct State {
        std::optional<Result<T>> result;
        std::vector<Waiter> waiting;
    };

    static void post(QObject* context, Fn fn, std::shared_ptr<State> s) {
        if (!context) return;
        QMetaObject::invokeMethod(
            context, [fn = std::move(fn), s = std::move(s)] { fn(*s->result); }, Qt::QueuedConnection);
    }

    std::shared_ptr<State> s_;
};

using VoidTask = Task<void>;

// A task of `f`'s result over `t`'s: f(const Result<T>&) returns Result<U>.
template <class U, class T, class F>
Task<U> mapTask(const Task<T>& t, QObject* context, F f) {
    Task<U> out;
    t.then(context, [out, f = std::move(f)](const Result<T>& r) { out.settle(f(r)); });
    return out;
}

inline Result<void> ok() {
    return lk::Ok{};
}
