// veldrin-preview [--port N]: the embedded interface in any browser, on
// 127.0.0.1 only, under the window's content-security policy, with the
// command bridge at POST /invoke into the same command layer as the window.
// The first line printed is a private page (file://, mode 0600) to open in a
// browser: it goes on to /login with a one-time code, which gives the browser
// the session's cookie (HttpOnly, SameSite=Strict) and the page's address with
// the token the bridge requires in X-Veldrin-Token. No secret ever stands on a
// command line, where every user could read it. Only loopback peers of this
// user reach anything.

#include <unistd.h>

#include <httplib.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "headless.hpp"
#include "ports.hpp"
#include "preview_access.hpp"
#include "process.hpp"
#include "vd/async/runtime.hpp"
#include "vd/json/reader.hpp"
#include "vd/json/writer.hpp"
#include "vd/web/assets.hpp"

namespace {

using namespace vd::desktop;

constexpr std::size_t max_body = 1 << 20;
constexpr const char* session_cookie = "vd_session";

// A thread for each connection, up to a bound: a few slow clients hold only
// their own threads, not a small fixed pool that every request waits for.
class ConnectionThreads final : public httplib::TaskQueue {
public:
    static constexpr int limit = 64;
    void enqueue(std::function<void()> fn) override {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return running_ < limit; });
        ++running_;
        std::thread([this, fn = std::move(fn)] {
            fn();
            std::lock_guard done(mutex_);
            --running_;
            room_.notify_all();
        }).detach();
    }
    void shutdown() override {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return running_ == 0; });
    }

private:
    std::mutex mutex_;  // guards running_
    std::condition_variable room_;
    int running_ = 0;
};

struct Session {
    const std::string token = random_hex(24);   // in the page's address, sent back in X-Veldrin-Token
    const std::string cookie = random_hex(32);  // given for the one-time code
    std::mutex mutex;                           // guards code
    std::string code = random_hex(24);          // empty once used

    bool take_code(std::string_view offered) {
        std::lock_guard lock(mutex);
        if (code.empty() || !same_secret(offered, code)) return false;
        code.clear();
        return true;
    }
    bool holds_cookie(const httplib::Request& req) const {
        const std::string header = req.get_header_value("Cookie");
        const std::string want = std::string(session_cookie) + "=";
        for (std::size_t at = 0; at < header.size();) {
            std::size_t end = header.find(';', at);
            if (end == std::string::npos) end = header.size();
            std::string_view part(header.data() + at, end - at);
            while (part.starts_with(' ')) part.remove_prefix(1);
            if (part.starts_with(want) && same_secret(part.substr(want.size()), cookie)) return true;
            at = end + 1;
        }
        return false;
    }
};

void refuse(httplib::Response& res, int status, const char* text) {
    res.status = status;
    res.set_header("Connection", "close");
    res.set_content(std::string("{\"error\":\"") + text + "\"}", "application/json");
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
    server.new_task_queue = [] { return new ConnectionThreads; };
    // A browser on loopback never pauses within a request: a peer that does
    // loses its connection instead of holding a thread.
    server.set_read_timeout(2, 0);
    const std::string folder = own_folder();
    Ports ports = linux_ports([&server](int) { server.stop(); }, folder.empty() ? std::string() : folder + "/veldrin",
                              drives ? std::move(*drives) : vd::platform::DriveMap(), nullptr);
    ports.run_waiting = answering_process_starter(false);
    Dispatcher dispatcher(**runtime, ports);
    Session session;
    int bound = -1;

    // Before anything is read past the headers: the peer, then for the
    // bridge the session, so a stranger's body is never read.
    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        common_headers(res);
        const int our_port = req.local_port > 0 ? req.local_port : bound;
        const std::string our_ip = req.local_addr.empty() ? std::string("127.0.0.1") : req.local_addr;
        // Root is let in too: it could read the token out of our memory anyway.
        const auto peer_uid = is_loopback(req.remote_addr)
                                  ? loopback_peer_uid(req.remote_addr, req.remote_port, our_ip, our_port)
                                  : std::nullopt;
        if (!peer_uid || (*peer_uid != ::geteuid() && *peer_uid != 0)) {
            refuse(res, 403, "solo los programas de este usuario en este equipo pueden usar la vista previa");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.path == "/invoke" &&
            !(same_secret(req.get_header_value("X-Veldrin-Token"), session.token) || session.holds_cookie(req))) {
            refuse(res, 403, "falta el token del puente o no es el de esta sesión");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get("/login", [&](const httplib::Request& req, httplib::Response& res) {
        if (!session.take_code(req.get_param_value("code"))) {
            refuse(res, 403, "este código de acceso ya se usó o no es válido; abre la página que indica veldrin-preview");
            return;
        }
        res.set_header("Set-Cookie", std::string(session_cookie) + "=" + session.cookie +
                                         "; HttpOnly; SameSite=Strict; Path=/");
        res.set_redirect("/?token=" + session.token, 303);
    });
    server.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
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
    server.Post("/invoke", [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
        // Bounded while it is read, chunked or not.
        std::string body;
        bool too_long = false;
        read([&](const char* data, std::size_t size) {
            if (body.size() + size > max_body) {
                too_long = true;
                return false;
            }
            body.append(data, size);
            return true;
        });
        if (too_long) {
            refuse(res, 413, "la petición es demasiado grande");
            return;
        }
        auto call = read_invocation(body);
        if (!call) {
            res.status = 400;
            res.set_content(answer_line(vd::fail(std::move(call).error())), "application/json");
            return;
        }
        res.set_content(answer_line(run_command(dispatcher, call->first, std::move(call->second))), "application/json");
    });
    server.set_payload_max_length(max_body);

    bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound < 0) {
        std::fprintf(stderr, "veldrin-preview: no se pudo escuchar en 127.0.0.1:%d\n", port);
        return 1;
    }
    const std::string login = "http://127.0.0.1:" + std::to_string(bound) + "/login?code=" + session.code;
    auto page = write_private_page("veldrin.html", redirect_page(login));
    if (!page) {
        std::fprintf(stderr, "veldrin-preview: %s\n", page.error().c_str());
        return 1;
    }
    std::printf("file://%s\n", page->c_str());
    std::fflush(stdout);
    server.listen_after_bind();
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(*page).parent_path(), ec);
    (*runtime)->shutdown();
    return 0;
}
