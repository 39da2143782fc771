/*
 * Decides who pays for a Claude session and turns the answer into an environment, a note or a
 * refusal. `for_session` settles the simple cases first and then calls `session_gateway`, which
 * looks at the remembered refusal, the usage state and the cached key before it asks for a new
 * one. The reason for a missing gateway is not returned but left in the shared cache, so
 * `last_mint_state` has to be read after `session_gateway`. `off_gateway` then decides whether a
 * session without the gateway may start at all.
 */
#include "gateway_state/decision.hpp"

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "cloud/account_scope.hpp"
#include "companion/cloud_doc.hpp"
#include "gateway_state/gateway_state.hpp"
#include "roles/launch.hpp"
#include "usage_state/usage_state.hpp"

namespace corvex::gateway_state {
namespace {

const Json* dec_member(const Json& doc, std::string_view key) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
}

// Reaching the gateway proves an earlier refusal outdated, so the record on disk is removed before
// the result is passed on.
SessionGateway dec_on_gateway(SessionGateway found) {
    if (auto path = record_path()) clear_refusal(*path);
    return found;
}

}  // namespace

std::optional<SessionGateway> session_gateway() {
    const Json usage = usage_state::state(true);
    // A refusal still in force ends the attempt without another key request; its state is noted so
    // that `fallback_hint` can name the reason.
    if (auto refusal = active_refusal()) {
        note_state(*refusal);
        return std::nullopt;
    }
    const Json* ok = dec_member(usage, "ok");
    const bool read = ok && ok->is_boolean() && ok->get<bool>();
    const Json* credit = read ? dec_member(usage, "model_credit") : nullptr;
    if (credit && credit->is_object() && usage_state::no_model_credit(*credit)) {
        note_state(std::string("no_credit"));
        return std::nullopt;
    }
    if (credit && credit->is_object()) {
        if (const Json* s = dec_member(*credit, "state"); s && s->is_string() && s->get_ref<const std::string&>() == "hard") {
            // Unlike `note_state`, this also drops the cached key. `for_session` finds "stopped"
            // afterwards and refuses the session instead of falling back.
            store_if_current(account_scope::epoch(), [](const std::optional<Cached>&) {
                return Cached{std::nullopt, Json{{"state", "stopped"}}};
            });
            return std::nullopt;
        }
    }
    if (read) {
        if (const Json* url = dec_member(usage, "gateway_base_url"); url && url->is_string()) {
            const std::string_view trimmed = utf8::trim(url->get_ref<const std::string&>());
            if (gateway_url_ok(trimmed)) {
                // A null state wipes an older reason such as "stopped" while the cached key stays.
                // The result carries no key expiry, so `ttl_ms` uses its default of 3,480,000 ms,
                // which is 58 minutes.
                note_state(std::nullopt);
                return dec_on_gateway(SessionGateway{std::string(trimmed), std::nullopt});
            }
        }
    }
    if (auto key = with_tagged(now_us())) return dec_on_gateway(SessionGateway{key->base_url, key->expires_us});

    // Both values are taken before the request, which may take long: the epoch exposes an account
    // switch during the wait, and the key's lifetime is judged from the moment of asking.
    const std::uint64_t epoch = account_scope::epoch();
    const std::int64_t asked_at = now_us();
    auto [reading, key] = [&]() -> std::pair<Json, std::optional<GatewayKey>> {
        auto output = ask_for_key();
        if (!output) return {failed(), std::nullopt};
        return parse(*output, asked_at);
    }();
    const Json* reading_ok = dec_member(reading, "ok");
    const bool understood = reading_ok && reading_ok->is_boolean() && reading_ok->get<bool>();
    const bool current = store_if_current(epoch, [&](const std::optional<Cached>& same) -> std::optional<Cached> {
        // An understood answer replaces key and view together, even when it brings no key, so a
        // refusal also ends the use of an older key.
        if (understood) return Cached{key, reading};
        // After a failed request a key of the same account survives if it was still good when
        // asked, for instance one stored by a parallel call. Its state becomes null; without such
        // a key the cache is emptied.
        if (same && same->key && asked_at < sat_sub(same->key->expires_us, kMarginUs))
            return Cached{same->key, Json{{"state", nullptr}}};
        return std::nullopt;
    });
    // An answer for an account that has since been left must not put its refusal on disk for the
    // next one.
    if (current) {
        if (auto path = record_path()) record_refusal(*path, reading, asked_at);
    }
    // The key is read back through the cache, not taken from `key`, so one that belongs to an
    // ended epoch or ran too close to its expiry during the wait is not used.
    if (auto fresh = with_tagged(now_us())) return dec_on_gateway(SessionGateway{fresh->base_url, fresh->expires_us});
    return std::nullopt;
}

