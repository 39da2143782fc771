// The fixture of the companion's context and intel tests: the companion
// client's fixture (private home, the shared fake `cor-vex` first on PATH)
// plus a profile that keeps the fake on the login shell's PATH, a project
// folder, and the capabilities caches emptied before and after.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../companion/companion_fixture.hpp"
#include "app/command_modules.hpp"
#include "companion/cloud_run.hpp"
#include "companion/instance_channel.hpp"
#include "gateway/testing.hpp"
#include "gateway_helpers.hpp"

namespace corvex::test {

class GatewayTest : public CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        gateway::testing::reset();
        // The system profile of a login shell sets PATH afresh; the person's
        // own profile puts the fake companion first again, as an installed
        // companion would be found.
        write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        project = root() / "project";
        fs::create_directories(project);
    }
    void TearDown() override {
        gateway::testing::set_clock({});
        gateway::testing::reset();
        instance::testing::set_shell_limit(std::chrono::nanoseconds(0));
        instance::set_held(false);
        CompanionTest::TearDown();
    }

    // The health page's facts of the proxy and Claude Code, as the app hands them in.
    const health::Facts facts = app::health_facts();

    // Moves the clocks of the client and of the capabilities caches.
    void later(std::chrono::seconds by) {
        advance(by);
        m_offset += by;
        const auto offset = m_offset;
        gateway::testing::set_clock([offset] { return gateway::testing::Clock::now() + offset; });
    }

    // No service, and none may be started: the command line alone answers.
    static void service_down() { instance::set_held(true); }

    // Starts the fake's service with these capabilities and routes.
    void service_up(const Json& scenario) const {
        fake->scenario(scenario);
        fake->start_service();
    }

    // A capabilities document: `routes`, and any further members.
    static Json caps(Json routes, Json more = Json::object()) {
        Json doc = {{"kind", "capabilities"}, {"version", "9.9.9"}, {"routes", std::move(routes)}};
        for (auto& [k, v] : more.items()) doc[k] = v;
        return doc;
    }

    // A GET route of a document kind.
    static Json get_route(const std::string& kind, const std::string& path, Json params = Json::array(),
                          bool project_route = false) {
        return {{"kind", kind}, {"method", "GET"}, {"path", path}, {"params", std::move(params)},
                {"project", project_route}};
    }

    // How many times the companion ran with exactly these arguments.
    int runs_of(const std::vector<std::string>& argv) const { return fake->count(argv); }

    fs::path project;

private:
    std::chrono::seconds m_offset{0};
};

}  // namespace corvex::test
