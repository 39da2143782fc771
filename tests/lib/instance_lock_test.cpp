/*
 * Takes a file lock in fresh temporary directories and tells three outcomes apart: a held lock, an
 * empty value when another holder has it, and an error when the file cannot be opened. The result
 * is therefore checked twice, first for an error and then for a lock.
 */
#include "lib/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace corvex::lib {
namespace {

using namespace std::chrono_literals;

TEST(InstanceLock, ALeftoverLockFileIsTakenAtOnce) {
    test::TempDir dir;
    test::write_file(dir / "instance.lock", "left by a crashed copy");
    auto started = std::chrono::steady_clock::now();
    auto lock = take_instance_lock(dir / "instance.lock");
    ASSERT_TRUE(lock) << lock.error().message;
    ASSERT_TRUE(*lock);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
    EXPECT_EQ(test::read_file(dir / "instance.lock"), "left by a crashed copy");  // never truncated
    // Without close-on-exec a program started from this process would inherit the descriptor and
    // could keep the lock held after its owner closed it.
    EXPECT_TRUE(::fcntl((*lock)->get(), F_GETFD) & FD_CLOEXEC);
}

TEST(InstanceLock, AHeldLockIsReportedAfterAllAttempts) {
    test::TempDir dir;
    auto first = take_instance_lock(dir / "instance.lock");
    ASSERT_TRUE(first && *first);
    auto started = std::chrono::steady_clock::now();
    // The first lock is still in scope in this same process, so two opens of one file must
    // conflict. Five attempts of 40 ms must take 200 ms, so a wait follows the last attempt too.
    auto second = take_instance_lock(dir / "instance.lock", {.count = 5, .wait = 40ms});
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_FALSE(*second);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
}

TEST(InstanceLock, TheLockIsFreeOnceItsHolderClosesIt) {
    test::TempDir dir;
    {
        auto first = take_instance_lock(dir / "instance.lock");
        ASSERT_TRUE(first && *first);
    }
    // With a single attempt, no retry can hide a lock that is released late.
    auto again = take_instance_lock(dir / "instance.lock", {.count = 1, .wait = 1ms});
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again);
}

TEST(InstanceLock, AFileThatCannotBeOpenedIsAnError) {
    test::TempDir dir;
    auto lock = take_instance_lock(dir / "missing" / "instance.lock");
    ASSERT_FALSE(lock);
    EXPECT_NE(lock.error().message.find("could not be opened"), std::string::npos);
}

}  // namespace
}  // namespace corvex::lib
