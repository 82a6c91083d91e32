/*
 * Runs ubo::ThreadPool and the global pool helpers through real loops and checks what the tasks
 * recorded. A loop's task gets its state through the void* argument, mostly a TileLog or a local
 * struct, marks the thread number busy while it works and counts the rows or items it was given.
 * Most verdicts are read on the calling thread once the loop has returned, which also tests that
 * the workers' writes are visible by then. The later tests share one global pool, so each of them
 * first brings it to a known state.
 */
#include "runtime/thread_pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

// Gives a pool back through ThreadPool::destroy instead of delete. unique_ptr skips the deleter
// for a null pointer, so a failed create does not reach destroy.
struct PoolDeleter {
    void operator()(ubo::ThreadPool* pool) const { ubo::ThreadPool::destroy(pool); }
};
using PoolPtr = std::unique_ptr<ubo::ThreadPool, PoolDeleter>;

// What one tiled loop saw: every row's visits, the tiles, and whether two calls ever shared a
// thread number at the same moment (per-thread scratch would then be corrupted).
struct TileLog {
    // The arguments only size the vectors, since atomics cannot be moved by a later resize. The
    // member range stays 0 and tile stays 1 until the test sets them, which it must do before the
    // loop because visit() checks against them.
    TileLog(size_t range, size_t threads) : visits(range), plain(range, 0), busy(threads) {}
    std::vector<std::atomic<int>> visits;
    std::vector<int> plain;  // written without atomics: the caller must see it after the loop
    std::vector<std::atomic<bool>> busy;
    std::atomic<size_t> calls{0};
    std::atomic<bool> badTile{false};
    std::atomic<bool> badThread{false};
    std::atomic<bool> sharedThread{false};
    size_t tile = 1;
    size_t range = 0;

    void visit(size_t thread, size_t start, size_t count) {
        calls++;
        // An unknown thread number would index past busy, so the call is counted and then dropped.
        if (thread >= busy.size()) {
            badThread = true;
            return;
        }
        // exchange returns the old value: true means another call with this number has not yet
        // reached the reset at the end.
        if (busy[thread].exchange(true)) sharedThread = true;
        // With range 10 and tile 4 the valid calls are (0,4), (4,4) and (8,2), the last from
        // min(4, 10 - 8). The start >= range test comes before the subtraction, which would wrap
        // around in size_t.
        if (start % tile != 0 || start >= range || count != std::min(tile, range - start)) badTile = true;
        // The second condition keeps a wrong tile from writing past the vectors; badTile already
        // records it.
        for (size_t r = start; r < start + count && r < range; ++r) {
            visits[r]++;
            // Stored as row + 1 so that row 0 also differs from the initial 0.
            plain[r] = static_cast<int>(r) + 1;
        }
        busy[thread] = false;
    }
    static void task(size_t thread, void* arg, size_t start, size_t count) {
        static_cast<TileLog*>(arg)->visit(thread, start, count);
    }

    // Call it after the loop has returned, from the thread that started it: plain is read here
    // without any lock.
    void expectEveryRowOnce() const {
        EXPECT_FALSE(badThread);
        EXPECT_FALSE(badTile);
        EXPECT_FALSE(sharedThread);
        // Whole tiles plus one for a remainder: range 4097 with tile 8 gives 512 + 1 = 513 calls,
        // with tile 5000 it gives 0 + 1, and range 0 expects no call.
        EXPECT_EQ(calls.load(), range / tile + (range % tile != 0));
        for (size_t r = 0; r < range; ++r) {
            // ASSERT leaves only this function, so a broken loop reports its first bad row and the
            // test goes on with the next combination.
            ASSERT_EQ(visits[r].load(), 1) << "row " << r;
            ASSERT_EQ(plain[r], static_cast<int>(r) + 1) << "row " << r;
        }
    }
};

TEST(ThreadPool, TilesCoverEveryRowOnce) {
    // The values cover an empty loop, fewer rows than threads, both sides of a multiple of 8, and
    // with tile 5000 a single tile larger than the whole range.
    const size_t ranges[] = {0, 1, 2, 3, 7, 8, 9, 10, 64, 1000, 4097};
    const size_t tiles[] = {1, 3, 8, 5000};
    for (size_t threads : {1, 2, 3, 8}) {
        PoolPtr pool(ubo::ThreadPool::create(threads));
        ASSERT_NE(pool, nullptr);
        ASSERT_EQ(pool->threads(), threads);
        for (size_t range : ranges) {
            for (size_t tile : tiles) {
                SCOPED_TRACE("threads " + std::to_string(threads) + " range " + std::to_string(range) + " tile " +
                             std::to_string(tile));
                // The counters add up over calls, so each combination needs a new log.
                TileLog log(range, threads);
                log.tile = tile;
                log.range = range;
                ubo::ThreadPool::parallelize1DTile1D(pool.get(), &TileLog::task, &log, range, tile, 0);
                log.expectEveryRowOnce();
            }
        }
    }
}