std::string override_hint(const std::vector<std::string>& names) {
    std::string joined;
    for (const auto& name : names) {
        if (!joined.empty()) joined += ", ";
        // The names come from the person's files and end up in a terminal.
        joined += cloud::clean(name, 200);
    }
    return "Claude's own settings set " + joined +
           ", which would replace Corvex's model gateway, so this session uses your own subscription. Remove them to "
           "use your Corvex balance.\r\n";
}

std::string hint_for(const std::optional<std::string>& state) {
    return why_not(state) + std::string(kOwnEnding) + "\r\n";
}

std::string fallback_hint() { return hint_for(last_mint_state()); }

// The order decides which reason the person reads: the first failing check wins, and no key is
// requested until the earlier ones have passed. A missing helper gets the general sentence of
// `why_not`, since no state belongs to it.
Balance for_session(bool wanted, bool offered, const std::vector<std::string>& overrides, bool helper) {
    if (!wanted) return Own{};
    if (!offered) return Fallback{std::string(kNotOffered)};
    if (!overrides.empty()) return Fallback{override_hint(overrides)};
    if (!helper) return Fallback{hint_for(std::nullopt)};
    if (auto gateway = session_gateway()) return Gateway{claude_vars(*gateway, now_us())};
    if (last_mint_state() == std::optional<std::string>("stopped")) return Stopped{std::string(kUsedUp)};
    return Fallback{fallback_hint()};
}

std::int64_t ttl_ms(const SessionGateway& gateway, std::int64_t now) {
    if (!gateway.key_expires_us) return kTtlDefaultMs;
    // The margin is taken off first, then the rest is clamped: 600 s left gives 600,000 ms, while
    // 10 s left, or a key already past its margin, gives the minimum of 60,000 ms.
    const std::int64_t left_us = sat_sub(sat_sub(*gateway.key_expires_us, kMarginUs), now);
    return std::clamp<std::int64_t>(left_us / 1000, kTtlMinMs, kTtlMaxMs);
}

EnvPairs claude_vars(const SessionGateway& gateway, std::int64_t now) {
    return {
        {"ANTHROPIC_BASE_URL", gateway.base_url},
        {"ANTHROPIC_AUTH_TOKEN", ""},
        {"ANTHROPIC_API_KEY", ""},
        {"CLAUDE_CODE_API_KEY_HELPER_TTL_MS", std::to_string(ttl_ms(gateway, now))},
    };
}

// Turns a terminal note into a bare reason that fits in brackets: "Your Corvex plan has no model
// credit, so this session uses your own subscription." with its line end becomes "Your Corvex plan
// has no model credit".
std::string reason_of(std::string_view note) {
    std::string_view text = note;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n' ||
                             text.back() == '\v' || text.back() == '\f'))
        text.remove_suffix(1);
    // This has to stay the beginning of `kOwnEnding` and of the matching words in `override_hint`
    // and `kNotOffered`; otherwise a refusal would also claim that the session runs.
    constexpr std::string_view kCut = ", so this session uses your own subscription";
    if (auto at = text.find(kCut); at != std::string_view::npos) text = text.substr(0, at);
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    return std::string(text);
}

