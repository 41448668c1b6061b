#pragma once
// What a call's handler is handed: the shared state, the client that called,
// whether it acts with elevated rights, and the maintained installation. A job on the pool captures the shared
// pointers it needs, never the context itself.

#include <cstdint>
#include <memory>
#include <optional>

#include "state.hpp"
#include "vd/ipc/server.hpp"
#include "vd/platform/installation.hpp"

namespace vd::service {

struct Context {
    std::shared_ptr<ServiceState> state;
    ipc::ClientInfo client;
    std::shared_ptr<const platform::Installation> installation;
    // Root, or a peer the authority allowed this one call.
    bool elevated = false;

    // The user whose own items alone a call may touch (a quarantine restore
    // puts back only what was the peer's); none for root.
    std::optional<std::uint32_t> owner_limit() const {
        if (client.elevated) return std::nullopt;
        return client.uid;
    }
};

}  // namespace vd::service
