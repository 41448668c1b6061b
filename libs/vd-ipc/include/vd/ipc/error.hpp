#pragma once
// The pipe transport error of both programs: an oversized frame, an
// input/output failure of the connection, or a JSON text that cannot be read
// or written.

#include <cstdint>
#include <string>
#include <system_error>

namespace vd::ipc {

struct IpcError {
    enum class Kind { MessageTooLarge, Io, Format };

    Kind kind = Kind::Io;
    std::uint64_t length = 0;  // MessageTooLarge: the refused body length
    std::string detail;        // Io: the input/output text; Format: the JSON error's text

    static IpcError message_too_large(std::uint64_t length) { return {Kind::MessageTooLarge, length, {}}; }
    static IpcError io(std::string text) { return {Kind::Io, 0, std::move(text)}; }
    static IpcError io(const std::error_code& ec) { return io(ec.message()); }
    static IpcError format(std::string text) { return {Kind::Format, 0, std::move(text)}; }

    friend bool operator==(const IpcError&, const IpcError&) = default;
};

// "mensaje demasiado grande (N bytes)", "error de entrada/salida: …", "error de formato: …".
std::string ipc_error_display(const IpcError& error);

// The input/output texts that the frame layer and the client produce themselves.
inline constexpr const char* early_eof_text = "early eof";
inline constexpr const char* write_zero_text = "write zero";
inline constexpr const char* service_closed_text = "el servicio cerró la conexión";

}  // namespace vd::ipc
