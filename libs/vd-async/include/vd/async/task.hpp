#pragma once
// The asynchronous task of the whole system: an Asio coroutine.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

namespace vd::async {

template <class T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;

// The completion token of every operation awaited inside a Task.
inline constexpr asio::use_awaitable_t<> use_task{};

}  // namespace vd::async
