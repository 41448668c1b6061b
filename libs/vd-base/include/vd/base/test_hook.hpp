#pragma once
// A seam for tests: a function the code calls at one moment, so a test can
// act exactly there (swap a file, move a folder, hold a job). The programs
// never set one; unset, a call costs one atomic load.

#include <atomic>
#include <utility>

namespace vd {

template <class... Args>
class TestHook {
public:
    using Fn = void (*)(Args...);
    void set(Fn fn) noexcept { fn_.store(fn); }
    bool is_set() const noexcept { return fn_.load() != nullptr; }
    template <class... A>
    void operator()(A&&... args) const {
        if (const Fn fn = fn_.load()) fn(std::forward<A>(args)...);
    }

private:
    std::atomic<Fn> fn_{nullptr};
};

}  // namespace vd
