/*
 * Turns an IPC error into Spanish text for display, using the byte count for oversized messages
 * and the stored detail otherwise.
 */
#include "vd/ipc/error.hpp"

#include <fmt/format.h>

namespace vd::ipc {

std::string ipc_error_display(const IpcError& error) {
    switch (error.kind) {
        case IpcError::Kind::MessageTooLarge:
            return fmt::format("mensaje demasiado grande ({} bytes)", error.length);
        case IpcError::Kind::Io:
            return fmt::format("error de entrada/salida: {}", error.detail);
        case IpcError::Kind::Format:
            return fmt::format("error de formato: {}", error.detail);
    }
    // Reached only by a kind outside the cases above.
    return error.detail;
}

}  // namespace vd::ipc