TEST(ThreadPool, ItemsRunOnceAndStolenOnesKeepTheExecutorsNumber) {
    // Items of uneven cost, so threads finish early and steal.
    for (size_t threads : {2, 3, 8}) {
        // Around the thread count, so some threads get one item or none: for 2 threads the ranges
        // are 10, 1, 2, 3 and 333.
        for (size_t range : {size_t{10}, threads - 1, threads, threads + 1, size_t{333}}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + " range " + std::to_string(range));
            PoolPtr pool(ubo::ThreadPool::create(threads));
            struct Items {
                std::vector<std::atomic<int>> visits;
                std::vector<std::atomic<bool>> busy;
                std::atomic<bool> shared{false};
            } items{std::vector<std::atomic<int>>(range), std::vector<std::atomic<bool>>(threads), {}};
            auto task = [](size_t thread, void* arg, size_t i) {
                auto* it = static_cast<Items*>(arg);
                // A stolen item must run under the number of the thread that executes it. Under
                // its former owner's number it could find the flag already set by the owner's
                // current item.
                if (it->busy[thread].exchange(true)) it->shared = true;
                // Items 0, 3, 6 and so on take at least 50 microseconds, the others next to
                // nothing.
                if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
                it->visits[i]++;
                it->busy[thread] = false;
            };
            ubo::ThreadPool::parallelize1D(pool.get(), task, &items, range, 0);
            EXPECT_FALSE(items.shared);
            for (size_t i = 0; i < range; ++i) ASSERT_EQ(items.visits[i].load(), 1) << "item " << i;
        }
    }
}

TEST(ThreadPool, SingleThreadAndNoPoolRunInOrderOnTheCaller) {
    PoolPtr one(ubo::ThreadPool::create(1));
    ASSERT_NE(one, nullptr);
    for (ubo::ThreadPool* pool : {one.get(), static_cast<ubo::ThreadPool*>(nullptr)}) {
        // caller is filled in when seen is constructed, on the test's own thread. order and the
        // plain bools have no lock, which is correct only because the loop must stay on that
        // thread.
        struct Seen {
            std::thread::id caller = std::this_thread::get_id();
            std::vector<size_t> order;
            bool otherThread = false;
            bool nonZero = false;
        } seen;
        ubo::ThreadPool::parallelize1D(pool, [](size_t thread, void* arg, size_t i) {
            auto* s = static_cast<Seen*>(arg);
            s->order.push_back(i);
            // The |= keeps a single deviation from being overwritten by later items.
            s->otherThread |= std::this_thread::get_id() != s->caller;
            s->nonZero |= thread != 0;
        }, &seen, 10, 0);
        std::vector<size_t> expected(10);
        for (size_t i = 0; i < 10; ++i) expected[i] = i;
        EXPECT_EQ(seen.order, expected);
        EXPECT_FALSE(seen.otherThread);
        EXPECT_FALSE(seen.nonZero);

        std::vector<std::pair<size_t, size_t>> tiles;
        ubo::ThreadPool::parallelize1DTile1D(pool, [](size_t, void* arg, size_t start, size_t count) {
            static_cast<std::vector<std::pair<size_t, size_t>>*>(arg)->emplace_back(start, count);
        }, &tiles, 10, 4, 0);
        // Compared without sorting, since the order of the tiles is part of what is checked here.
        EXPECT_EQ(tiles, (std::vector<std::pair<size_t, size_t>>{{0, 4}, {4, 4}, {8, 2}}));
    }
}

TEST(ThreadPool, ThreadCountIsBounded) {
    // sysconf gives -1 on failure, which counts as one processor. A request for 0 threads then
    // expects the online count capped at 8: 4 processors give 4, 16 give 8.
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    const size_t all = std::min<size_t>(online > 0 ? static_cast<size_t>(online) : 1, 8);
    // Pairs of requested and expected threads. Requests from 1 to 8 are kept whatever the
    // processor count, larger ones are cut to 8.
    const std::pair<size_t, size_t> cases[] = {{0, all}, {1, 1}, {3, 3}, {8, 8}, {9, 8}, {16, 8}};
    for (const auto& c : cases) {
        PoolPtr pool(ubo::ThreadPool::create(c.first));
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(pool->threads(), c.second) << "asked " << c.first;
        // The block is 64-byte aligned.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(pool.get()) % 64, 0u);
    }
}

