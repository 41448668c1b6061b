#pragma once
// The one-line diagnostic rendering of a reply, derived from the same record
// descriptions as the JSON: records print as `Name { field: value, ... }`,
// union variants and enumeration values under the CamelCase form of their
// wire names, a struct variant as `Variant { ... }`, a variant that carries a
// record or a nested reply as `Variant(...)`, optionals as None / Some(...).
//
// The reply payloads are rendered in their feature's unit (text_<feature>.cpp)
// through the debug_payload overloads below, so no unit instantiates the
// whole protocol.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vd/ipc/reply.hpp"
#include "vd/json/describe.hpp"

namespace vd::desktop::detail {

// "clean_run" -> "CleanRun".
void append_camel(std::string& out, std::string_view snake);
// A text between double quotes with Debug-style escapes: \\ \" \0 \t \n \r,
// other control, unprintable and combining characters as \u{hex}.
void append_quoted(std::string& out, std::string_view text);
// Shortest digits that read back as the same float; exponent form from 1e16
// and below 1e-4 ("1e16", "2.5e-5"); NaN, inf, -inf, -0.0.
void append_f32(std::string& out, float v);

#define VD_DESKTOP_DEBUG_PAYLOAD(T) void debug_payload(std::string& out, const T& v);
VD_DESKTOP_DEBUG_PAYLOAD(ipc::ServiceStatus)
VD_DESKTOP_DEBUG_PAYLOAD(ipc::CleanScan)
VD_DESKTOP_DEBUG_PAYLOAD(ipc::CleanRunResult)
VD_DESKTOP_DEBUG_PAYLOAD(ipc::SystemSummary)
VD_DESKTOP_DEBUG_PAYLOAD(ipc::OptimizeReport)
VD_DESKTOP_DEBUG_PAYLOAD(ipc::StartupList)
VD_DESKTOP_DEBUG_PAYLOAD(ipc::ProcessList)
VD_DESKTOP_DEBUG_PAYLOAD(ipc::AdvancedState)
VD_DESKTOP_DEBUG_PAYLOAD(ipc::SecurityReply)
VD_DESKTOP_DEBUG_PAYLOAD(ipc::RecoverReply)
VD_DESKTOP_DEBUG_PAYLOAD(ipc::UninstallReply)
VD_DESKTOP_DEBUG_PAYLOAD(ipc::SupportReply)
VD_DESKTOP_DEBUG_PAYLOAD(ipc::ManageState)
VD_DESKTOP_DEBUG_PAYLOAD(ipc::HistoryReply)
VD_DESKTOP_DEBUG_PAYLOAD(ipc::AboutInfo)
VD_DESKTOP_DEBUG_PAYLOAD(ipc::ServerStatus)

template <class T>
inline constexpr bool is_vector_v = false;
template <class T>
inline constexpr bool is_vector_v<std::vector<T>> = true;

template <class T>
void debug(std::string& out, const T& v);

// The display name in a description's expectation text: "struct OpPage" ->
// "OpPage", "struct variant SecurityReply::Exclusions" -> "Exclusions".
constexpr std::string_view display_name(std::string_view described) {
    const auto colons = described.rfind("::");
    if (colons != std::string_view::npos) return described.substr(colons + 2);
    const auto blank = described.rfind(' ');
    return blank == std::string_view::npos ? described : described.substr(blank + 1);
}

template <class T>
void debug_record(std::string& out, const T& v) {
    using D = json::Describe<T>;
    out.append(display_name(D::name));
    out.append(" {");
    bool first = true;
    std::apply(
        [&](const auto&... f) {
            ((out.append(first ? " " : ", "), first = false, out.append(f.key), out.append(": "),
              debug(out, v.*(f.member))),
             ...);
        },
        D::fields);
    out.append(first ? "}" : " }");
}

template <class Alt>
constexpr bool is_struct_variant() {
    if constexpr (json::described_record<Alt>)
        return json::Describe<Alt>::name.starts_with("struct variant ");
    else
        return false;
}

template <class U>
void debug_union(std::string& out, const U& u) {
    const std::string_view name = json::DescribeUnion<U>::names[u.value.index()];
    std::visit(
        [&](const auto& alt) {
            using Alt = std::remove_cvref_t<decltype(alt)>;
            if constexpr (std::is_empty_v<Alt>) {
                append_camel(out, name);
            } else if constexpr (is_struct_variant<Alt>()) {
                debug_record(out, alt);
            } else {
                append_camel(out, name);
                out.push_back('(');
                debug(out, alt);
                out.push_back(')');
            }
        },
        u.value);
}

template <class T>
void debug(std::string& out, const T& v) {
    if constexpr (requires { debug_payload(out, v); }) {
        debug_payload(out, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        out.append(v ? "true" : "false");
    } else if constexpr (std::is_same_v<T, float>) {
        append_f32(out, v);
    } else if constexpr (std::is_integral_v<T>) {
        out.append(std::to_string(v));
    } else if constexpr (std::is_same_v<T, std::string>) {
        append_quoted(out, v);
    } else if constexpr (json::described_enum<T>) {
        append_camel(out, json::DescribeEnum<T>::names[static_cast<std::size_t>(v)]);
    } else if constexpr (json::is_optional_v<T>) {
        if (!v) {
            out.append("None");
        } else {
            out.append("Some(");
            debug(out, *v);
            out.push_back(')');
        }
    } else if constexpr (is_vector_v<T>) {
        out.push_back('[');
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out.append(", ");
            debug(out, v[i]);
        }
        out.push_back(']');
    } else if constexpr (json::described_union<T>) {
        debug_union(out, v);
    } else {
        static_assert(json::described_record<T>, "every rendered type is described");
        debug_record(out, v);
    }
}

}  // namespace vd::desktop::detail

// A payload's renderer, compiled in the unit that holds its descriptions.
#define VD_DESKTOP_DEBUG_PAYLOAD_DEFINE(T, HOW)                                \
    void vd::desktop::detail::debug_payload(std::string& out, const T& v) { \
        HOW(out, v);                                                         \
    }
