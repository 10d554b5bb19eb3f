/*
 * Tests how FaultPlan picks the code each call gets: a test arms a plan with fail, keep_failing or
 * fail_any, feeds a sequence of calls through next, and compares the codes returned. A code of 0
 * means the call goes through. Besides answering, the plan records every call it sees (calls,
 * count_of), whatever was armed. Counting for a fault starts when it is armed, and clear drops
 * both the record and the armed plans.
 */
#include "base/fault_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

enum class Call { open, read, close };

// The code each of the calls gets, in order.
std::vector<uint32_t> codes(platform::FaultPlan<Call>& plan, const std::vector<Call>& calls) {
    std::vector<uint32_t> out;
    for (Call c : calls) out.push_back(plan.next(c));
    return out;
}

TEST(FaultPlan, each_plan_fails_the_calls_it_names) {
    using R = std::vector<uint32_t>;
    const std::vector<Call> calls = {Call::open, Call::read, Call::read, Call::read, Call::close};
    struct Case {
        const char* name;
        void (*arm)(platform::FaultPlan<Call>&);
        R codes;
    };
    // With calls open, read, read, read, close, the index of fail counts reads only, so fail(read,
    // 5, 2) hits position 2. fail_any counts calls of every kind, so its 4 lands on the third
    // read.
    const Case cases[] = {
        {"nothing planned", [](platform::FaultPlan<Call>&) {}, R{0, 0, 0, 0, 0}},
        {"the first read", [](platform::FaultPlan<Call>& p) { p.fail(Call::read, 5); }, R{0, 5, 0, 0, 0}},
        {"the second read", [](platform::FaultPlan<Call>& p) { p.fail(Call::read, 5, 2); }, R{0, 0, 5, 0, 0}},
        {"every read from the second on",
         [](platform::FaultPlan<Call>& p) { p.keep_failing(Call::read, 13, 2); }, R{0, 0, 13, 13, 0}},
        {"every read", [](platform::FaultPlan<Call>& p) { p.keep_failing(Call::read, 13); },
         R{0, 13, 13, 13, 0}},
        {"the fourth call of any kind", [](platform::FaultPlan<Call>& p) { p.fail_any(1168, 4); },
         R{0, 0, 0, 1168, 0}},
        {"two plans on one call: the first planned wins",
         [](platform::FaultPlan<Call>& p) {
             p.keep_failing(Call::read, 13);
             // The keep_failing armed first already answers every read, so this one-shot plan
             // never shows.
             p.fail(Call::read, 5, 2);
         },
         R{0, 13, 13, 13, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::FaultPlan<Call> plan;
        c.arm(plan);
        EXPECT_EQ(codes(plan, calls), c.codes);
        // Faults do not change what is recorded: each case logs the same five calls and three
        // reads.
        EXPECT_EQ(plan.calls(), calls);
        EXPECT_EQ(plan.count_of(Call::read), 3);
    }
}

TEST(FaultPlan, counts_from_the_moment_a_fault_is_planned) {
    platform::FaultPlan<Call> plan;
    EXPECT_EQ(codes(plan, {Call::read, Call::read}), (std::vector<uint32_t>{0, 0}));
    // Two reads passed before arming, yet fail hits the next read and fail_any(6, 2) the open
    // after it; a plain fail fires once, so the last read gets 0.
    plan.fail(Call::read, 5);
    plan.fail_any(6, 2);
    EXPECT_EQ(codes(plan, {Call::read, Call::open, Call::read}), (std::vector<uint32_t>{5, 6, 0}));
}

TEST(FaultPlan, clear_forgets_the_calls_and_the_plans) {
    platform::FaultPlan<Call> plan;
    plan.keep_failing(Call::open, 5);
    EXPECT_EQ(plan.next(Call::open), 5u);
    plan.clear();
    EXPECT_TRUE(plan.calls().empty());
    EXPECT_EQ(plan.count_of(Call::open), 0);
    EXPECT_EQ(plan.next(Call::open), 0u);
}

}  // namespace
