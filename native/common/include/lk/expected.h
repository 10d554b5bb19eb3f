/*
 * Expected<T, E> holds a T at variant index 0 or an E at index 1. An Unexpected argument, usually
 * built by unexpected(), selects the error side; any other argument is the value. The accessors
 * assert the side they read. Without assertions, std::get throws std::bad_variant_access on the
 * wrong side. The void specialisation keeps a flag and a default-built E, so E must be default
 * constructible there.
 */
#pragma once
// A value or an error. clang 14's libstdc++ lacks std::expected, so this is the small subset we use.
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace lk {

template <class E>
struct Unexpected {
    E error;
};
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Expected {
public:
    // A default-constructed Expected holds a value-initialised T, so it counts as success.
    Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class G>
    Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { assert(has_value()); return std::get<0>(v_); }
    const T& value() const& { assert(has_value()); return std::get<0>(v_); }
    T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    // The rvalue overloads move the stored value out, so *std::move(result) takes it without a
    // copy.
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { assert(!has_value()); return std::get<1>(v_); }
    const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
    E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// Expected<void, E>: success carries nothing.
struct Ok {};

template <class E>
class [[nodiscard]] Expected<void, E> {
public:
    // Success is the default, so a function can return Ok{} or {}.
    Expected() = default;
    Expected(Ok) {}
    template <class G>
    Expected(Unexpected<G> u) : err_(std::move(u.error)), failed_(true) {}

    bool has_value() const { return !failed_; }
    explicit operator bool() const { return has_value(); }
    void value() const { assert(has_value()); }

    E& error() & { assert(failed_); return err_; }
    const E& error() const& { assert(failed_); return err_; }
    E&& error() && { assert(failed_); return std::move(err_); }

private:
    E err_{};
    bool failed_ = false;
};

}  // namespace lk
