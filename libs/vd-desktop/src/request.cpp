// Requests and responses on the desktop side: the same descriptions as the
// service's, so the texts agree by construction.

#include "vd/desktop/codec.hpp"
#include "vd/ipc/codec.hpp"

namespace vd::desktop {

void write_request(const ipc::Request& request, std::string& out) {
    ipc::write_request(request, out);
}

// The envelope and the reply's tag are read from the text; the rest of the
// reply is buffered once and its payload read from there, so a payload's
// error carries the place behind the reply (and the response's closing brace).
vd::Result<ipc::Response, std::string> read_response(std::string_view body) {
    auto response = ipc::read_response(body);
    if (!response) return vd::fail(response.error().text());
    return std::move(*response);
}

}  // namespace vd::desktop
