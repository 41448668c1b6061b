#include "stage_chain.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace vd::security::detail {
namespace {

// A source that hands out `total` bytes of a counting pattern in pieces of
// at most `piece` bytes, and fails with `fail_err` at piece `fail_at`.
struct Source {
    std::size_t total;
    std::size_t piece;
    std::size_t fail_at = SIZE_MAX;
    int fail_err = 0;
    std::size_t given = 0, pieces = 0;

    int operator()(unsigned char* data, std::size_t capacity, std::size_t& got) {
        if (pieces++ == fail_at) return fail_err;
        got = std::min({capacity, piece, total - given});
        for (std::size_t i = 0; i < got; ++i) data[i] = static_cast<unsigned char>((given + i) * 31 / 7);
        given += got;
        return 0;
    }
};

TEST(StageChain, EveryStageSeesEveryPieceInOrderOrTheFirstErrorStopsIt) {
    struct Case {
        const char* what;
        std::size_t buffers, buffer_size, total, piece;
        std::size_t source_fails_at;   // piece number, SIZE_MAX: never
        std::size_t stage_fails_at;    // piece number at stage 1, SIZE_MAX: never
        int want;
    };
    const Case cases[] = {
        {"nothing to read", 3, 64, 0, 64, SIZE_MAX, SIZE_MAX, 0},
        {"one short piece", 3, 64, 10, 64, SIZE_MAX, SIZE_MAX, 0},
        {"more pieces than buffers", 3, 64, 10'000, 64, SIZE_MAX, SIZE_MAX, 0},
        {"short reads", 4, 64, 5'000, 17, SIZE_MAX, SIZE_MAX, 0},
        {"one buffer", 1, 64, 1'000, 64, SIZE_MAX, SIZE_MAX, 0},
        {"source fails at once", 3, 64, 1'000, 64, 0, SIZE_MAX, EIO},
        {"source fails later", 3, 64, 10'000, 64, 40, SIZE_MAX, EIO},
        {"a middle stage fails", 3, 64, 10'000, 64, SIZE_MAX, 25, ENOSPC},
    };
    for (const Case& c : cases) {
        Source source{c.total, c.piece, c.source_fails_at, EIO};
        // Stage 0 flips the bytes in place; stage 1 checks them and may fail;
        // stage 2 keeps what reaches it.
        std::vector<std::uint64_t> offsets[3];
        std::vector<unsigned char> kept;
        std::size_t stage1_pieces = 0;
        const ChainStage stages[] = {
            [&](const ChainPiece& p) {
                offsets[0].push_back(p.offset);
                for (std::size_t i = 0; i < p.size; ++i) p.data[i] = static_cast<unsigned char>(~p.data[i]);
                return 0;
            },
            [&](const ChainPiece& p) {
                offsets[1].push_back(p.offset);
                return stage1_pieces++ == c.stage_fails_at ? ENOSPC : 0;
            },
            [&](const ChainPiece& p) {
                offsets[2].push_back(p.offset);
                EXPECT_EQ(p.offset, kept.size()) << c.what;
                kept.insert(kept.end(), p.data, p.data + p.size);
                return 0;
            },
        };
        const int got = run_chain(c.buffers, c.buffer_size, std::ref(source), stages);
        EXPECT_EQ(got, c.want) << c.what;
        // What reached the last stage is a prefix of the stream, every byte
        // changed by the first stage, every piece in order.
        ASSERT_LE(kept.size(), c.total) << c.what;
        for (std::size_t i = 0; i < kept.size(); ++i)
            ASSERT_EQ(kept[i], static_cast<unsigned char>(~static_cast<unsigned char>(i * 31 / 7))) << c.what << " " << i;
        if (c.want == 0) EXPECT_EQ(kept.size(), c.total) << c.what;
        for (const auto& o : offsets) EXPECT_TRUE(std::is_sorted(o.begin(), o.end())) << c.what;
        // A failing stage takes no piece after the one it failed on, and no
        // stage after it sees that piece; pieces already on their way may be
        // dropped, as the whole copy is.
        if (c.stage_fails_at != SIZE_MAX) {
            EXPECT_EQ(offsets[1].size(), c.stage_fails_at + 1) << c.what;
            EXPECT_LE(offsets[2].size(), c.stage_fails_at) << c.what;
        }
        if (c.source_fails_at != SIZE_MAX) EXPECT_LE(offsets[0].size(), c.source_fails_at) << c.what;
    }
}

TEST(StageChain, WithoutStagesTheSourceRunsDry) {
    Source source{1'000, 64};
    EXPECT_EQ(run_chain(2, 64, std::ref(source), {}), 0);
    EXPECT_EQ(source.given, 1'000u);
}

}  // namespace
}  // namespace vd::security::detail
