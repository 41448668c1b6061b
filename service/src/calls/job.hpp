#pragma once
// Running a handler's blocking work on the pool, with its failures flattened
// into the reply: a job that threw or could not run answers "internal" with
// its text, a job's own error answers as the reply `error`.

#include <type_traits>
#include <utility>

#include "vd/async/blocking.hpp"
#include "vd/async/task.hpp"
#include "vd/base/result.hpp"
#include "vd/ipc/reply.hpp"

namespace vd::service {

// The answer to a blocking job that threw or could not run.
ipc::Reply join_failure_reply(const Error& failure);

// The job's value, or the reply for a job that threw or could not run.
template <class F>
async::Task<Result<std::invoke_result_t<F&>, ipc::Reply>> run_job(F job) {
    auto out = co_await async::run_blocking(std::move(job));
    if (!out) co_return fail(join_failure_reply(out.error()));
    co_return std::move(*out);
}

// For jobs that end in Result<T, E>: the payload on success (`done` for
// Result<void, E>), the job's error through `to_reply` otherwise.
template <class F, class ToReply = ipc::Reply (*)(const Error&)>
async::Task<ipc::Reply> answer_job(F job, ToReply to_reply = &ipc::error_reply) {
    auto out = co_await run_job(std::move(job));
    if (!out) co_return std::move(out).error();
    if (!*out) co_return to_reply(out->error());
    if constexpr (std::is_void_v<typename std::remove_cvref_t<decltype(*out)>::value_type>) {
        co_return ipc::Reply{ipc::Reply::Done{}};
    } else {
        co_return ipc::Reply{std::move(**out)};
    }
}

}  // namespace vd::service
