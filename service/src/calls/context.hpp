#pragma once
// What a call's handler is handed: the shared state, the client that called,
// and the maintained installation. A job on the pool captures the shared
// pointers it needs, never the context itself.

#include <memory>

#include "state.hpp"
#include "vd/ipc/server.hpp"
#include "vd/platform/installation.hpp"

namespace vd::service {

struct Context {
    std::shared_ptr<ServiceState> state;
    ipc::ClientInfo client;
    std::shared_ptr<const platform::Installation> installation;
};

}  // namespace vd::service
