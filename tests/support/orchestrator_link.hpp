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
    std::function<Json()> tools = {};
    std::function<std::optional<std::string>(agents::CallerKind, std::string_view)> authorize = {};
    std::function<std::optional<std::string>(std::string_view, agents::CallerKind)> expect = {};
    std::function<void(const std::string&)> forget_caller = {};
    std::function<void(const std::string&)> registration_ended = {};
};

class FunctionLink final : public agents::OrchestratorLink {
public:
    explicit FunctionLink(LinkCalls calls) : m_calls(std::move(calls)) {}

    CardAnswer answer_card(const std::string&, const std::string& request_id, const std::string&) override {
        return request_id.starts_with("cloud-gate-") ? CardAnswer::AlreadyAnswered : CardAnswer::NotACard;
    }
    void deny_open_cards(const std::string&) override {}
    void forget_conversation(const std::string&) override {}
    std::string with_brief(const std::string&, std::string text) override { return text; }
    std::string with_worker_brief(const std::string&, std::string text) override { return text; }
    void forget_worker(const std::string&) override {}
    void forget_caller(const std::string& session) override {
        if (m_calls.forget_caller) m_calls.forget_caller(session);
    }
    void registration(const std::string&, SessionEvent, bool) override {}
    Json tools() override { return m_calls.tools ? m_calls.tools() : OrchestratorLink::tools(); }
    std::optional<std::string> authorize(agents::CallerKind kind, std::string_view tool) override {
        return m_calls.authorize ? m_calls.authorize(kind, tool) : OrchestratorLink::authorize(kind, tool);
    }
    std::optional<std::string> expect(std::string_view session, agents::CallerKind kind) override {
        return m_calls.expect ? m_calls.expect(session, kind) : OrchestratorLink::expect(session, kind);
    }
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
