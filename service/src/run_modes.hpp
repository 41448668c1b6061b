#pragma once
// The two ways the service runs: in the foreground of a console, or started
// by systemd. Both stop through one shutdown signal.

#include "vd/async/shutdown.hpp"
#include "vd/async/task.hpp"

#include <memory>
#include <string>

namespace vd::service {

// Stop signals are taken by a watcher thread, so they must be blocked in
// every other thread: call before any thread exists.
void block_stop_signals();

// Raises the signal on SIGINT or SIGTERM. Console mode handles only the first
// one, then releases the sending side, and a later one ends the process at
// once; service mode takes every SIGTERM as the stop control.
enum class StopSignals { console, service };
void watch_stop_signals(std::shared_ptr<vd::async::ShutdownSignal> signal, StopSignals mode);

// Console mode on the runtime the caller drives: builds the state and serves
// `pipe_name` until Ctrl-C. A server error is logged and ends the process with 1.
vd::async::Task<void> run_console(std::string pipe_name);

// Service mode, from the entry; returns the exit code.
int run_service();

}  // namespace vd::service
