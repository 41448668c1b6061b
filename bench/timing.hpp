#pragma once
// Wall-clock seconds, for the benchmarks that time whole runs themselves.

#include <chrono>
#include <utility>

namespace vd::bench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class F>
double timed(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    std::forward<F>(f)();
    return seconds_since(start);
}

}  // namespace vd::bench
