// The fixture of the policy, usage and local companion tests: the gateway
// fixture (private home, the shared fake companion first on PATH and on the
// login PATH, a project folder) with this folder's caches emptied, and its
// commands run as the dispatcher runs them.
#pragma once

#include <string>

#include "attach/gateway_usage.hpp"
#include "attach/policy_layers.hpp"
#include "command/registry.hpp"
#include "gateway/gateway_fixture.hpp"
#include "gateway/local_setup.hpp"

namespace corvex::test {

class GatewayUseTest : public GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        gateway_usage::testing::reset();
    }
    void TearDown() override {
        gateway_usage::testing::set_clock({});
        gateway_usage::testing::reset();
        gateway_usage::testing::set_window(0);
        local_setup::testing::set_limit(std::chrono::nanoseconds(0));
        GatewayTest::TearDown();
    }

    static Result<Json> command(const std::string& name, Json payload) {
        command::Registry registry;
        policy_layers::register_commands(registry);
        gateway_usage::register_commands(registry);
        local_setup::register_commands(registry);
        command::Call call(name, std::move(payload), nullptr, nullptr);
        return (*registry.find(name))(call);
    }

    // Moves the usage caches' clock.
    void usage_later(std::chrono::seconds by) {
        m_usage_offset += by;
        const auto offset = m_usage_offset;
        gateway_usage::testing::set_clock([offset] { return gateway_usage::testing::Clock::now() + offset; });
    }

private:
    std::chrono::seconds m_usage_offset{0};
};

}  // namespace corvex::test
