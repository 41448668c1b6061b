#pragma once
// The world of the connection's tests against real HTTPS peers on
// 127.0.0.1: a data folder, a throwaway authority, the expected texts.

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "tls_peer.hpp"
#include "vd/server/address.hpp"
#include "vd/server/health.hpp"
#include "vd/server/support.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd::server::test {

inline constexpr std::size_t kBodyLimit = 10 * 1024 * 1024;
inline constexpr const char* kTicket = "0f8fad5b-d9cb-469f-a165-70867728950e";

inline std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string local_refused(const std::string& address) {
    return "No hay ningún servidor de Veldrin escuchando en " + address +
           ". La dirección 127.0.0.1 es este mismo equipo: si el servidor está en otro equipo o en un VPS, configura "
           "su dirección https:// en Configuración → Servidor; si debe estar aquí, arráncalo.";
}
inline std::string tls_text(const std::string& address) {
    return "No se pudo establecer una conexión segura con " + address +
           " (certificado o cifrado no válido). Revisa el certificado del servidor y la fecha del equipo.";
}
inline std::string timeout_text(const std::string& address) {
    return "El servidor " + address +
           " no respondió a tiempo. Puede estar caído, con la red sin conexión o bloqueado por un cortafuegos.";
}
inline std::string http_text(const std::string& address, int status) {
    return "Hay algo escuchando en " + address + " pero no responde como un servidor de Veldrin (HTTP " +
           std::to_string(status) + "). Revisa la dirección y el puerto.";
}

// A handler that sends its status and headers, one byte of body, then holds
// the rest back until released (before the peer ends).
class StalledBody {
public:
    ~StalledBody() { release(); }
    void release() {
        std::lock_guard lock(mutex_);
        if (!released_) released_ = true, wake_.notify_all();
    }
    httplib::Server::Handler handler() {
        return [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/json", [this](std::size_t offset, httplib::DataSink& sink) {
                if (offset == 0) return sink.write("{", 1);
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return released_; });
                sink.done();
                return true;
            });
        };
    }

private:
    std::mutex mutex_;  // guards released_
    std::condition_variable wake_;
    bool released_ = false;
};

// One test's world: a data folder, a throwaway authority the agent trusts
// through its extra-authorities file, and no address from the environment.
struct World {
    vd::test::TempDir dir;
    ScopedEnv no_env{"VELDRIN_SERVER", nullptr};
    Authority ca{"Veldrin pruebas CA"};
    std::filesystem::path ca_file = ca.write_pem(dir.path(), "ca.pem");
    std::filesystem::path data = dir.path() / "data";

    AgentSettings settings() const {
        AgentSettings s;
        s.ca_file = ca_file;
        return s;
    }
    std::shared_ptr<ServerConnection> connect(std::optional<std::string> address,
                                              std::optional<AgentSettings> agent = std::nullopt) const {
        return ServerConnection::load(ConnectionConfig{data, "0.1.0", "EQUIPO-PRUEBA", std::move(address),
                                                       agent.value_or(settings())});
    }
    test::Credential server_cert() const { return ca.issue("IP:127.0.0.1,DNS:localhost"); }
};

}  // namespace vd::server::test
