// What the relations, anchor and memory tests share: a private home with the
// shared fake companion on PATH (also for the login environment), the
// relations cache and the account clock reset, and the front-end commands of
// both modules behind one dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../companion/companion_fixture.hpp"
#include "app/state_setup.hpp"
#include "cloud/account_scope.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "graph/commands.hpp"
#include "graph/relations.hpp"
#include "memory/commands.hpp"
#include "memory/memory.hpp"
#include "support/recording_host.hpp"

namespace corvex::test {

class GraphTest : public CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        graph::testing::clear();
        memory::drop_cache();
        account_scope::testing::reset_seen();
        auto registry = std::make_shared<command::Registry>();
        graph::register_commands(*registry);
        memory::register_commands(*registry);
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
        state = app::make_app_state({.data_dir = app_data()});
        dispatcher->manage(state);
        project = (root() / "project").string();
        fs::create_directories(project);
    }
    void TearDown() override {
        dispatcher.reset();
        account_scope::testing::set_clock({});
        memory::testing::set_clock({});
        graph::testing::clear();
        memory::drop_cache();
        CompanionTest::TearDown();
    }

    // The call's answer, or "!" and its rejection.
    Json call(const std::string& name, const Json& args) {
        auto a = invoke(*dispatcher, name, command::Payload(args), std::chrono::seconds(90));
        EXPECT_TRUE(a.answered) << name;
        if (a.value) return *a.value;
        return Json("!" + a.rejection);
    }

    // The command-line runs that begin with `head` (a look for the service
    // may run the companion too).
    std::vector<std::vector<std::string>> runs_of(const std::vector<std::string>& head) const {
        std::vector<std::vector<std::string>> out;
        for (auto& r : fake->runs()) {
            if (r.size() >= head.size() && std::equal(head.begin(), head.end(), r.begin())) out.push_back(std::move(r));
        }
        return out;
    }

    // Waits (at most 60 s) until `n` runs beginning with `head` were logged.
    bool wait_runs(const std::vector<std::string>& head, std::size_t n) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (runs_of(head).size() < n) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Stops the account caches' clock at the first call and moves it by `by`
    // each time: the time the reads in between take never counts.
    void advance_accounts(std::chrono::seconds by) {
        m_accounts += by;
        if (!m_accounts_base) m_accounts_base = account_scope::Clock::now();
        const auto base = *m_accounts_base;
        const auto offset = m_accounts;
        account_scope::testing::set_clock([base, offset] { return base + offset; });
    }

    RecordingHost host;
    std::unique_ptr<command::Dispatcher> dispatcher;
    std::shared_ptr<app::AppState> state;
    std::string project;

private:
    std::chrono::seconds m_accounts{0};
    std::optional<account_scope::Clock::time_point> m_accounts_base;
};

}  // namespace corvex::test
