// The kernel's counting semaphores: counts, wake-ups across threads, wakes
// asked for inside an IO cycle, destroyed and unknown handles, reuse of
// destroyed semaphores, and waiting for idle.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <mach/mach.h>

#include "platform/HalTestUtil.h"

namespace {

semaphore_t NewSemaphore(int value = 0) {
    semaphore_t s = nullptr;
    EXPECT_EQ(KERN_SUCCESS, semaphore_create(mach_task_self(), &s, SYNC_POLICY_FIFO, value));
    return s;
}

class Semaphores : public ::testing::Test {
protected:
    void SetUp() override { SimWorldReset(); }
    void TearDown() override { SimWorldReset(); }
};

TEST_F(Semaphores, AnInitialCountIsTakenWithoutBlocking) {
    semaphore_t s = NewSemaphore(3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(KERN_SUCCESS, semaphore_wait(s));
    // The fourth wait needs a signal from another thread.
    std::thread signaller([&] { EXPECT_EQ(KERN_SUCCESS, semaphore_signal(s)); });
    EXPECT_EQ(KERN_SUCCESS, semaphore_wait(s));
    signaller.join();
    EXPECT_EQ(KERN_SUCCESS, semaphore_destroy(mach_task_self(), s));
}

// Every signal is taken by exactly one wait, whatever the interleaving of
// several signallers and several waiters; no wake-up is lost (a lost one
// leaves a waiter blocked and the test hanging).
TEST_F(Semaphores, EverySignalIsTakenOnceWithManySignallersAndWaiters) {
    const int kThreads = 4;
    const int kEach = 20000;
    semaphore_t s = NewSemaphore();
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < kEach; ++n) {
                ASSERT_EQ(KERN_SUCCESS, semaphore_wait(s));
                taken.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < kEach; ++n) ASSERT_EQ(KERN_SUCCESS, semaphore_signal(s));
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(kThreads * kEach, taken.load());
    // Nothing is left over: a last signal is taken by this thread's wait.
    EXPECT_EQ(KERN_SUCCESS, semaphore_signal(s));
    EXPECT_EQ(KERN_SUCCESS, semaphore_wait(s));
    EXPECT_EQ(KERN_SUCCESS, semaphore_destroy(mach_task_self(), s));
}

TEST_F(Semaphores, DestroyingWakesABlockedWaiterWithAnError) {
    // A count of one keeps the world busy until the waiter has taken it and
    // blocked in its second wait.
    semaphore_t s = NewSemaphore(1);
    kern_return_t first = KERN_INVALID_ARGUMENT, second = KERN_SUCCESS;
    std::thread waiter([&] {
        first = semaphore_wait(s);
        second = semaphore_wait(s);
    });
    SimWorldWaitIdle();
    EXPECT_EQ(KERN_SUCCESS, semaphore_destroy(mach_task_self(), s));
    waiter.join();
    EXPECT_EQ(KERN_SUCCESS, first);
    EXPECT_EQ(KERN_INVALID_ARGUMENT, second);
}

TEST_F(Semaphores, DestroyedAndUnknownHandlesAreRefused) {
    semaphore_t s = NewSemaphore(1);
    ASSERT_EQ(KERN_SUCCESS, semaphore_destroy(mach_task_self(), s));
    EXPECT_EQ(KERN_INVALID_ARGUMENT, semaphore_signal(s));
    EXPECT_EQ(KERN_INVALID_ARGUMENT, semaphore_wait(s));
    EXPECT_EQ(KERN_INVALID_ARGUMENT, semaphore_destroy(mach_task_self(), s));
    // Not a semaphore at all: memory that no create handed out.
    long notOne[8] = {};
    semaphore_t bogus = reinterpret_cast<semaphore_t>(notOne);
    EXPECT_EQ(KERN_INVALID_ARGUMENT, semaphore_signal(bogus));
    EXPECT_EQ(KERN_INVALID_ARGUMENT, semaphore_wait(bogus));
    EXPECT_EQ(KERN_INVALID_ARGUMENT, semaphore_destroy(mach_task_self(), bogus));
    EXPECT_EQ(KERN_INVALID_ARGUMENT, semaphore_signal(nullptr));
    EXPECT_EQ(KERN_INVALID_ARGUMENT, semaphore_wait(nullptr));
    EXPECT_EQ(KERN_INVALID_ARGUMENT, semaphore_create(mach_task_self(), nullptr, SYNC_POLICY_FIFO, 0));
    semaphore_t negative = nullptr;
    EXPECT_EQ(KERN_INVALID_ARGUMENT, semaphore_create(mach_task_self(), &negative, SYNC_POLICY_FIFO, -1));
    EXPECT_EQ(nullptr, negative);
    EXPECT_EQ(KERN_INVALID_ARGUMENT, semaphore_create(mach_task_self(), &negative, SYNC_POLICY_FIFO, 0x7FFFFFFF));
    EXPECT_EQ(nullptr, negative);
}

// Many more semaphores than fit in one block of records, destroyed and made
// again: each new one starts from its own count, none inherits an old count.
TEST_F(Semaphores, DestroyedSemaphoresAreReusedWithFreshCounts) {
    for (int round = 0; round < 3; ++round) {
        std::vector<semaphore_t> made;
        for (int i = 0; i < 300; ++i) {
            made.push_back(NewSemaphore(i % 3));
            // A count left behind must not reach the next semaphore.
            EXPECT_EQ(KERN_SUCCESS, semaphore_signal(made.back()));
        }
        for (int i = 0; i < 300; ++i) {
            for (int n = 0; n < i % 3 + 1; ++n) ASSERT_EQ(KERN_SUCCESS, semaphore_wait(made[i]));
        }
        for (semaphore_t s : made) EXPECT_EQ(KERN_SUCCESS, semaphore_destroy(mach_task_self(), s));
    }
    // After all that, waiting for idle finds nothing pending.
    SimWorldWaitIdle();
}

// An IO procedure signals one semaphore each for more threads than the
// cycle keeps deferred wakes for: every thread wakes, by the end of the
// cycle at the latest.
struct ManySignals {
    std::vector<semaphore_t> sems;
    static OSStatus Proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList*, const AudioTimeStamp*, void* data) {
        for (semaphore_t s : static_cast<ManySignals*>(data)->sems) semaphore_signal(s);
        return 0;
    }
};