TEST(ThreadPool, WorkersThatCannotStartAreNotWaitedFor) {
    zbtest::LogCapture cap(7);
    // The n-th start fails: the pool keeps the workers started before it.
    const std::pair<long, size_t> cases[] = {{1, 1}, {2, 2}, {4, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE("failing start " + std::to_string(c.first));
        ubo::ThreadPool::failThreadStartAfter(c.first);
        PoolPtr pool(ubo::ThreadPool::create(6));
        // The setting is static, not part of a pool, so it is cleared at once to keep it from
        // reaching pools created later.
        ubo::ThreadPool::failThreadStartAfter(0);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(pool->threads(), c.second);
        for (int loop = 0; loop < 3; ++loop) {
            // Six busy slots, as many as were asked for, so a number below 6 passes even in a
            // smaller pool. 100 rows in tiles of 7 make 14 full tiles and one of 2, so 15 calls.
            TileLog log(100, 6);
            log.tile = 7;
            log.range = 100;
            ubo::ThreadPool::parallelize1DTile1D(pool.get(), &TileLog::task, &log, 100, 7, 0);
            log.expectEveryRowOnce();
        }
    }
    EXPECT_TRUE(cap.contains("cannot start worker")) << cap.all();
}

TEST(ThreadPool, ExceptionsDoNotEscapeWorkers) {
    zbtest::LogCapture cap(7);
    PoolPtr pool(ubo::ThreadPool::create(4));
    struct Loop {
        std::vector<std::atomic<int>> visits = std::vector<std::atomic<int>>(64);
        std::atomic<bool> workerThrew{false};
    };
    // Workers throw; the caller's thread waits on its first item until one has.
    Loop workers;
    ubo::ThreadPool::parallelize1D(pool.get(), [](size_t thread, void* arg, size_t i) {
        auto* l = static_cast<Loop*>(arg);
        // Counted before the throw, so an item that fails still shows as run.
        l->visits[i]++;
        if (thread != 0) {
            l->workerThrew = true;
            throw std::runtime_error("row fault");
        }
        // Without this wait the caller could finish all 64 items before a worker ran one. The
        // limit of 20000 sleeps of 100 microseconds, about two seconds or more, ends the wait if
        // no worker throws.
        for (int spin = 0; spin < 20000 && !l->workerThrew; ++spin) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }, &workers, 64, 0);
    EXPECT_TRUE(workers.workerThrew);
    for (size_t i = 0; i < 64; ++i) EXPECT_EQ(workers.visits[i].load(), 1) << "item " << i;
    EXPECT_TRUE(cap.contains("] Errorcode = 0x8 catchinfo = row fault")) << cap.all();

    // The caller's own first exception comes back after the loop, with every item done.
    Loop caller;
    try {
        ubo::ThreadPool::parallelize1D(pool.get(), [](size_t thread, void* arg, size_t i) {
            auto* l = static_cast<Loop*>(arg);
            // The pause keeps one thread from emptying the loop before the others take part.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            l->visits[i]++;
            // Each item on the caller's thread throws, yet the remaining items must still run and
            // one exception must arrive in the catch below.
            if (thread == 0) throw std::logic_error("caller row " + std::to_string(i));
        }, &caller, 64, 0);
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
        // rfind from position 0 can match only at the start, so this is a prefix test. The row
        // number is left open because it depends on which items the caller ran.
        EXPECT_EQ(std::string(e.what()).rfind("caller row ", 0), 0u) << e.what();
        for (size_t i = 0; i < 64; ++i) EXPECT_EQ(caller.visits[i].load(), 1) << "item " << i;
    }

    // The pool still works.
    TileLog log(50, 4);
    // tile keeps its default of 1, matching the tile passed to the loop, so 50 calls are expected.
    log.range = 50;
    ubo::ThreadPool::parallelize1DTile1D(pool.get(), &TileLog::task, &log, 50, 1, 0);
    log.expectEveryRowOnce();
}

TEST(ThreadPool, ParallelForOnTheGlobalPool) {
    ubo::ThreadPool** global = ubo::globalThreadPool();
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(global, ubo::globalThreadPool());
    // Removes the pool an earlier test may have left, so that the first pass below really runs
    // without one.
    ubo::ThreadPool::destroy(*global);
    *global = nullptr;
    // 0 means no reset. The other sizes make the pool grow, shrink to the caller alone and grow
    // again.
    for (size_t threads : {0, 2, 3, 1, 2}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        if (threads > 0) {
            ubo::resetGlobalThreadPool(global, threads);
            ASSERT_NE(*global, nullptr);
            EXPECT_EQ((*global)->threads(), threads);
        }
        // Without a pool (before the first reset) the loop runs on the caller.
        std::mutex mutex;
        std::vector<std::pair<size_t, size_t>> calls;
        ubo::parallelFor(100, 8, [&](size_t thread, size_t start, size_t count) {
            EXPECT_LT(thread, threads == 0 ? size_t{1} : threads);
            // Several threads append to calls, so the vector needs the lock.
            std::lock_guard<std::mutex> lock(mutex);
            calls.emplace_back(start, count);
        });
        // Tiles arrive in no fixed order; sorting by start makes them comparable. 100 rows in
        // tiles of 8 give 12 full ones and a last one of 4 rows at 96, so 13 in all.
        std::sort(calls.begin(), calls.end());
        ASSERT_EQ(calls.size(), 13u);
        for (size_t k = 0; k < 12; ++k) EXPECT_EQ(calls[k], std::make_pair(k * 8, size_t{8}));
        EXPECT_EQ(calls[12], std::make_pair(size_t{96}, size_t{4}));
    }
}

TEST(ThreadPool, ConcurrentLoopsTakeTurns) {
    ubo::resetGlobalThreadPool(ubo::globalThreadPool(), 3);
    // Thread numbers stay exclusive across both callers' loops: the loops run one after the other.
    std::vector<std::atomic<bool>> busy(3);
    std::atomic<bool> shared{false};
    auto caller = [&](std::vector<int>& rows) {
        for (int loop = 0; loop < 20; ++loop) {
            ubo::parallelFor(rows.size(), 5, [&](size_t thread, size_t start, size_t count) {
                if (busy[thread].exchange(true)) shared = true;
                // Plain ints suffice, as tiles of one loop do not overlap and a caller starts its
                // next loop after the last has returned. Each row must therefore end at exactly
                // 20.
                for (size_t r = start; r < start + count; ++r) rows[r] += 1;
                busy[thread] = false;
            });
        }
    };
    std::vector<int> first(301, 0), second(77, 0);
    // std::thread copies its arguments, so std::ref is needed for the caller to count in the
    // test's own vectors.
    std::thread a(caller, std::ref(first));
    std::thread b(caller, std::ref(second));
    a.join();
    b.join();
    EXPECT_FALSE(shared);
    EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](int v) { return v == 20; }));
    EXPECT_TRUE(std::all_of(second.begin(), second.end(), [](int v) { return v == 20; }));
}

}  // namespace

