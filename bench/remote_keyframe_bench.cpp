// One 1920 × 1080 keyframe as the push thread makes it (a capture copied
// from memory into the buffer the cycle hands back, the tile diff with
// every tile forced, 135 JPEG tiles and the frame message in the buffer the
// loop keeps) beside libjpeg-turbo's own call compressing the whole frame
// once into a buffer of its own, with the same flags, quality and
// subsampling, measured in the same run on this thread only.
// Prints both times and the ratio (goal: at most 1.5 × and under 10 ms).
//
//   remote_keyframe_bench [rounds]   (default 40)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <turbojpeg.h>

#include "vd/remote/tiles.hpp"

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t W = 1920, H = 1080;
constexpr std::uint8_t Q = 65;

// A desktop-like picture: flat areas, gradients, text-sized detail.
std::vector<std::uint8_t> picture() {
    std::vector<std::uint8_t> px(std::size_t{W} * H * 4);
    std::uint32_t seed = 12345;
    for (std::uint32_t y = 0; y < H; ++y)
        for (std::uint32_t x = 0; x < W; ++x) {
            auto* p = &px[(std::size_t{y} * W + x) * 4];
            seed = seed * 1103515245 + 12345;
            const bool text = (y / 12) % 3 == 0 && (x / 7) % 4 != 0 && x > 200 && x < 1400;
            p[0] = text ? static_cast<std::uint8_t>((seed >> 16) & 0x3F) : static_cast<std::uint8_t>(x * 255 / W);
            p[1] = text ? static_cast<std::uint8_t>((seed >> 20) & 0x3F) : static_cast<std::uint8_t>(y * 255 / H);
            p[2] = text ? 20 : 200;
            p[3] = 0xFF;
        }
    return px;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 40;
    const auto screen = picture();
    vd::remote::TileDiffer differ(Q);
    std::vector<std::uint8_t> captured;  // the two buffers the push thread reuses
    std::vector<std::uint8_t> message;
    tjhandle whole = tjInitCompress();
    const unsigned long whole_capacity = tjBufSize(W, H, TJSAMP_420);
    unsigned char* whole_out = tjAlloc(static_cast<int>(whole_capacity));
    if (whole == nullptr || whole_out == nullptr) return 1;
    std::vector<double> agent_ms, whole_ms;
    std::size_t agent_bytes = 0, whole_bytes = 0;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        // The capture: the X capturer copies its shared image row by row.
        captured.resize(screen.size());
        for (std::size_t row = 0; row < H; ++row)
            std::memcpy(captured.data() + row * W * 4, screen.data() + row * W * 4, std::size_t{W} * 4);
        auto tiles = differ.diff_swap(captured, W, H, /*force=*/true);
        vd::remote::encode_frame_message(W, H, tiles, message);
        auto t1 = Clock::now();
        unsigned long size = whole_capacity;
        const int rc = tjCompress2(whole, screen.data(), W, W * 4, H, TJPF_BGRX, &whole_out, &size, TJSAMP_420, Q,
                                   TJFLAG_FASTDCT | TJFLAG_NOREALLOC);
        auto t2 = Clock::now();
        if (tiles.size() != 135 || rc != 0) {
            std::fprintf(stderr, "keyframe: %zu tiles, whole frame %d\n", tiles.size(), rc);
            return 1;
        }
        agent_bytes = message.size();
        whole_bytes = size;
        agent_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        whole_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    tjFree(whole_out);
    tjDestroy(whole);
    // Medians, and the fastest rounds: on a shared machine the fastest are
    // the ones nothing else ran into.
    const double a = median(agent_ms), b = median(whole_ms);
    const double a_min = *std::min_element(agent_ms.begin(), agent_ms.end());
    const double b_min = *std::min_element(whole_ms.begin(), whole_ms.end());
    std::printf("keyframe 1920x1080 q%u: agent %.2f ms (%zu bytes, 135 tiles), one JPEG %.2f ms (%zu bytes)\n",
                unsigned{Q}, a, agent_bytes, b, whole_bytes);
    std::printf("fastest: agent %.2f ms, one JPEG %.2f ms, ratio %.2f\n", a_min, b_min, a_min / b_min);
    std::printf("ratio %.2f (goal <= 1.50), agent %s 10 ms\n", a / b, a < 10.0 ? "under" : "OVER");
    return 0;
}
