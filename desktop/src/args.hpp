#pragma once
// Reading the named arguments of one invocation, with the interface's texts:
// "invalid args `NAME` for command `COMMAND`: INNER".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vd/base/result.hpp"
#include "vd/json/value.hpp"

namespace vd::desktop {

std::string arg_error(std::string_view command, std::string_view name, std::string_view inner);

// The value of `name` in `args` read as T (std::string, bool, std::uint32_t,
// std::uint64_t, std::vector<std::string>); null is no valid value.
template <class T>
vd::Result<T, std::string> read_arg(const json::Value& args, std::string_view command, std::string_view name);

extern template vd::Result<std::string, std::string> read_arg(const json::Value&, std::string_view, std::string_view);
extern template vd::Result<bool, std::string> read_arg(const json::Value&, std::string_view, std::string_view);
extern template vd::Result<std::uint32_t, std::string> read_arg(const json::Value&, std::string_view, std::string_view);
extern template vd::Result<std::uint64_t, std::string> read_arg(const json::Value&, std::string_view, std::string_view);
extern template vd::Result<std::vector<std::string>, std::string> read_arg(const json::Value&, std::string_view,
                                                                            std::string_view);

}  // namespace vd::desktop
