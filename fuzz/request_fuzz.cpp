// read_request on arbitrary bytes, and on bodies built around every method so
// that the sub-call readers see arbitrary parameters in both key orders. An
// accepted request must write and read back unchanged, and so must a reply
// that carries its texts.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vd/ipc/codec.hpp"
#include "vd/json/reader.hpp"

namespace {

using namespace vd::ipc;

constexpr const auto& methods = method_names;

void check(bool ok) {
    if (!ok) std::abort();
}

void round_trip(const Request& request) {
    std::string text;
    write_request(request, text);
    auto again = read_request(text);
    check(again.has_value() && *again == request);

    // A reply carrying the request's text both as a record field and inside an error.
    OpRecord record{text,
                    request.id,
                    request.id ? std::optional<std::uint64_t>(request.id - 1) : std::nullopt,
                    std::string(method_name(request.call)),
                    text,
                    "completed",
                    text,
                    {},
                    text};
    for (const Reply& reply :
         {Reply{HistoryReply{OpPage{1, {record}}}}, Reply{Reply::Error{std::string(method_name(request.call)), text}}}) {
        const std::string body = response_text(request.id, reply);
        auto response = read_response(body);
        check(response.has_value() && response->id == request.id && response->reply == reply);
    }
}

void read_one(std::string_view body) {
    auto request = read_request(body);
    if (request)
        round_trip(*request);
    else
        check(!request.error().text().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    read_one(input);
    if (size >= 1) {
        // The first byte picks a method and a form; the rest is the parameters.
        const std::string_view method = methods[data[0] % methods.size()];
        const std::string_view params = input.substr(1);
        std::string body;
        switch ((data[0] / methods.size()) % 3) {
            case 0:
                body = std::string(R"({"id":1,"call":{"method":")") + std::string(method) +
                       R"(","params":)" + std::string(params) + "}}";
                break;
            case 1:
                body = std::string(R"({"id":1,"call":{"params":)") + std::string(params) +
                       R"(,"method":")" + std::string(method) + "\"}}";
                break;
            default:
                body = std::string(R"([1,[")") + std::string(method) + "\"," + std::string(params) +
                       "]]";
                break;
        }
        read_one(body);
    }
    return 0;
}
