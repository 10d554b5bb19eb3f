/*
 * Drives wg::ReplayWindow through table cases, each on a fresh window, checking that every counter
 * is taken at most once and only while it lies within size of the newest counter taken; it also
 * checks acceptance in reverse order across the full range, and that may_accept is a pure query.
 */
#include "src/replay_window.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using wg::ReplayWindow;

// One delivery: the counter presented and whether the window should take it.
struct Step {
    uint64_t counter;
    bool accepted;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

TEST(ReplayWindow, accepts_each_counter_once_within_the_window) {
    const uint64_t w = ReplayWindow::size;
    const std::vector<Case> cases = {
        {"first counter zero", {{0, true}, {0, false}}},
        {"in order", {{0, true}, {1, true}, {2, true}, {1, false}}},
        {"out of order inside the window", {{5, true}, {3, true}, {4, true}, {3, false}, {5, false}}},
        {"oldest counter still inside", {{w, true}, {1, true}, {1, false}}},
        {"just older than the window", {{w, true}, {0, false}}},
        {"window slides with the newest", {{w + 1, true}, {1, false}, {2, true}}},
        {"far jump forgets the old bits",
         {{10, true}, {10 + 10 * w, true}, {10, false}, {10 + 10 * w - 5, true}}},
        {"jump of exactly one block", {{63, true}, {127, true}, {64, true}, {63, false}, {127, false}}},
        {"ring wraps over many blocks", {{0, true}, {5000, true}, {9000, true}, {5000, false}, {8999, true}}},
    };
    for (const auto& c : cases) {
        ReplayWindow window;
        for (const auto& step : c.steps) {
            // may_accept runs before accept, so its verdict reflects the state before this counter
            // is recorded; both must agree with the expected result.
            EXPECT_EQ(window.may_accept(step.counter), step.accepted)
                << c.name << " counter " << step.counter;
            EXPECT_EQ(window.accept(step.counter), step.accepted) << c.name << " counter " << step.counter;
        }
    }
}

TEST(ReplayWindow, holds_at_least_2048_reordered_counters) {
    static_assert(ReplayWindow::size >= 2048);
    ReplayWindow window;
    // Counters arrive newest first: every one of the window's range must still be taken once.
    for (uint64_t c = ReplayWindow::size; c-- > 0;) ASSERT_TRUE(window.accept(c)) << c;
    // Once all size counters are recorded, a second pass must refuse each of them.
    for (uint64_t c = 0; c < ReplayWindow::size; ++c) ASSERT_FALSE(window.accept(c)) << c;
}

TEST(ReplayWindow, may_accept_changes_nothing) {
    ReplayWindow window;
    EXPECT_TRUE(window.may_accept(7));
    EXPECT_TRUE(window.may_accept(7));
    EXPECT_TRUE(window.accept(7));
    EXPECT_FALSE(window.may_accept(7));
}

}  // namespace
