// Tests of the engine's threads: a crew's start, wait and stop, and parts run in order.
#include "engine/work_threads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace cubeflat_engine {
namespace {

// Checks run_parts, which calls a function once per part number on a limited number of threads,
// and work_threads, a crew whose loops sleep until there is work or a stop. The crew's tests
// change shared state under its lock, wake the loops, then end them by stop or by the destructor.
// Final counts are read without a lock, after run_parts has returned or the crew has ended.
struct parts_case {
    std::size_t parts;
    std::size_t threads;
};

class run_parts_test : public ::testing::TestWithParam<parts_case> {};

TEST_P(run_parts_test, MakesEveryPartOnceOnNoMoreThreadsThanAsked) {
    const parts_case c = GetParam();
    std::vector<std::atomic<int>> made(c.parts);
    std::mutex ids_lock;
    std::set<std::thread::id> ids;
    run_parts(c.parts, c.threads, [&](std::size_t part) {
        ++made[part];
        const std::lock_guard<std::mutex> hold(ids_lock);
        ids.insert(std::this_thread::get_id());
    });
    for (std::size_t part = 0; part < c.parts; ++part) EXPECT_EQ(made[part], 1) << "part " << part;
    // Zero threads counts as one, as in the row of 7 parts on 0.
    EXPECT_LE(ids.size(), std::max<std::size_t>(c.threads, 1));
    // A single thread must be the caller's own. Without parts the set stays empty, so that row is
    // left out.
    if (c.threads <= 1 && c.parts > 0) {
        EXPECT_EQ(ids, std::set<std::thread::id>{std::this_thread::get_id()});
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, run_parts_test,
                         ::testing::Values(parts_case{0, 4}, parts_case{1, 4}, parts_case{7, 0},
                                           parts_case{7, 1}, parts_case{3, 8}, parts_case{200, 4}),
                         [](const ::testing::TestParamInfo<parts_case>& info) {
                             return std::to_string(info.param.parts) + "_parts_on_" +
                                    std::to_string(info.param.threads);
                         });

// Part 41 may fail before part 9 in time; the lowest part number decides what is thrown, and a
// failure does not keep other parts from running.
TEST(RunParts, MakesEveryPartThenThrowsTheEarliestFailure) {
    constexpr std::size_t parts = 64;
    std::vector<std::atomic<int>> made(parts);
    try {
        run_parts(parts, 4, [&](std::size_t part) {
            ++made[part];
            if (part == 9 || part == 41) throw std::runtime_error("part " + std::to_string(part));
        });
        FAIL() << "no failure came out";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "part 9");
    }
    for (std::size_t part = 0; part < parts; ++part) EXPECT_EQ(made[part], 1) << "part " << part;
}

TEST(WorkThreads, LoopsStartWithTheLockAndWaitUntilReadyOrStopped) {
    int ready_after = 0;  // guarded by the crew's lock
    int woken_ready = 0;
    int stopped = 0;
    // Declared after the counters, so it is destroyed first and its loops end before the variables
    // they use.
    work_threads crew;
    const std::size_t started = crew.start(3, [&](std::unique_lock<std::mutex>& hold) {
        EXPECT_TRUE(hold.owns_lock());
        if (crew.wait(hold, [&] { return ready_after > 0; })) {
            --ready_after;
            ++woken_ready;
            // Once ready, a loop waits again for what never comes: only stop ends it.
            EXPECT_FALSE(crew.wait(hold, [] { return false; }));
        }
        ++stopped;
    });
    ASSERT_EQ(started, 3u);
    EXPECT_EQ(crew.size(), 3u);
    {
        // Changing the count under the lock keeps a loop from missing the wake-up between its
        // check and its sleep.
        const std::lock_guard<std::mutex> hold(crew.lock());
        ready_after = 2;
    }
    crew.wake().notify_all();
    crew.stop();
    EXPECT_EQ(crew.size(), 0u);
    EXPECT_TRUE(crew.stopping());
    EXPECT_EQ(stopped, 3);
    // Two were let through, unless stop came before a loop saw the work: never more.
    EXPECT_LE(woken_ready, 2);
    // A loop let through moves one from ready_after to woken_ready, so the sum stays 2 even if
    // stop came first.
    EXPECT_EQ(ready_after + woken_ready, 2);
}

TEST(WorkThreads, TheCrewsEndStopsLoopsThatWaitForever) {
    std::atomic<int> returned{0};
    {
        work_threads crew;
        crew.start(2, [&](std::unique_lock<std::mutex>& hold) {
            while (crew.wait(hold, [] { return false; })) {
            }
            ++returned;
        });
    }
    // Holds only if the destructor waited for both loops to return.
    EXPECT_EQ(returned, 2);
}

}  // namespace
}  // namespace cubeflat_engine
