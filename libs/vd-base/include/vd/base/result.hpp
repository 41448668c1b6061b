#pragma once
// Errors as values: every operation that can fail for reasons outside the
// program returns a Result; defects are assertions, never Results.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace vd {

// Every error code of the system, each with its one wire name: the `code` of
// the reply `error`, compared by programs (the desktop treats needs_admin and
// service_not_elevated apart). A code that reaches the pipe keeps its name
// for ever; a feature adds its codes here, never a string of its own.
//   X(enumerator, "wire name")
#define VD_ERROR_CODES(X)                                                          \
    /* Requests and the service */                                                 \
    X(bad_request, "bad_request")                   /* the call cannot be read */  \
    X(internal, "internal")                         /* a job failed; a defect */   \
    X(needs_admin, "needs_admin")                   /* the client is not elevated */ \
    X(service_not_elevated, "service_not_elevated") /* the service is not */       \
    X(not_found, "not_found")                                                      \
    X(access_denied, "access_denied")                                              \
    X(unsupported, "unsupported")                                                  \
    X(cancelled, "cancelled")                                                      \
    X(timeout, "timeout")                                                          \
    X(busy, "busy")                                                                \
    X(no_scan, "no_scan")                           /* results before a scan */    \
    /* Files: io for the service's own files (data folder, histories, settings), \
       io_error for those of the maintained installation and its devices. */      \
    X(io, "io")                                                                    \
    X(io_error, "io_error")                                                        \
    X(bad_file, "bad_file")                         /* a stored file is damaged */ \
    X(bad_record, "bad_record")                                                    \
    /* Platform */                                                                 \
    X(invalid_path, "invalid_path")                                                \
    X(invalid_argument, "invalid_argument")                                        \
    X(invalid_config, "invalid_config")                                            \
    X(invalid_format, "invalid_format")                                            \
    X(bad_hive, "bad_hive")                                                        \
    X(registry_failed, "registry_failed")                                          \
    X(run_failed, "run_failed")                     /* an external program */      \
    X(service_manager, "service_manager")                                          \
    X(runtime, "runtime")                                                          \
    /* Cleaning and optimisation */                                                \
    X(clean_failed, "clean_failed")                                                \
    X(startup_failed, "startup_failed")                                            \
    X(advanced_failed, "advanced_failed")                                          \
    X(protected_process, "protected")                                              \
    X(process_failed, "process_failed")                                            \
    X(history_unavailable, "history_unavailable")                                  \
    /* Security */                                                                 \
    X(security_unavailable, "security_unavailable")                                \
    X(nothing_to_scan, "nothing_to_scan")                                          \
    X(realtime_failed, "realtime_failed")                                          \
    X(pack_invalid, "pack_invalid")                                                \
    X(scan_failed, "scan_failed")                   /* one file could not be read */ \
    X(not_absolute, "not_absolute")                 /* a scan path problem */      \
    X(path_other, "other")                          /* not a folder nor a file */  \
    X(engine_failed, "engine_failed")               /* an external engine */       \
    /* Recovery */                                                                 \
    X(bad_format, "bad_format")                                                    \
    X(bad_destination, "bad_destination")                                          \
    /* Uninstalling */                                                             \
    X(no_uninstaller, "no_uninstaller")                                            \
    X(bad_command, "bad_command")                                                  \
    /* Server connection (the server's own codes travel in its own error) */      \
    X(server_not_configured, "server_not_configured")                              \
    X(bad_server_url, "bad_server_url")                                            \
    X(insecure_server_url, "insecure_server_url")                                  \
    X(offline, "offline")                                                          \
    X(server_error, "server_error")                                                \
    X(env_override, "env_override")                                                \
    X(invalid_token, "invalid_token")                                              \
    X(device_key, "device_key")                                                    \
    X(protect, "protect")

enum class ErrorCode : std::uint8_t {
#define VD_ERROR_CODE_ENUM(name, wire) name,
    VD_ERROR_CODES(VD_ERROR_CODE_ENUM)
#undef VD_ERROR_CODE_ENUM
};

namespace detail {
inline constexpr std::string_view error_wire_names[] = {
#define VD_ERROR_CODE_WIRE(name, wire) wire,
    VD_ERROR_CODES(VD_ERROR_CODE_WIRE)
#undef VD_ERROR_CODE_WIRE
};
}  // namespace detail

inline constexpr std::size_t error_code_count = std::size(detail::error_wire_names);

// The code's name on the pipe and in stored files.
constexpr std::string_view wire_name(ErrorCode code) noexcept {
    return detail::error_wire_names[static_cast<std::size_t>(code)];
}

// The code of a wire name; none for a name the system does not make.
constexpr std::optional<ErrorCode> error_code_from_wire(std::string_view name) noexcept {
    for (std::size_t i = 0; i < error_code_count; ++i)
        if (detail::error_wire_names[i] == name) return static_cast<ErrorCode>(i);
    return std::nullopt;
}

// The system's error: a code that programs compare and the Spanish message
// for the user, made where the failure happens.
struct Error {
    ErrorCode code = ErrorCode::internal;
    std::string message;

    friend bool operator==(const Error&, const Error&) = default;
};

inline Error make_error(ErrorCode code, std::string message) {
    return Error{code, std::move(message)};
}

template <class E>
struct Unexpected {
    E error;
};

template <class E>
Unexpected<std::decay_t<E>> fail(E&& error) {
    return {std::forward<E>(error)};
}

inline Unexpected<Error> fail(ErrorCode code, std::string message) {
    return {Error{code, std::move(message)}};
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
