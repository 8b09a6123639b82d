/*
 * Drives the mutex, priority and sleep calls of the os2 layer with real threads and checks them by
 * return code, by a shared counter and by the nice value and clock of the system. Mutex ownership
 * belongs to a thread, so the tests start short-lived threads to play the non-owner and join them
 * before reading a plain result variable. Each mutex test makes its own handles, and none are
 * handed on between tests.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "os2/os2.h"

using namespace std::chrono_literals;

TEST(MutexSem, ExcludesOtherThreads) {
    HMTX m = 0;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &m, 0, false), 0u);
    EXPECT_NE(m, 0u);
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                ASSERT_EQ(DosRequestMutexSem(m, SEM_INDEFINITE_WAIT), 0u);
                // Read and store are split, with a yield between them on every hundredth pass, so
                // that two threads inside the lock would lose updates and miss the total of 8 *
                // 2000.
                int v = counter;
                if (i % 100 == 0) std::this_thread::yield();
                counter = v + 1;
                ASSERT_EQ(DosReleaseMutexSem(m), 0u);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 16000);
    EXPECT_EQ(DosCloseMutexSem(m), 0u);
}

TEST(MutexSem, OwnershipRecursionAndTimeout) {
    HMTX m = 0;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &m, 0, true), 0u);  // owned by this thread
    EXPECT_EQ(DosRequestMutexSem(m, 0), 0u);                 // again: recursive
    APIRET other_rc = 0;
    std::thread([&] { other_rc = DosRequestMutexSem(m, 20); }).join();
    EXPECT_EQ(other_rc, OS2_ERROR_TIMEOUT);
    std::thread([&] { other_rc = DosReleaseMutexSem(m); }).join();
    EXPECT_EQ(other_rc, OS2_ERROR_NOT_OWNER);

    // Creation and the recursive request count as two holds, so this first release leaves one.
    EXPECT_EQ(DosReleaseMutexSem(m), 0u);
    std::thread([&] { other_rc = DosRequestMutexSem(m, 0); }).join();
    EXPECT_EQ(other_rc, OS2_ERROR_TIMEOUT);  // still held once
    EXPECT_EQ(DosReleaseMutexSem(m), 0u);
    EXPECT_EQ(DosReleaseMutexSem(m), OS2_ERROR_NOT_OWNER);

    // A waiter gets it once it is released.
    ASSERT_EQ(DosRequestMutexSem(m, SEM_INDEFINITE_WAIT), 0u);
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        if (DosRequestMutexSem(m, SEM_INDEFINITE_WAIT) == 0) {
            got = true;
            DosReleaseMutexSem(m);
        }
    });
    std::this_thread::sleep_for(30ms);
    // A waiter that has not started yet also leaves this false, so a slow machine cannot fail the
    // check.
    EXPECT_FALSE(got.load());
    EXPECT_EQ(DosReleaseMutexSem(m), 0u);
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(DosCloseMutexSem(m), 0u);
}

TEST(MutexSem, ClosedHandleFails) {
    HMTX a = 0, b = 0;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &a, 0, false), 0u);
    ASSERT_EQ(DosCreateMutexSem(nullptr, &b, 0, false), 0u);
    EXPECT_NE(a, b);
    EXPECT_NE(b, 0u);
    EXPECT_EQ(DosCloseMutexSem(a), 0u);
    EXPECT_EQ(DosRequestMutexSem(a, SEM_INDEFINITE_WAIT), OS2_ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosReleaseMutexSem(a), OS2_ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosCloseMutexSem(a), OS2_ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosRequestMutexSem(0, SEM_INDEFINITE_WAIT), OS2_ERROR_INVALID_HANDLE);

    // Closing it under a waiter ends the wait with an error.
    ASSERT_EQ(DosRequestMutexSem(b, SEM_INDEFINITE_WAIT), 0u);
    std::atomic<APIRET> rc{12345};
    std::thread waiter([&] { rc = DosRequestMutexSem(b, SEM_INDEFINITE_WAIT); });
    std::this_thread::sleep_for(30ms);
    // The closing thread still owns the mutex, so the waiter can only return because the handle
    // goes.
    EXPECT_EQ(DosCloseMutexSem(b), 0u);
    waiter.join();
    EXPECT_EQ(rc.load(), OS2_ERROR_INVALID_HANDLE);

    HMTX c = 0;
    EXPECT_EQ(DosCreateMutexSem("\\SEM32\\NAMED", &c, 0, false), OS2_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosCreateMutexSem(nullptr, nullptr, 0, false), OS2_ERROR_INVALID_PARAMETER);
}

TEST(Priority, ForegroundServerLeavesNiceAlone) {
    errno = 0;
    int before = getpriority(PRIO_PROCESS, 0);
    EXPECT_EQ(DosSetPriority(PRTYS_PROCESS, PRTYC_FOREGROUNDSERVER, 0, 0), 0u);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), before);

    struct {
        ULONG scope, pclass;
        // 32 and -32 lie just outside the range; -31 is accepted in the next test.
        long delta;
    } bad[] = {{7, PRTYC_FOREGROUNDSERVER, 0}, {PRTYS_PROCESS, 5, 0}, {PRTYS_PROCESS, 99, 0},
               {PRTYS_PROCESS, PRTYC_REGULAR, 32}, {PRTYS_PROCESS, PRTYC_REGULAR, -32}};
    for (const auto& c : bad)
        EXPECT_EQ(DosSetPriority(c.scope, c.pclass, c.delta, 0), OS2_ERROR_INVALID_PARAMETER)
            << c.scope << " " << c.pclass << " " << c.delta;
}

TEST(Priority, NegativeDeltaLowersThisThread) {
    // Lowering needs no privilege; done on a thread of its own so that the
    // rest of the process keeps its nice value.
    int before = 0, after = 0;
    APIRET rc = 1;
    std::thread([&] {
        // On Linux the nice value belongs to the thread, so getpriority with 0 reads that of the
        // calling thread.
        before = getpriority(PRIO_PROCESS, 0);
        rc = DosSetPriority(PRTYS_THREAD, PRTYC_REGULAR, -31, 0);
        after = getpriority(PRIO_PROCESS, 0);
    }).join();
    EXPECT_EQ(rc, 0u);
    // Nice stops at 19: a thread already there cannot go higher, so the bound becomes 18 and 19
    // passes. From 0, it must reach at least 1.
    EXPECT_GT(after, before == 19 ? 18 : before);
}

TEST(Sleep, WaitsAtLeastTheTime) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(DosSleep(30), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
    EXPECT_EQ(DosSleep(0), 0u);
}
