#pragma once
// Which process a pidfd of this process refers to, from its fdinfo.

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace vd::test {

inline std::optional<std::int64_t> pid_of_pidfd(int fd) {
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Pid:", 0) == 0) return std::stoll(line.substr(4));
    }
    return std::nullopt;
}

}  // namespace vd::test
