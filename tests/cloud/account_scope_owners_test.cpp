// Every account-scoped cache, the cloud's own included, fills its forget slot
// itself: once it kept a value through its own module, an account switch
// leaves nothing of the ended epoch in it, though every slot started empty.
#include "cloud/account_scope.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "../gateway/gateway_fixture.hpp"
#include "agents/models_catalog.hpp"
#include "bus/members.hpp"
#include "bus/presence.hpp"
#include "cloud/cloud.hpp"
#include "cloud/sync_state.hpp"
#include "cloud/task_cache.hpp"
#include "docs/reads.hpp"
#include "gateway_state/gateway_state.hpp"
#include "graph/relations.hpp"
#include "hostfs/hostfs.hpp"
#include "knowledge/project.hpp"
#include "team_sign/plan_updates.hpp"
#include "usage_state/usage_state.hpp"

namespace corvex::account_scope {
namespace {

// Runs twelve account caches through one cycle: fill the cache by way of its own module, check
// that it holds something, advance the account epoch, check that it is empty. The table of owners
// supplies the two functions for each cache and the answers the fake companion gives while it is
// filled. The fixture empties all forget slots and the caches before and after the test. A cache
// can therefore pass only if its module registered its own forget function while keeping the
// value.
class AccountScopeOwners : public test::GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        reset_all();
    }
    void TearDown() override {
        reset_all();
        GatewayTest::TearDown();
    }
    static void reset_all() {
        // Slots are numbered from 0 without gaps, so the cast reaches each one, and the empty
        // function removes whatever was registered there.
        for (std::size_t i = 0; i < kSlots; ++i) set_forget(static_cast<Slot>(i), {});
        testing::reset_seen();
        // With the slots empty, a switch would no longer reach these caches, so they are cleared
        // directly. A leftover value would make kept true although keep stored nothing.
        cloud::forget_all();
        cloud::testing::clear();
        models_catalog::testing::reset();
        usage_state::testing::reset();
        gateway_state::testing::reset();
        knowledge::testing::clear_cache();
        docs::testing::clear_cache();
        graph::testing::clear();
        plan_updates::clear();
    }
};

// One row of the table: how a cache is filled and how to tell whether it holds something.
struct Owner {
    const char* name;
    Json scenario;  // the fake companion's answers; null: none asked
    // Called with the project folder; caches that do not depend on a folder ignore it. The result
    // is dropped, because what counts is the value left in the cache.
    std::function<void(const std::string& project)> keep;
    // Looks at the cache without filling it, since it is asked again after the switch.
    std::function<bool()> kept;
};

// Joins a command line and its reply into one entry for the fake: {"cloud", "status"} with a
// "stdout" reply becomes an object with both "args" and "stdout".
Json cli(std::vector<std::string> args, Json answer) {
    answer["args"] = std::move(args);
    return answer;
}

TEST_F(AccountScopeOwners, ASwitchForgetsWhatEachCacheKept) {
    // Plan updates and the graph are filled by handing over a value directly. They read the epoch
    // at that moment, so the value belongs to the account that the next switch ends.
    const Owner owners[] = {
        {"status card",
         {{"cli",
           {cli({"cloud", "status", "--json"},
                {{"json", {{"connected", true}, {"available", true}, {"user", {{"id", "u1"}}}, {"role", "member"}}}}),
            cli({"cloud", "status"}, {{"stdout", "Workspace: Acme\n"}})}}},
         [](const std::string& folder) { (void)cloud::status(folder, true); },
         [] { return cloud::testing::cached_entries() > 0; }},
        {"shared tasks",
         nullptr,
         [](const std::string&) { (void)cloud::shared_once("tasks", false, [] { return Json{{"ok", true}}; }); },
         [] {
             // The slot may not exist at all or may exist without a value; both count as nothing
             // kept.
             const auto slot = cloud::testing::slot("tasks");
             return slot && slot->value.has_value();
         }},
        {"members", nullptr, [](const std::string&) { (void)members::read(); }, [] { return members::testing::kept(); }},
        {"presence",
         {{"cli", {cli({"cloud", "worker", "list"}, {{"stdout", "wkr_me1 busy\n"}})}}},
         [](const std::string&) { (void)presence::own_workers(); },
         [] { return presence::testing::kept(); }},
        {"sync state",
         {{"cli", {cli({"cloud", "sync", "status", "--json"}, {{"json", {{"contract", "local-read/1"}, {"kind", "cloud.sync"}, {"running", true}}}})}}},
         [](const std::string&) { (void)sync_state::state(true); },
         [] { return sync_state::testing::kept(); }},
        {"usage",
         nullptr,
         [](const std::string&) {
             // A fixed answer takes the place of the real loader, so filling this cache does not
             // depend on usage data from outside.
             usage_state::testing::set_loader([] { return Json{{"ok", true}, {"quotas", Json::array()}}; });
             (void)usage_state::state(true);
         },
         [] { return usage_state::testing::kept(); }},
        {"knowledge",
         {{"cli", {cli({"knowledge", "export", "--format", "json"}, {{"json", {{"facts", {{{"value", "a fact"}}}}}}})}}},
         [](const std::string& folder) { (void)knowledge::project(folder, false); },
         [] { return knowledge::testing::cache_size() > 0; }},
        {"plan updates",
         nullptr,
         [](const std::string& folder) { (void)plan_updates::CACHE.keep(account_scope::epoch(), folder, Json::object()); },
         [] { return plan_updates::CACHE.size() > 0; }},
        {"gateway state",
         nullptr,
         [](const std::string&) { gateway_state::note_state(std::string("no_credit")); },
         [] { return gateway_state::testing::cache().has_value(); }},
        {"models catalogue",
         nullptr,
         [](const std::string&) { (void)models_catalog::state(true); },
         [] { return models_catalog::testing::kept(); }},
        {"docs",
         {{"cli", {cli({"cloud", "docs", "list", "--json"}, {{"json", {{"contract", "local-read/1"}, {"pages", {{{"id", "p"}, {"title", "p"}}}}}}})}}},
         [](const std::string& folder) { (void)docs::pages_at(*hostfs::At::of(std::nullopt), folder, false); },
         [] { return docs::testing::cache_size() > 0; }},
        {"graph",
         nullptr,
         [](const std::string& folder) { graph::testing::keep(account_scope::epoch(), folder, Json::object()); },
         [] { return graph::testing::cache_size() > 0; }},
    };
    // All owners share one test run, so slots filled by earlier rows stay registered and are
    // called again at later switches.
    for (const Owner& owner : owners) {
        // A row without answers gets an empty scenario of its own.
        fake->scenario(owner.scenario.is_null() ? Json::object() : owner.scenario);
        owner.keep(project.string());
        // Without this check a cache that was never filled would pass the check after the switch.
        // A failure here ends the whole test, while one after the switch lets the remaining owners
        // run.
        ASSERT_TRUE(owner.kept()) << owner.name << " kept nothing, so the case shows nothing";
        account_scope::advance();
        EXPECT_FALSE(owner.kept()) << owner.name << " still holds a value of the ended account";
    }
}

}  // namespace
}  // namespace corvex::account_scope
