// An Orchestrator link for the tests of its neighbours: each member a test
// sets answers in its place; the others behave as the link with nothing
// installed (no cards, no conversations, the base rights and checks).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/neighbours.hpp"

namespace corvex::test {

struct LinkCalls {
    std::function<void(const std::string&)> registration_ended = {};
};

class FunctionLink final : public agents::OrchestratorLink {
public:
    explicit FunctionLink(LinkCalls calls) : m_calls(std::move(calls)) {}

    void forget_conversation(const std::string&) override {}
    std::string with_brief(const std::string&, std::string text) override { return text; }
    std::string with_worker_brief(const std::string&, std::string text) override { return text; }
    void forget_worker(const std::string&) override {}
    void registration(const std::string&, SessionEvent, bool) override {}
    void registration_ended(const std::string& session) override {
        if (m_calls.registration_ended) m_calls.registration_ended(session);
    }

private:
    LinkCalls m_calls;
};

// Installs a `FunctionLink` as the app's Orchestrator link.
inline void install_link(LinkCalls calls) {
    agents::set_neighbours(agents::Neighbours{.orchestrator = std::make_shared<FunctionLink>(std::move(calls))});
}

}  // namespace corvex::test
