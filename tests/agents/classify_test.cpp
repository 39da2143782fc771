/*
 * Checks, by tables of texts, how an agent's error output is sorted into usage limits, billing
 * trouble, lost sign-in and refusals by the model service, and how a front end's name maps to its
 * subscription provider. Each row pairs one text with its exact answer, and a loop passes the rows
 * to the function under test. No state is shared between rows.
 */
#include "agents/classify.hpp"

#include <gtest/gtest.h>

namespace corvex::agents {
namespace {

TEST(AgentErrorClassifiers, LimitTexts) {
    struct Case {
        const char* text;
        bool limit;
    };
    // In the reset wordings the word "limit" is not enough: "limit resets at 5pm" counts because a
    // time follows, while "limit resets." does not. Context and token limits expect false even
    // when a reset time is given, since waiting does not cure them.
    const Case cases[] = {
        {"You've hit your limit", true},
        {"Usage limit reached", true},
        {"RESOURCE_EXHAUSTED", true},
        {"Rate Limit exceeded", true},
        {"error: rate_limit", true},
        {"Subscription limit", true},
        {"Your limit will reset soon", true},
        {"Quota exceeded for today", true},
        {"You exceeded your current quota", true},
        {"429 Too Many Requests", true},
        {"Limit resets at 5pm", true},
        {"limit resets in 2h", true},
        {"limit resets tomorrow", true},
        {"The limit reset at noon", true},
        {"context limit resets at 5pm", false},
        {"resets in 2h because of the token limit", false},
        {"resets at 5pm", false},
        {"limit resets.", false},
        {"the limit reset", false},
        {"", false},
        {"context window full", false},
        // The Kelvin sign lower-cases to "k", so this names a token limit.
        {"TO\xE2\x84\xAA" "EN LIMIT, resets at 5", false},
    };
    // EXPECT lets the loop go on after a failed row, and the streamed text names that row.
    for (const auto& c : cases) EXPECT_EQ(limit_text(c.text), c.limit) << c.text;
}

TEST(AgentErrorClassifiers, BillingTexts) {
    struct Case {
        const char* text;
        bool billing;
    };
    // The bare word "billing" must stay false, so a message that merely mentions the subject is
    // not taken for a payment problem.
    const Case cases[] = {
        {"BILLING_ERROR", true},
        {"Your credit balance is too low", true},
        {"credit balance too low", true},
        {"This model is not available on your plan", true},
        {"Your organization does not have access to Claude", true},
        {"Please check your plan and billing details", true},
        {"insufficient_quota", true},
        {"billing", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(billing_text(c.text), c.billing) << c.text;
}

TEST(AgentErrorClassifiers, AccessReasons) {
    struct Case {
        const char* text;
        std::optional<std::string> reason;
    };
    // Sign-in trouble wins when a text names both: "invalid api key and billing_error" expects
    // signed_out. A rate limit gives no access reason.
    const Case cases[] = {
        {"authentication_failed", "signed_out"},
        {"API Error: authentication_error", "signed_out"},
        {"Authentication required", "signed_out"},
        {"Invalid API key · Please run /login", "signed_out"},
        {"invalid x-api-key", "signed_out"},
        {"invalid_api_key", "signed_out"},
        {"Incorrect API key provided", "signed_out"},
        {"Not logged in", "signed_out"},
        {"You are not signed in", "signed_out"},
        {"Please log in", "signed_out"},
        {"please sign in again", "signed_out"},
        {"OAuth token has expired", "signed_out"},
        {"OAuth token revoked", "signed_out"},
        {"invalid api key and billing_error", "signed_out"},
        {"Credit balance is too low", "billing"},
        {"INSUFFICIENT_QUOTA", "billing"},
        {"", std::nullopt},
        {"rate limit", std::nullopt},
        {"\xC4\xB0NVALID API KEY", std::nullopt},  // capital I with dot lowers to "i" and a combining dot
    };
    for (const auto& c : cases) EXPECT_EQ(access_reason(c.text), c.reason) << c.text;
}

// The service's own error bodies, as Gemini CLI and Codex pass them on.
TEST(AgentErrorClassifiers, ServiceRefusalsAreSaidInWords) {
    // The sentence is built from the message inside the error object. The code is put in brackets
    // when that object holds one; the 400 in front of the third row's JSON lies outside it and is
    // dropped. A full stop is added when the message lacks one, so "No such model" gains it and
    // the first row does not end in two. Words after the JSON give nullopt, but trailing newlines
    // do not.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"({"error":{"code":400,"message":"The stand-in refused this request.","status":"invalid_request_error"}})",
         "The model service refused the request (400): The stand-in refused this request."},
        {R"({"type":"error","error":{"type":"invalid_request_error","message":"No such model"}})",
         "The model service refused the request: No such model."},
        {"API Error: 400 {\"type\":\"error\",\"error\":{\"message\":\"Refused\"}}\n\n",
         "The model service refused the request: Refused."},
        {R"({"error":{"message":"  "}})", std::nullopt},
        {R"({"error":"plain text"})", std::nullopt},
        {R"({"type":"error","message":"no error member"})", std::nullopt},
        {R"({"error":{"message":"cut off")", std::nullopt},
        {"Here is some JSON you asked for: {\"error\":{\"message\":\"x\"}} and more words after it", std::nullopt},
        {"The stand-in refused this request.", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, said] : cases) EXPECT_EQ(service_refusal(text), said) << text;
}

TEST(AgentErrorClassifiers, SubscriptionProviders) {
    EXPECT_EQ(subscription_provider("claude"), "anthropic");
    EXPECT_EQ(subscription_provider("codex"), "openai");
    EXPECT_EQ(subscription_provider("gemini"), "google");
    EXPECT_EQ(subscription_provider("copilot"), "github");
    // The match is on the exact lower-case name; other input comes back unchanged, the empty
    // string included.
    EXPECT_EQ(subscription_provider("Codex"), "Codex");
    EXPECT_EQ(subscription_provider("qwen"), "qwen");
    EXPECT_EQ(subscription_provider(""), "");
}

}  // namespace
}  // namespace corvex::agents
