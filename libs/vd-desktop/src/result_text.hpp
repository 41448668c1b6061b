#pragma once
// The result writer's one definition; each feature's unit instantiates it for
// its payloads (text_<feature>.cpp). A result is the record written again
// from its description: every field in order, absent optionals as null, a
// nested reply with "kind" first, never the envelope or "type".

#include <string>

#include "vd/desktop/codec.hpp"
#include "vd/ipc/codec_units.hpp"

template <class T>
std::string vd::desktop::result_text(const T& value) {
    std::string out;
    out.reserve(128);
    json::write(out, value);
    return out;
}

#define VD_DESKTOP_RESULT(T) template std::string vd::desktop::result_text<T>(const T&);