std::expected<std::optional<std::string>, std::string> off_gateway(Balance balance, const OffContext& ctx) {
    auto role_refusal = [&](const std::optional<std::string>& reason) {
        return roles::corvex_refusal(ctx.role, reason, [&](const std::string& model) {
            return ctx.lists ? ctx.lists(ctx.catalogue, model) : false;
        });
    };
    auto queen_refusal = [&](const std::optional<std::string>& reason) {
        if (ctx.orchestrator_refusal) return ctx.orchestrator_refusal(reason);
        std::string out = "The Orchestrator is set to run on models from Corvex, and Corvex cannot serve it now";
        if (reason) out += " (" + *reason + ")";
        return out + ", so it did not start.";
    };
    // A stopped balance refuses the session whatever its role or model, so it is handled before
    // the context is looked at.
    if (auto* stopped = std::get_if<Stopped>(&balance)) return std::unexpected(std::move(stopped->text));
    if (auto* fallback = std::get_if<Fallback>(&balance)) {
        const std::string reason = reason_of(fallback->note);
        if (ctx.orchestrator) {
            if (ctx.orchestrator_on_corvex) return std::unexpected(queen_refusal(reason));
            return std::optional<std::string>(std::move(fallback->note));
        }
        // A role that cannot do without Corvex turns the note into a refusal; otherwise the
        // session starts and the note is shown in full.
        if (auto refused = role_refusal(reason)) return std::unexpected(std::move(*refused));
        return std::optional<std::string>(std::move(fallback->note));
    }
    // The remaining kinds carry no note, so a refusal here is given without a reason and success
    // returns an empty optional.
    if (ctx.orchestrator) {
        if (ctx.orchestrator_on_corvex) return std::unexpected(queen_refusal(std::nullopt));
        return std::optional<std::string>();
    }
    if (auto refused = role_refusal(std::nullopt)) return std::unexpected(std::move(*refused));
    return std::optional<std::string>();
}

std::pair<attach::ClaudePlan, std::optional<access::EnvList>> plan_claude_settings(
    const std::optional<access::SessionAccess>& access, const PlanSteps& steps) {
    attach::ClaudePlan plan = steps.plan(access);
    // The first plan stands if there is no access to replace or if it includes the key helper. The
    // empty second value tells the caller that no own environment was fetched.
    if (!access || plan.api_key_helper) return {std::move(plan), std::nullopt};
    if (access->provider != "Corvex balance") return {std::move(plan), std::nullopt};
    access::EnvList own = steps.own_env ? steps.own_env() : access::EnvList{};
    std::optional<access::SessionAccess> again = steps.access_again ? steps.access_again() : std::nullopt;
    // A second answer that again names the balance is discarded, or the new plan would rest on the
    // very access that just failed to get a helper.
    if (again && again->provider == "Corvex balance") again.reset();
    return {steps.plan(again), std::move(own)};
}

// Keep this in step with `from_decision`: each kind maps to one counterpart there, with the
// environment or text carried over unchanged.
models_catalog::Decision to_decision(const Balance& balance) {
    using Kind = models_catalog::Decision::Kind;
    return std::visit(
        [](const auto& b) -> models_catalog::Decision {
            using T = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<T, Own>) return {.kind = Kind::Own};
            else if constexpr (std::is_same_v<T, Gateway>) return {.kind = Kind::Balance, .env = b.env};
            else if constexpr (std::is_same_v<T, Fallback>) return {.kind = Kind::OwnWithNote, .text = b.note};
            else return {.kind = Kind::Refused, .text = b.text};
        },
        balance);
}

Balance from_decision(const models_catalog::Decision& d) {
    using Kind = models_catalog::Decision::Kind;
    switch (d.kind) {
        case Kind::Balance: return Gateway{d.env};
        case Kind::OwnWithNote: return Fallback{d.text};
        case Kind::Refused: return Stopped{d.text};
        case Kind::Own: break;
    }
    // `Own`, and a value outside the listed kinds, both end here on the person's own subscription.
    return Own{};
}

}  // namespace corvex::gateway_state