TEST_F(Semaphores, EveryThreadSignalledInACycleWakes) {
    const int kWaiters = 24;
    const int kCycles = 5;
    AudioObjectID mic = AddDevice("mic", 1, 0);
    ManySignals m;
    for (int i = 0; i < kWaiters; ++i) m.sems.push_back(NewSemaphore());
    std::atomic<int> taken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, i] {
            for (int c = 0; c < kCycles; ++c) {
                ASSERT_EQ(KERN_SUCCESS, semaphore_wait(m.sems[i]));
                taken.fetch_add(1);
            }
        });
    }
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(0, AudioDeviceCreateIOProcID(mic, ManySignals::Proc, &m, &proc));
    ASSERT_EQ(0, AudioDeviceStart(mic, proc));
    for (int c = 1; c <= kCycles; ++c) {
        ASSERT_EQ(0, SimWorldAdvanceCycles(mic, 1));
        SimWorldWaitIdle();
        // Until a waiter's first wait the world counts its count as work; after
        // it, a thread not yet back in its wait: either way all were taken.
        EXPECT_EQ(c * kWaiters, taken.load());
    }
    for (std::thread& t : waiters) t.join();
    ASSERT_EQ(0, AudioDeviceDestroyIOProcID(mic, proc));
    for (semaphore_t s : m.sems) semaphore_destroy(mach_task_self(), s);
}

// An IO procedure that signals a thread and then waits for its answer (not
// what a real-time procedure should do, but the platform allows it) gets
// the answer: its own wait first makes the wakes the cycle had put off.
struct PingPong {
    semaphore_t ping, pong;
    int answers = 0;
    static OSStatus Proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList*, const AudioTimeStamp*, void* data) {
        PingPong* p = static_cast<PingPong*>(data);
        semaphore_signal(p->ping);
        if (semaphore_wait(p->pong) == KERN_SUCCESS) ++p->answers;
        return 0;
    }
};

TEST_F(Semaphores, AProcedureWaitingForTheThreadItSignalledGetsItsAnswer) {
    AudioObjectID mic = AddDevice("mic", 1, 0);
    PingPong p;
    p.ping = NewSemaphore();
    p.pong = NewSemaphore();
    std::atomic<bool> stop{false};
    std::thread answerer([&] {
        while (semaphore_wait(p.ping) == KERN_SUCCESS && !stop.load()) semaphore_signal(p.pong);
    });
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(0, AudioDeviceCreateIOProcID(mic, PingPong::Proc, &p, &proc));
    ASSERT_EQ(0, AudioDeviceStart(mic, proc));
    ASSERT_EQ(0, SimWorldAdvanceCycles(mic, 10));
    ASSERT_EQ(0, AudioDeviceStop(mic, proc));
    EXPECT_EQ(10, p.answers);
    stop.store(true);
    semaphore_signal(p.ping);
    answerer.join();
    semaphore_destroy(mach_task_self(), p.ping);
    semaphore_destroy(mach_task_self(), p.pong);
}

// Waiting for idle while a worker takes blocks that other threads signal at
// the same time: once WaitIdle returns after the signallers have ended,
// the worker has taken every block and is blocked again.
TEST_F(Semaphores, WaitIdleAfterConcurrentSignalsSeesEveryBlockTaken) {
    semaphore_t s = NewSemaphore();
    int taken = 0;   // the worker's alone until it waits again: WaitIdle orders it
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        while (semaphore_wait(s) == KERN_SUCCESS && !stop.load()) ++taken;
    });
    for (int round = 1; round <= 20; ++round) {
        std::thread a([&] {
            for (int i = 0; i < 50; ++i) semaphore_signal(s);
        });
        std::thread b([&] {
            for (int i = 0; i < 50; ++i) semaphore_signal(s);
        });
        a.join();
        b.join();
        SimWorldWaitIdle();
        ASSERT_EQ(100 * round, taken);
    }
    stop.store(true);
    semaphore_signal(s);
    worker.join();
    semaphore_destroy(mach_task_self(), s);
}

}  // namespace
