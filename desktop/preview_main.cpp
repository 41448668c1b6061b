// veldrin-preview [--port N]: the embedded interface in any browser, on
// 127.0.0.1 only, under the window's content-security policy, with the
// command bridge at POST /invoke into the same command layer as the window.
// Every run makes a token that the bridge requires in X-Veldrin-Token; the
// first line printed is the page's address carrying it.

#include <sys/random.h>

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "headless.hpp"
#include "ports.hpp"
#include "process.hpp"
#include "vd/async/runtime.hpp"
#include "vd/json/reader.hpp"
#include "vd/json/writer.hpp"
#include "vd/web/assets.hpp"

namespace {

using namespace vd::desktop;

std::string random_token() {
    unsigned char bytes[24];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0) std::abort();  // no randomness: no safe token to hand out
        got += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// Compares every byte whatever the first difference, so the time says nothing of the token.
bool same_token(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

void common_headers(httplib::Response& res) {
    res.set_header("Content-Security-Policy", vd::web::content_security_policy(""));
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
}

// {"cmd":NAME,"args":{...}}: the name and the argument text, or why not.
vd::Result<std::pair<std::string, std::string>, std::string> read_invocation(std::string_view body) {
    auto parsed = vd::json::parse(body);
    if (!parsed) return vd::fail(parsed.error().text());
    if (!parsed->is_object()) return vd::fail(std::string("la petición no es un objeto JSON"));
    const vd::json::Value* cmd = nullptr;
    const vd::json::Value* args = nullptr;
    for (const auto& member : parsed->as_object()) {
        if (member.key == "cmd") cmd = &member.value;
        if (member.key == "args") args = &member.value;
    }
    if (!cmd || !cmd->is_string()) return vd::fail(std::string("falta el nombre del comando (cmd)"));
    if (args && !args->is_object()) return vd::fail(std::string("los argumentos (args) deben ser un objeto JSON"));
    std::string text = "{}";
    if (args) {
        text.clear();
        vd::json::write_value(text, *args);
    }
    return std::pair{cmd->as_string(), std::move(text)};
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            char* end = nullptr;
            const long p = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || p < 0 || p > 65535) {
                std::fprintf(stderr, "veldrin-preview: puerto no válido: %s\n", argv[i]);
                return 2;
            }
            port = static_cast<int>(p);
        } else {
            std::fprintf(stderr, "uso: veldrin-preview [--port N]\n");
            return 2;
        }
    }
    auto drives = vd::platform::DriveMap::from_env();
    if (!drives) std::fprintf(stderr, "veldrin-preview: %s\n", drives.error().message.c_str());
    auto runtime = vd::async::Runtime::create();
    if (!runtime) {
        std::fprintf(stderr, "veldrin-preview: %s\n", runtime.error().message.c_str());
        return 1;
    }

    httplib::Server server;
    const std::string folder = own_folder();
    Ports ports = linux_ports([&server](int) { server.stop(); }, folder.empty() ? std::string() : folder + "/veldrin",
                              drives ? std::move(*drives) : vd::platform::DriveMap(), nullptr);
    ports.run_waiting = answering_process_starter(false);
    Dispatcher dispatcher(**runtime, ports);
    const std::string token = random_token();

    server.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
        common_headers(res);
        const std::string path = req.path == "/" ? "/index.html" : req.path;
        const vd::web::Asset* asset = vd::web::find_asset(path);
        auto bytes = asset ? vd::web::decompress(*asset) : std::nullopt;
        if (!bytes) {
            res.status = 404;
            res.set_content("no encontrado", "text/plain; charset=utf-8");
            return;
        }
        res.set_content(std::move(*bytes), std::string(vd::web::content_type(path)));
    });
    server.Post("/invoke", [&](const httplib::Request& req, httplib::Response& res) {
        common_headers(res);
        if (!same_token(req.get_header_value("X-Veldrin-Token"), token)) {
            res.status = 403;
            res.set_content("{\"error\":\"falta el token del puente o no es el de esta sesión\"}", "application/json");
            return;
        }
        auto call = read_invocation(req.body);
        if (!call) {
            res.status = 400;
            res.set_content(answer_line(vd::fail(std::move(call).error())), "application/json");
            return;
        }
        res.set_content(answer_line(run_command(dispatcher, call->first, std::move(call->second))), "application/json");
    });
    // The page is only for this machine's browser.
    server.set_payload_max_length(1 << 20);

    const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound < 0) {
        std::fprintf(stderr, "veldrin-preview: no se pudo escuchar en 127.0.0.1:%d\n", port);
        return 1;
    }
    std::printf("http://127.0.0.1:%d/?token=%s\n", bound, token.c_str());
    std::fflush(stdout);
    server.listen_after_bind();
    (*runtime)->shutdown();
    return 0;
}