// A rebuild of the global pool waits for every frame holding it, and loops of those frames (on
// the frame's thread and on others, nested holds included) always find a whole pool.
TEST(ThreadPool, RebuildWaitsForTheFramesHoldingThePool) {
    // Starts from 2 threads so that the final count of 3 can only come from the rebuild.
    ubo::resetGlobalThreadPool(ubo::globalThreadPool(), 2);
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::atomic<bool> rebuilt{false};
    std::atomic<int> loops{0};
    std::thread frame([&] {
        // Holds the pool until the lambda ends, which is after release has been seen.
        ubo::GlobalPoolUse use;
        // Set after the hold is taken; the rebuild is started only once this is seen, so it cannot
        // get in first.
        held = true;
        while (!release) {
            std::vector<int> rows(64, 0);
            ubo::parallelFor(rows.size(), 8, [&](size_t, size_t start, size_t count) {
                for (size_t i = start; i < start + count; ++i) rows[i] = 1;
            });
            ASSERT_EQ(std::count(rows.begin(), rows.end(), 1), 64);
            // A rebuild waiting meanwhile does not hold off the frame's own loops.
            EXPECT_FALSE(rebuilt.load());
            ++loops;
        }
    });
    while (!held) std::this_thread::yield();
    std::thread create([&] {
        ubo::resetGlobalThreadPool(ubo::globalThreadPool(), 3);
        // Reached only when the reset has returned, so a true value means the rebuild is complete.
        rebuilt = true;
    });
    while (loops < 20) std::this_thread::yield();
    // Loops of other threads run on the old pool while the frame holds it.
    std::vector<int> rows(32, 0);
    ubo::parallelFor(rows.size(), 4, [&](size_t, size_t start, size_t count) {
        for (size_t i = start; i < start + count; ++i) rows[i] = 2;
    });
    EXPECT_EQ(std::count(rows.begin(), rows.end(), 2), 32);
    // Must come before release is set, because from then on the rebuild may finish at any moment.
    EXPECT_FALSE(rebuilt.load());
    release = true;
    // Joining both threads makes sure the hold is gone and the reset has returned before the new
    // pool is read.
    frame.join();
    create.join();
    EXPECT_TRUE(rebuilt.load());
    EXPECT_EQ((*ubo::globalThreadPool())->threads(), 3u);
    ubo::resetGlobalThreadPool(ubo::globalThreadPool(), 2);
}
