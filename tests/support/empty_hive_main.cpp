// vd-empty-hive FILE...: writes an empty registry hive at each FILE (never
// over an existing one), so tests written in other languages can build a
// fixture installation and fill its hives with hivexregedit --merge.

#include <cstdio>

#include "vd/platform/hive_builder.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("uso: vd-empty-hive ARCHIVO...\n", stderr);
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        if (auto done = vd::platform::write_empty_hive(argv[i]); !done) {
            std::fprintf(stderr, "%s: %s\n", argv[i], done.error().message.c_str());
            return 1;
        }
    }
    return 0;
}
