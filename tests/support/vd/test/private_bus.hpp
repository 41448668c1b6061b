#pragma once
// A system bus of the test's own and an authority on it: Debian's
// dbus-daemon with a configuration in a private folder, and a small stand-in
// for polkit's org.freedesktop.PolicyKit1.Authority that answers
// CheckAuthorization the way polkitd would for a machine whose active
// session belongs to one user, records what it was asked, and can be told
// to ask for authentication or never to answer. The machine's own bus and
// polkit are never touched.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct sd_bus;
struct sd_bus_slot;
struct sd_bus_message;

namespace vd::test {

class PrivateBus {
public:
    // Starts dbus-daemon on `folder/bus` and waits until it listens.
    explicit PrivateBus(const std::filesystem::path& folder);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool running() const { return pid_ > 0 && !address_.empty(); }
    // "unix:path=…", for DBUS_SYSTEM_BUS_ADDRESS.
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

class BusAuthority {
public:
    enum class Mode : std::uint8_t {
        by_session,  // the active session's user allowed, anyone else refused; admin actions challenge
        challenge,   // everyone may after authenticating
        silent,      // never answers
    };
    struct Asked {
        std::string action;
        std::uint32_t flags = 0;
        std::optional<std::uint32_t> pid;
        std::optional<std::uint64_t> start_time;
        std::optional<std::int32_t> uid;
        // The pid the passed pidfd refers to, read from its fdinfo.
        std::optional<std::int64_t> pidfd_pid;
    };

    // Owns org.freedesktop.PolicyKit1 on the bus once constructed.
    BusAuthority(const std::string& bus_address, std::uint32_t active_uid, Mode mode = Mode::by_session);
    ~BusAuthority();
    BusAuthority(const BusAuthority&) = delete;
    BusAuthority& operator=(const BusAuthority&) = delete;

    bool ready() const { return bus_ != nullptr; }
    std::vector<Asked> asked() const;
    void set_mode(Mode mode) { mode_ = mode; }
    void set_active_uid(std::uint32_t uid) { active_uid_ = uid; }
    // Actions that need an administrator's password even at the active session.
    void set_admin_actions(std::vector<std::string> actions) {
        std::lock_guard lock(mutex_);
        admin_actions_ = std::move(actions);
    }

    // One CheckAuthorization call, as the bus hands it over.
    int handle_check(sd_bus_message* message);

private:
    void serve();

    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;  // the object's
    std::atomic<bool> stop_{false};
    std::atomic<std::uint32_t> active_uid_;
    std::atomic<Mode> mode_;
    mutable std::mutex mutex_;  // guards asked_ and admin_actions_
    std::vector<Asked> asked_;
    std::vector<std::string> admin_actions_;
    std::thread thread_;
};

}  // namespace vd::test
