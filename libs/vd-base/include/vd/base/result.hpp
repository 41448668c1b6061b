#pragma once
// Errors as values: every operation that can fail for reasons outside the
// program returns a Result; defects are assertions, never Results.

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vd {

// The system's error: a short snake_case code that programs compare and a
// Spanish message for the user.
struct Error {
    std::string code;
    std::string message;

    friend bool operator==(const Error&, const Error&) = default;
};

inline Error make_error(std::string code, std::string message) {
    return Error{std::move(code), std::move(message)};
}

template <class E>
struct Unexpected {
    E error;
};

template <class E>
Unexpected<std::decay_t<E>> fail(E&& error) {
    return {std::forward<E>(error)};
}

inline Unexpected<Error> fail(std::string code, std::string message) {
    return {Error{std::move(code), std::move(message)}};
}

template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    template <class U = T>
        requires std::is_constructible_v<T, U&&> &&
                 (!std::is_same_v<std::remove_cvref_t<U>, Result>)
    Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}

    template <class G>
        requires std::is_constructible_v<E, G&&>
    Result(Unexpected<G> u) : state_(std::in_place_index<1>, std::move(u.error)) {}

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { assert(has_value()); return std::get<0>(state_); }
    const T& value() const& { assert(has_value()); return std::get<0>(state_); }
    T&& value() && { assert(has_value()); return std::get<0>(std::move(state_)); }

    E& error() & { assert(!has_value()); return std::get<1>(state_); }
    const E& error() const& { assert(!has_value()); return std::get<1>(state_); }
    E&& error() && { assert(!has_value()); return std::get<1>(std::move(state_)); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    template <class U>
    T value_or(U&& fallback) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class G>
        requires std::is_constructible_v<E, G&&>
    Result(Unexpected<G> u) : error_(std::move(u.error)), failed_(true) {}

    bool has_value() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return has_value(); }
    void value() const { assert(has_value()); }

    E& error() & { assert(failed_); return error_; }
    const E& error() const& { assert(failed_); return error_; }
    E&& error() && { assert(failed_); return std::move(error_); }

private:
    E error_{};
    bool failed_ = false;
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace vd

// Propagates the error of a Result, or yields its value: the `?` of Rust.
// Uses a statement expression (GCC and Clang).
#define VD_TRY(expr)                                                   \
    ({                                                                 \
        auto&& vd_try_result_ = (expr);                                \
        if (!vd_try_result_.has_value())                               \
            return ::vd::fail(std::move(vd_try_result_).error());      \
        std::move(vd_try_result_).value();                             \
    })

// For Result<void>: propagates the error, yields nothing.
#define VD_TRYV(expr)                                                  \
    do {                                                               \
        auto&& vd_try_result_ = (expr);                                \
        if (!vd_try_result_.has_value())                               \
            return ::vd::fail(std::move(vd_try_result_).error());      \
    } while (0)
