// Compiles the built-in rules with a generated pack of 5,000 rules and
// installs the same pack as a signed token (check, parse, compile, store),
// in the same run. Prints the times, the installation's ratio to the bare
// compilation (what the service adds around libyara), and the peak memory
// each takes.
//
//   pack_compile_bench [rules]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "signing.hpp"
#include "vd/base/log.hpp"
#include "vd/security/engine.hpp"
#include "vd/security/state.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vd::security;

namespace {

std::string generated_rules(std::size_t n) {
    std::string out;
    out.reserve(n * 160);
    char buf[256];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf,
                      "rule Pack_%05zu : malware\n{\n    strings:\n        $a = \"veldrin-bench-%05zu-payload\"\n"
                      "        $b = { 4D 5A %02zX %02zX ?? 00 %02zX }\n    condition:\n        $a or $b\n}\n",
                      i, i, i & 0xFF, (i >> 8) & 0xFF, (i * 7) & 0xFF);
        out += buf;
    }
    return out;
}

struct Run {
    double secs = 0;
    long peak_kib = 0;  // peak resident size of the child that did the work
};

// Runs `work` in a child process, so each measurement has its own peak memory.
template <class F>
Run measured(F&& work) {
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const auto start = Clock::now();
        if (!work()) std::_Exit(2);
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        if (::write(fds[1], &secs, sizeof secs) != sizeof secs) std::_Exit(3);
        std::_Exit(0);
    }
    ::close(fds[1]);
    Run run;
    if (::read(fds[0], &run.secs, sizeof run.secs) != sizeof run.secs) {
        std::fprintf(stderr, "la medición falló\n");
        std::exit(1);
    }
    ::close(fds[0]);
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    run.peak_kib = usage.ru_maxrss;
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5000;
    vd::log::set_filter("error");
    const std::string rules = generated_rules(n);
    const std::string token = test::make_token(test::pack_payload(1, rules));
    const fs::path data = fs::temp_directory_path() / ("vd-pack-bench-" + std::to_string(::getpid()));

    auto best = [](Run a, Run b) { return a.secs <= b.secs ? a : b; };
    Run base = measured([] { return builtin_scan_engine() != nullptr; });
    Run compile{1e9, 0}, install{1e9, 0};
    for (int round = 0; round < 3; ++round) {
        compile = best(compile, measured([&] {
            const std::string_view texts[] = {builtin_rules_text(), rules};
            auto engine = compile_rule_sources(texts, {}, 1);
            return engine && (*engine)->rules_loaded() == n + 2;
        }));
        install = best(install, measured([&] {
            fs::remove_all(data);
            auto state = build_security_state({data.string(), ::geteuid(), builtin_signing_keys()});
            if (!state) return false;
            auto done = install_security_pack(**state, token);
            return done && done->updated;
        }));
    }
    fs::remove_all(data);
    std::printf("built-in rules alone: %.3f s, peak %ld KiB\n", base.secs, base.peak_kib);
    std::printf("built-in + %zu rules: compile %.3f s (%.1f ms per 1,000 rules), peak %ld KiB\n", n, compile.secs,
                compile.secs * 1e6 / static_cast<double>(n), compile.peak_kib);
    std::printf("install of the same pack (token %zu bytes): %.3f s, peak %ld KiB   ratio to compile %.2f\n",
                token.size(), install.secs, install.peak_kib, install.secs / compile.secs);
    return 0;
}
