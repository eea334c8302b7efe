// SharedMutex: the lock the host takes on one thread and may release on
// another, shared by senders, with readers preferred.
#include "client/sharedmutex.h"

#include "client/communicator_threads.h"
#include "support/background_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

using communicator_test::JobThread;
using communicator_test::RunThreads;
using orva_test::BackgroundCall;

TEST(SharedMutex, ALockTakenOnOneThreadIsReleasedOnAnother)
{
    SharedMutex lock;
    // Two threads of their own, because the point is that the lock has no owner: a std::mutex may
    // be unlocked only by the thread that locked it.
    JobThread taker, releaser;
    ASSERT_TRUE(taker.Call([&] { lock.Lock(); }));
    BackgroundCall<bool> waiter([&] {
        lock.Lock();
        lock.Unlock();
        return true;
    });
    // The short wait is expected to run out, since the waiter must still be blocked. The long one
    // after the release is just an upper bound and ends as soon as the waiter is through.
    EXPECT_FALSE(waiter.WaitFor(100)) << "a second writer got in";
    ASSERT_TRUE(releaser.Call([&] { lock.Unlock(); }));
    EXPECT_TRUE(waiter.WaitFor(10000));
}

TEST(SharedMutex, ReadersShareAndKeepTheWriterOut)
{
    SharedMutex lock;
    lock.LockShared();
    BackgroundCall<bool> reader([&] {
        lock.LockShared();
        lock.UnlockShared();
        return true;
    });
    EXPECT_TRUE(reader.WaitFor(10000)) << "a second reader had to wait";
    BackgroundCall<bool> writer([&] {
        lock.Lock();
        lock.Unlock();
        return true;
    });
    EXPECT_FALSE(writer.WaitFor(100)) << "the writer got in beside a reader";
    lock.UnlockShared();
    EXPECT_TRUE(writer.WaitFor(10000));

    lock.Lock();
    BackgroundCall<bool> blocked([&] {
        lock.LockShared();
        lock.UnlockShared();
        return true;
    });
    EXPECT_FALSE(blocked.WaitFor(100)) << "a reader got in beside the writer";
    lock.Unlock();
    EXPECT_TRUE(blocked.WaitFor(10000));
}

TEST(SharedMutex, UnlockingALockNobodyHoldsChangesNothing)
{
    SharedMutex lock;
    // Unlocking a free lock must not be stored up. If it were, the Lock further down would leave
    // room for a second writer.
    lock.Unlock();
    lock.UnlockShared();
    lock.Lock();
    lock.Unlock();
    lock.Unlock();
    lock.Lock();
    BackgroundCall<bool> other([&] {
        lock.Lock();
        lock.Unlock();
        return true;
    });
    EXPECT_FALSE(other.WaitFor(100)) << "a stray unlock let a second writer in";
    lock.Unlock();
    EXPECT_TRUE(other.WaitFor(10000));
}

TEST(SharedMutex, ManyThreadsNeverFindAWriterBesideAnyoneElse)
{
    SharedMutex lock;
    // A plain int on purpose: the lock under test is its only protection.
    int writers = 0;  // changed only under the exclusive lock
    std::atomic<int> readersInside{0};
    std::atomic<int> violations{0};
    long long total = 0;
    ASSERT_TRUE(RunThreads(16, [&](int thread) {
        for (int i = 0; i < 400; ++i) {
            // The 400 values of i + thread are consecutive, so every thread writes 100 times and
            // reads 300 times. 16 threads make 1600 writes, and an update lost between two writers
            // would leave total short.
            if ((i + thread) % 4 == 0) {
                std::lock_guard<SharedMutex> hold(lock);
                if (++writers != 1 || readersInside.load() != 0)
                    ++violations;
                ++total;
                --writers;
            } else {
                std::shared_lock<SharedMutex> hold(lock);
                ++readersInside;
                if (writers != 0)
                    ++violations;
                --readersInside;
            }
        }
    }));
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(total, 16 * 100);
}
