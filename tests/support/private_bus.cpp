#include "vd/test/private_bus.hpp"

#include "vd/test/pidfd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <cstring>
#include <fstream>

extern char** environ;

namespace vd::test {

PrivateBus::PrivateBus(const std::filesystem::path& folder) {
    const auto socket = folder / "bus";
    const auto config = folder / "bus.conf";
    // The stream is closed at the end of the statement, so the daemon reads a complete file. The
    // open policy is needed because a bus lets nobody own a name unless a rule allows it.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>system</type>\n"
                             "  <listen>unix:path="
                          << socket.string()
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow user=\"*\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "    <allow send_destination=\"*\"/>\n"
                             "    <allow receive_sender=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    int out[2];
    // With O_CLOEXEC neither pipe end reaches the daemon by itself; the copy made on descriptor 3
    // lacks the flag and is the one it prints to.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 3);
    std::string prog = "dbus-daemon", conf = "--config-file=" + config.string(), nofork = "--nofork",
                print = "--print-address=3";
    char* argv[] = {prog.data(), conf.data(), nofork.data(), print.data(), nullptr};
    // posix_spawnp returns an error number instead of setting pid_, so -1 is stored to mark that
    // there is no process to read from or to end.
    if (::posix_spawnp(&pid_, prog.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The address is printed once the daemon listens; end of file means it died.
    std::string line;
    // End of file can be seen only because the parent's own write end has been closed above;
    // otherwise a daemon that died would leave the read waiting forever.
    char c = 0;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // The printed text serves only as the sign of readiness. After a failure address_ keeps its
    // initial value.
    if (!line.empty()) address_ = "unix:path=" + socket.string();
}

PrivateBus::~PrivateBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

namespace {

// sd-bus calls a plain function; self is the pointer given when the vtable was added.
int on_check(sd_bus_message* m, void* self, sd_bus_error*) {
    return static_cast<BusAuthority*>(self)->handle_check(m);
}

// The arguments are the subject, the action, its details, the flags and a cancellation id; the
// reply holds authorized, challenge and details. The unprivileged flag lets callers that are not
// root through.
const sd_bus_vtable authority_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CheckAuthorization", "(sa{sv})sa{ss}us", "(bba{ss})",
                  &on_check, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

// Any failed step releases the connection and returns without setting bus_ or starting the thread.
// The members are set before the thread starts, since serve() reads bus_.
BusAuthority::BusAuthority(const std::string& bus_address, std::uint32_t active_uid, Mode mode)
    : active_uid_(active_uid), mode_(mode) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return;
    // Descriptor passing has to be agreed before the connection starts, or a caller could not send
    // a pidfd.
    if (sd_bus_set_address(bus, bus_address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_negotiate_fds(bus, 1) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return;
    }
    sd_bus_slot* slot = nullptr;
    // The object is added before the name is requested, so whoever finds the name also finds the
    // method.
    if (sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/PolicyKit1/Authority",
                                 "org.freedesktop.PolicyKit1.Authority", authority_vtable, this) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.PolicyKit1", 0) < 0) {
        sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(bus);
        return;
    }
    bus_ = bus;
    slot_ = slot;
    thread_ = std::thread([this] { serve(); });
}

// The thread is joined before the slot and the bus are released, as it uses both and an sd-bus
// connection must not be shared between threads. The join may wait for the 50 ms sleep in serve()
// to run out.
BusAuthority::~BusAuthority() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_slot_unref(slot_);
    if (bus_) sd_bus_flush_close_unref(bus_);
}

// Returns a copy, because the serving thread may append at any moment.
std::vector<BusAuthority::Asked> BusAuthority::asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
}

// A positive result means something was processed and more may be queued, so waiting starts only
// at 0. An error, such as a lost connection, ends the thread.
void BusAuthority::serve() {
    sd_bus* bus = bus_;
    while (!stop_) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) return;
        if (r > 0) continue;
        // Woken at least this often to see the stop flag.
        sd_bus_wait(bus, 50'000);
    }
}

// A message is read strictly in the order of its signature, so unneeded parts have to be skipped
// explicitly before the next field can be reached.
int BusAuthority::handle_check(sd_bus_message* m) {
    auto* self = this;
    Asked asked;
    const char* kind = nullptr;
    int r = sd_bus_message_enter_container(m, 'r', "sa{sv}");
    if (r >= 0) r = sd_bus_message_read(m, "s", &kind);
    if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "{sv}");
    // Entering gives 0 at the end of the array, which ends the loop. Each entry is a key followed
    // by a variant whose type depends on that key.
    while (r >= 0 && sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read(m, "s", &key);
        const std::string name = key ? key : "";
        if (name == "pid") {
            std::uint32_t v = 0;
            sd_bus_message_read(m, "v", "u", &v);
            asked.pid = v;
        } else if (name == "start-time") {
            std::uint64_t v = 0;
            sd_bus_message_read(m, "v", "t", &v);
            asked.start_time = v;
        } else if (name == "uid") {
            std::int32_t v = 0;
            sd_bus_message_read(m, "v", "i", &v);
            asked.uid = v;
        } else if (name == "pidfd") {
            int fd = -1;
            // The descriptor belongs to the message and is not closed here; it is turned into a
            // pid while the message still holds it open.
            sd_bus_message_read(m, "v", "h", &fd);
            if (fd >= 0) asked.pidfd_pid = pid_of_pidfd(fd);
        } else {
            // An entry can be left only once it is fully read, so an unknown value must be
            // skipped.
            sd_bus_message_skip(m, "v");
        }
        sd_bus_message_exit_container(m);
    }
    // Leaves the array first, then the subject's struct.
    sd_bus_message_exit_container(m);
    sd_bus_message_exit_container(m);
    const char* action = nullptr;
    sd_bus_message_read(m, "s", &action);
    sd_bus_message_skip(m, "a{ss}");
    sd_bus_message_read(m, "u", &asked.flags);
    asked.action = action ? action : "";
    const bool unix_process = kind && std::strcmp(kind, "unix-process") == 0;
    bool admin = false;
    {
        // Covers both the record and the list of admin actions, which the test's thread may use at
        // the same time.
        std::lock_guard lock(self->mutex_);
        self->asked_.push_back(asked);
        for (const auto& a : self->admin_actions_) admin = admin || a == asked.action;
    }
    switch (self->mode_.load()) {
        // Returning 1 marks the message as handled, so sd-bus sends no error on its own and the
        // caller is left waiting.
        case Mode::silent: return 1;  // no reply at all
        // The values are authorized 0, challenge 1 and an empty details dictionary, given by its
        // count of 0.
        case Mode::challenge: return sd_bus_reply_method_return(m, "(bba{ss})", 0, 1, 0);
        case Mode::by_session: break;
    }
    // Comes before the uid test, so an admin action asks for authentication even from the active
    // user.
    if (admin) return sd_bus_reply_method_return(m, "(bba{ss})", 0, 1, 0);
    // With an active uid of 1000, a unix-process subject with uid 1000 gets 1, 0; uid 1001, a
    // missing uid or another kind of subject gets 0, 0, a refusal without challenge.
    const bool allowed = unix_process && asked.uid && static_cast<std::uint32_t>(*asked.uid) == self->active_uid_;
    return sd_bus_reply_method_return(m, "(bba{ss})", allowed ? 1 : 0, 0, 0);
}

}  // namespace vd::test
