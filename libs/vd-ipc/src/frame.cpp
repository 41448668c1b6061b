/*
 * Tells errors that mean the peer closed or dropped the connection from other failures.
 */
#include "vd/ipc/frame.hpp"

#include <asio/error.hpp>

namespace vd::ipc::detail {

bool is_end_of_stream(const std::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::broken_pipe ||
           ec == asio::error::connection_reset;
}

}  // namespace vd::ipc::detail
