/*
 * Sorts agents' error texts by fixed phrases and rewrites a service's JSON error body as a
 * sentence. The phrase checks run on the copy made by `lowered`, so a phrase added to a list must
 * be in lower case or it can never match. The functions keep no state and may be called in any
 * order, but one text can satisfy several of them.
 */
#include "agents/classify.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace corvex::agents {

namespace {

// A lower-case copy for matching ASCII phrases. Besides ASCII letters only two
// characters lower-case into ASCII: the Kelvin sign (to "k") and the capital I
// with dot above (to "i" and a combining dot). Every other character lowers to
// something outside ASCII and can never be part of a match, so its bytes are
// kept as they are.
std::string lowered(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if (text.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
            out += 'k';
            // The loop's own step skips the third byte. A sequence cut off at the end of the text
            // compares unequal and is copied byte by byte.
            i += 2;
        } else if (text.substr(i, 2) == "\xC4\xB0") {  // U+0130
            out += "i\xCC\x87";
            i += 1;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

template <std::size_t N>
bool holds_any(const std::string& haystack, const std::array<std::string_view, N>& needles) {
    for (auto n : needles) {
        if (haystack.find(n) != std::string::npos) return true;
    }
    return false;
}

bool holds(const std::string& haystack, std::string_view needle) {
    return haystack.find(needle) != std::string::npos;
}


}  // namespace

bool limit_text(std::string_view text) {
    static constexpr std::array<std::string_view, 10> kLimits = {
        "usage limit",     "rate limit",       "rate_limit",     "subscription limit",         "hit your limit",
        "limit will reset", "quota exceeded", "exceeded your current quota", "resource_exhausted", "too many requests"};
    static constexpr std::array<std::string_view, 4> kResets = {"resets ", "resets at", "resets in", "reset at "};
    std::string t = lowered(text);
    if (holds_any(t, kLimits)) return true;
    // A reset alone proves little, so the text must also speak of a limit, and not of a context or
    // token limit. "Your limit resets at 5pm" passes; "Connection resets in 5s" does not. The
    // exclusions do not apply to a text that already matched kLimits.
    if (holds_any(t, kResets)) return holds(t, "limit") && !holds(t, "context limit") && !holds(t, "token limit");
    return false;
}

// Can be true together with limit_text: "You exceeded your current quota, please check your plan
// and billing" matches both, so a caller that asks both must choose which goes first.
bool billing_text(std::string_view text) {
    static constexpr std::array<std::string_view, 7> kBilling = {
        "billing_error", "credit balance is too low", "credit balance too low", "not available on your plan",
        "does not have access to claude", "check your plan and billing", "insufficient_quota"};
    return holds_any(lowered(text), kBilling);
}

std::optional<std::string> access_reason(std::string_view text) {
    static constexpr std::array<std::string_view, 14> kSignedOut = {
        "authentication_failed", "authentication_error", "authentication required", "invalid api key",
        "invalid x-api-key",     "invalid_api_key",      "incorrect api key",       "run /login",
        "not logged in",         "not signed in",        "please log in",           "please sign in",
        "oauth token has expired", "oauth token revoked"};
    if (holds_any(lowered(text), kSignedOut)) return "signed_out";
    // Reached only when no sign-in phrase matched, which gives "signed_out" its precedence.
    // billing_text lowers the text itself, so it gets the original.
    if (billing_text(text)) return "billing";
    return std::nullopt;
}

std::string subscription_provider(std::string_view agent) {
    if (agent == "claude") return "anthropic";
    if (agent == "codex") return "openai";
    if (agent == "gemini") return "google";
    if (agent == "copilot") return "github";
    return std::string(agent);
}

std::optional<std::string> service_refusal(std::string_view text) {
    const auto open = text.find('{');
    // The offset counts bytes, and 40 itself still passes. In "API Error: 400 {...}" the brace is
    // at 15.
    if (open == std::string_view::npos) return std::nullopt;
    // What an agent adds before the body is a label ("API Error: 400"), never a sentence.
    if (open > 40) return std::nullopt;
    const std::string body = text::trimmed_ascii(text.substr(open));
    // Parsing reports bad JSON as a discarded value instead of throwing, and that value is not an
    // object. The body runs to the end of the text, so words after the closing brace also lead to
    // none.
    nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    const auto error = doc.find("error");
    if (error == doc.end() || !error->is_object()) return std::nullopt;
    const auto message = error->find("message");
    if (message == error->end() || !message->is_string()) return std::nullopt;
    std::string said = text::trimmed_ascii(message->get<std::string>());
    if (said.empty()) return std::nullopt;
    if (said.back() != '.' && said.back() != '!' && said.back() != '?') said += '.';
    std::string code;
    // Only an integer counts as the code; a textual one is passed over and the top-level "status"
    // is tried next. {"error":{"message":"Overloaded"},"status":529} becomes "The model service
    // refused the request (529): Overloaded."
    if (const auto c = error->find("code"); c != error->end() && c->is_number_integer()) code = std::to_string(c->get<long long>());
    if (code.empty())
        if (const auto c = doc.find("status"); c != doc.end() && c->is_number_integer()) code = std::to_string(c->get<long long>());
    return code.empty() ? "The model service refused the request: " + said
                        : "The model service refused the request (" + code + "): " + said;
}

}  // namespace corvex::agents
