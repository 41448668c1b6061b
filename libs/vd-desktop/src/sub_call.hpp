#pragma once
// The reader of one command's sub-call from the interface's argument value:
// the tag by name only, the variant by the protocol's buffered rules. Defined
// here, instantiated in the unit that holds the sub-call's descriptions
// (text_<feature>.cpp), so no unit compiles every call at once.

#include <string>
#include <type_traits>
#include <utility>

#include "vd/base/result.hpp"
#include "vd/ipc/calls.hpp"
#include "vd/json/value.hpp"

namespace vd::desktop::detail {

template <class U>
vd::Result<ipc::Call, std::string> read_sub_call(json::Value& v);

}  // namespace vd::desktop::detail

// In the feature units, after the feature's descriptions.
#ifdef VD_DESKTOP_SUB_CALL_DEFINITION
#include "vd/json/describe.hpp"

template <class U>
vd::Result<vd::ipc::Call, std::string> vd::desktop::detail::read_sub_call(json::Value& v) {
    U sub;
    if (auto s = json::union_from_value<json::TagNames::name_only>(v, sub); !s)
        return vd::fail(std::move(s).error().text());
    if constexpr (std::is_same_v<U, ipc::AdvancedAction>)
        return ipc::Call{ipc::Call::AdvancedApply{std::move(sub)}};
    else
        return ipc::Call{std::move(sub)};
}

#define VD_DESKTOP_SUB_CALL(U) \
    template vd::Result<vd::ipc::Call, std::string> vd::desktop::detail::read_sub_call<U>( \
        ::vd::json::Value&);
#endif
