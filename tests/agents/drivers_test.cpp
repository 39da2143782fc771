/*
 * Checks the two registries behind the session commands: one maps a driver id to a driver, the
 * other a session to the id of its driver. session_driver goes through both, so a fault in either
 * shows in its answer. The tests cover replacement, missing entries, locks poisoned by an
 * exception, and driver code that calls back into the registries.
 */
#include "agents/drivers.hpp"

#include <gtest/gtest.h>

#include "agents/control.hpp"
#include "agents/orchestrator_link.hpp"
#include "agents/fake_driver.hpp"

namespace corvex::agents {
namespace {

using fakes::FakeDriver;

// Poisons a registry by throwing while its guard is alive; the guard is released during unwinding,
// and the exception is swallowed so the test can go on.
template <class T>
void damage(Poisonable<T>& registry) {
    try {
        auto held = registry.lock();
        ASSERT_TRUE(held);
        throw std::runtime_error("failed while holding the lock");
    } catch (const std::runtime_error&) {
    }
}

TEST(DriverRegistry, UnknownIdsAreNotAvailable) {
    register_driver(std::make_shared<FakeDriver>("acp"));
    // Ids are matched exactly, so "ACP" is unknown although "acp" is registered.
    for (const char* id : {"claude-pty", "osc", "terminal", "ACP"}) {
        auto d = driver(id);
        ASSERT_FALSE(d) << id;
        EXPECT_EQ(d.error().message, std::string("The ") + id + " driver is not available in this build.");
    }
    EXPECT_TRUE(driver("acp"));
}

TEST(DriverRegistry, ALaterDriverReplacesAnEarlierOneThatStaysUsable) {
    auto first = std::make_shared<FakeDriver>("acp");
    register_driver(first);
    // The returned reference shares ownership, which keeps the first driver alive once the
    // registry holds the second.
    DriverRef looked_up = driver("acp").value();
    auto second = std::make_shared<FakeDriver>("acp");
    register_driver(second);

    EXPECT_EQ(driver("acp").value().get(), second.get());
    first.reset();  // only the earlier caller holds it now
    ASSERT_TRUE(looked_up->prompt("s", "still works", {}));
    EXPECT_EQ(static_cast<FakeDriver&>(*looked_up).count("prompt"), 1);
    EXPECT_EQ(looked_up.use_count(), 1);  // the registry released it
}

TEST(RunningRegistry, LaterRecordWinsAndForgettingEndsTheLookup) {
    auto acp = std::make_shared<FakeDriver>("acp");
    auto stream = std::make_shared<FakeDriver>("claude-stream");
    register_driver(acp);
    register_driver(stream);

    note_running("s1", "acp");
    // Noting a session again overwrites its entry, so one session has one driver at a time.
    note_running("s1", "claude-stream");
    EXPECT_EQ(session_driver("s1").value().get(), stream.get());

    forget_running("s1");
    auto gone = session_driver("s1");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "This session's agent is not running.");
    forget_running("never-there");  // nothing to do, nothing fails
    EXPECT_FALSE(session_driver("never-there"));
}

TEST(RunningRegistry, EntryForAMissingDriverGivesTheDriverError) {
    // Noting does not check that the driver exists; the lookup reports it.
    note_running("s1", "terminal");
    auto d = session_driver("s1");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message, "The terminal driver is not available in this build.");
}

TEST(RunningRegistry, DamagedRegistryFailsLookupsAndIgnoresChanges) {
    register_driver(std::make_shared<FakeDriver>("acp"));
    note_running("s1", "acp");
    damage(running());
    auto d = session_driver("s1");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message, "poisoned lock: another task failed inside");
    // Neither change can report failure: both must return quietly on a poisoned lock.
    note_running("s2", "acp");
    forget_running("s1");
    EXPECT_FALSE(running().lock());
    // The driver registry is a separate lock and still answers.
    EXPECT_TRUE(driver("acp"));
}

// A driver whose own code reaches into both registries: were either lock held
// while driver code runs, these calls would deadlock.
class ReentrantDriver : public FakeDriver {
public:
    ReentrantDriver() : FakeDriver("acp") {}
    // register_driver is given no name apart from the driver, so it has to ask for one; that call
    // must come before the registry is locked.
    std::string_view id() const override {
        (void)driver("claude-stream");
        return "acp";
    }
    Status prompt(const std::string& session, const std::string& text, const std::vector<std::string>& files) override {
        note_running("other", "acp");
        (void)session_driver(session);
        (void)driver("acp");
        return FakeDriver::prompt(session, text, files);
    }
    void stop(const std::string& session) override {
        // The entry noted here is looked up by the test once await_stop has returned, as proof
        // that the stop got past the registry calls.
        note_running("after-stop", "acp");
        (void)session_driver(session);
        FakeDriver::stop(session);
    }
};

TEST(DriverRegistry, NoRegistryLockIsHeldWhileDriverCodeRuns) {
    auto reentrant = std::make_shared<ReentrantDriver>();
    register_driver(reentrant);
    note_running("s1", "acp");
    ASSERT_TRUE(prompt_session("s1", "hi", {}));
    EXPECT_TRUE(session_driver("other"));
    // An empty link: stop_session has to work without an attachment.
    AttachLink no_attachment;
    stop_session("s1", no_attachment, *stand_in_orchestrator());
    await_stop("s1");
    EXPECT_EQ(reentrant->count("stop"), 1);
    EXPECT_TRUE(session_driver("after-stop"));
}

TEST(DriverRegistry, DamagedDriverRegistryFailsLookupsAndDropsNewDrivers) {
    register_driver(std::make_shared<FakeDriver>("acp"));
    note_running("s1", "acp");
    damage(driver_registry());

    auto d = driver("acp");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message, "poisoned lock: another task failed inside");
    // The running entry is intact, so this error comes from the second step, the lookup of the
    // driver.
    auto through_session = session_driver("s1");
    ASSERT_FALSE(through_session);
    EXPECT_EQ(through_session.error().message, "poisoned lock: another task failed inside");

    auto dropped = std::make_shared<FakeDriver>("claude-stream");
    register_driver(dropped);
    // A count of one shows that the refused registration kept no copy of the driver.
    EXPECT_EQ(dropped.use_count(), 1);
}

}  // namespace
}  // namespace corvex::agents
