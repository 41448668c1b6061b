// A coroutine awaited with a temporary argument that has a destructor. GCC 12
// at -O2 destroys that temporary twice and the program aborts with
// "free(): invalid pointer"; a compiler that builds this wrongly must not
// build the service, whose coroutines pass such arguments everywhere.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <string>

struct D {
    std::string s;
    ~D() { s.clear(); }
};

asio::awaitable<std::size_t> make(D d) { co_return d.s.size(); }

asio::awaitable<void> run(std::size_t& out) { out = co_await make(D{"x"}); }

int main() {
    asio::io_context io;
    std::size_t out = 0;
    asio::co_spawn(io, run(out), asio::detached);
    io.run();
    return out == 1 ? 0 : 1;
}
