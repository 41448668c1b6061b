#pragma once
// The one error type of file recovery. Each kind has one reply code and one
// Spanish prefix; recover_error_reply is the single place that turns a
// RecoverError into the system's error.

#include <cstdint>
#include <string>

#include "vd/base/result.hpp"

namespace vd::recover {

enum class RecoverErrorKind : std::uint8_t { io, bad_format, unsupported, bad_destination, not_found, cancelled };

struct RecoverError {
    RecoverErrorKind kind = RecoverErrorKind::io;
    std::string text;  // the payload text; for io the system's text of the error
    int os_code = 0;   // errno, io only

    static RecoverError io(int os_code);
    static RecoverError bad_format(std::string text) { return {RecoverErrorKind::bad_format, std::move(text), 0}; }
    static RecoverError unsupported(std::string text) { return {RecoverErrorKind::unsupported, std::move(text), 0}; }
    static RecoverError bad_destination(std::string text) {
        return {RecoverErrorKind::bad_destination, std::move(text), 0};
    }
    static RecoverError not_found(std::string text) { return {RecoverErrorKind::not_found, std::move(text), 0}; }
    static RecoverError cancelled() { return {RecoverErrorKind::cancelled, {}, 0}; }

    // "permission denied": EACCES or EPERM.
    bool access_denied() const noexcept;

    friend bool operator==(const RecoverError&, const RecoverError&) = default;
};

template <class T>
using RecoverResult = vd::Result<T, RecoverError>;
using RecoverStatus = vd::Result<void, RecoverError>;

// "formato no válido: …", "error de lectura/escritura: …", "cancelado", ….
std::string fmt_recover_error(const RecoverError& error);

// The reply's code and message: `io_error`, `access_denied` (with the long
// explanation around the displayed text), `bad_format`, `unsupported`,
// `bad_destination`, `not_found`, `cancelled`.
vd::Error recover_error_reply(RecoverError error);

}  // namespace vd::recover
