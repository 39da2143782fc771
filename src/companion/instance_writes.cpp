/*
 * Sends posts and tool calls to the companion's service and sorts what comes back by how certain
 * the effect is. The post functions differ only in how they form the target; post_core takes the
 * channel, calls that function with the capabilities, makes one exchange, judges it, records it
 * and drops the channel unless a document came back. Tool calls skip the routes: tool_request
 * sends to a fixed path, tool_answer judges the body, and tool_write turns that judgement into a
 * Posted. No call here sends its request a second time.
 */
#include "companion/instance_writes.hpp"

#include <functional>

#include "base/json_parse.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "companion/instance.hpp"

namespace corvex::instance {

using SteadyClock = std::chrono::steady_clock;

namespace {

// Compact JSON; text that is not UTF-8 is replaced rather than refused, so
// that serialising never fails.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The pointer leads into doc and is valid only while doc lives unchanged. A value that is no
// object is treated like one without the key, so callers need no type check of their own first.
const Json* member(const Json& doc, const char* key) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
}

// The first POST route (method in any case) of `kind` at exactly `path`.
std::optional<Json> route_at(const Json& caps, std::string_view kind, std::string_view path) {
    auto routes = member(caps, "routes");
    if (!routes || !routes->is_array()) return std::nullopt;
    for (const auto& r : *routes) {
        const Json* k = member(r, "kind");
        const Json* p = member(r, "path");
        const Json* m = member(r, "method");
        // An entry with a missing or non-string member is passed over and does not end the search;
        // the type check must come before get_ref, which throws on another type.
        if (k && k->is_string() && *k == kind && p && p->is_string() && *p == path && m && m->is_string() &&
            text::lower_ascii(m->get_ref<const std::string&>()) == "post") {
            return r;
        }
    }
    return std::nullopt;
}

std::string status_sentence(std::uint16_t status) { return "the Corvex service answered " + std::to_string(status); }

// Steps shared by every post: channel, target, one exchange, its outcome,
// its record, and forgetting the channel unless it answered.
Posted post_core(std::string_view label, const Json& body, const Headers& headers,
                 const std::function<std::optional<std::string>(const Json& caps)>& form_target,
                 std::chrono::milliseconds limit = kReadLimit) {
    auto channel = channel_with(Wait::Yes);
    // Both early returns leave before anything is sent, so they make no record and do not drop the
    // channel.
    if (!channel) return Posted{Posted::NotOffered{}};
    auto t = form_target(channel->caps);
    if (!t) return Posted{Posted::NotOffered{}};

    const auto started = SteadyClock::now();
    auto exchange = http_with(channel->socket, "POST", *t, compact(body), limit, headers);
    Posted posted;
    if (!exchange) {
        // Only a failed connection shows that the request was not delivered; a later failure
        // leaves open whether the write took place.
        if (exchange.error().is_connect()) {
            posted.outcome = Posted::NotOffered{};
        } else {
            posted.outcome = Posted::Unconfirmed{exchange.error().text};
        }
    } else if (auto reply = answer(exchange->status, exchange->body)) {
        posted.outcome = Posted::Answered{std::move(*reply)};
    } else if (exchange->status == 404 || exchange->status == 405) {
        // A 404 that carries a document was already taken as answered above, with ok false. Only a
        // bare 404 or 405 means not offered; a bare 500 becomes unconfirmed.
        posted.outcome = Posted::NotOffered{};
    } else {
        posted.outcome = Posted::Unconfirmed{status_sentence(exchange->status)};
    }
    const auto* answered = std::get_if<Posted::Answered>(&posted.outcome);
    record(std::string("socket POST ") + std::string(label), SteadyClock::now() - started,
           answered && answered->reply.ok);
    // A document that reports a failure still keeps the channel, since the service did answer;
    // every other outcome forgets it.
    if (!answered) invalidate();
    return posted;
}

}  // namespace

Posted post_with(std::string_view kind, const Json& body, const Headers& headers) {
    return post_within(kind, body, headers, kReadLimit);
}

Posted post_within(std::string_view kind, const Json& body, const Headers& headers, std::chrono::milliseconds limit) {
    std::string root;
    // A missing or non-string project_root leaves root empty. For a route marked project, target
    // then gives none, and the post ends as NotOffered before any exchange.
    if (const Json* r = member(body, "project_root"); r && r->is_string()) root = r->get<std::string>();
    return post_core(
        kind, body, headers,
        [&](const Json& caps) -> std::optional<std::string> {
            auto r = route(caps, kind, "POST");
            if (!r) return std::nullopt;
            return target(*r, std::nullopt, Params{{"project_root", root}});
        },
        limit);
}

Posted post(std::string_view kind, const Json& body) { return post_with(kind, body, {}); }

Posted post_at(std::string_view kind, std::string_view path, const std::optional<std::string>& path_value,
               const Json& body) {
    // The label is the listed path, not the filled one: "/v1/items/{id}" with the value "a b" is
    // sent to "/v1/items/a%20b" but noted under "/v1/items/{id}".
    return post_core(path, body, {}, [&](const Json& caps) -> std::optional<std::string> {
        auto r = route_at(caps, kind, path);
        if (!r) return std::nullopt;
        return target(*r, path_value, {});
    });
}

Posted post_path(std::string_view kind, std::string_view path, const Json& body) {
    return post_core(path, body, {}, [&](const Json& caps) -> std::optional<std::string> {
        // The route only has to exist. The path is sent as it stands, without target, so no
        // placeholder is filled and the project rule is not applied.
        if (!route_at(caps, kind, path)) return std::nullopt;
        return std::string(path);
    });
}

Exchange tool_request(std::string_view name, const Json& arguments, const std::optional<std::string>& project_root,
                      Wait wait) {
    auto channel = channel_with(wait);
    // Without a channel the last cached socket is still tried, which suits a fixed path that needs
    // no capabilities. When there is neither, the caller gets a connect failure and nothing is
    // recorded.
    std::optional<fs::path> socket = channel ? std::optional<fs::path>(channel->socket) : cached_socket();
    if (!socket) return std::unexpected(Fail::connect());

    Json request = Json::object();
    request["name"] = std::string(name);
    request["arguments"] = arguments;
    if (project_root) request["projectRoot"] = *project_root;

    const auto started = SteadyClock::now();
    auto exchange = http_with(*socket, "POST", "/v1/tools/call", compact(request), kToolLimit);
    record("socket POST tool " + std::string(name), SteadyClock::now() - started,
           exchange && exchange->status == 200);
    if (!exchange) invalidate();
    return exchange;
}

std::string tool_text(const Json& value) {
    const Json* content = member(value, "content");
    if (!content || !content->is_array()) return {};
    std::string out;
    bool first = true;
    for (const auto& part : *content) {
        const Json* t = member(part, "text");
        if (!t || !t->is_string()) continue;
        // The flag, not an empty out, decides on the separator, so an empty first text still
        // counts: "" and "a" give a line feed followed by "a".
        if (!first) out += '\n';
        out += t->get_ref<const std::string&>();
        first = false;
    }
    return out;
}

ToolAnswer tool_answer(std::uint16_t status, std::string_view body) {
    auto doc = parse_json(body);
    if (!doc) return ToolAnswer{ToolAnswer::None{}};
    if (status == 200) {
        const Json* result = member(*doc, "result");
        if (!result || result->is_null()) return ToolAnswer{ToolAnswer::Refusal{"Corvex answered without a result."}};
        const Json* is_error = member(*result, "isError");
        if (is_error && is_error->is_boolean() && is_error->get<bool>()) {
            std::string text = tool_text(*result);
            if (utf8::trim(text).empty()) return ToolAnswer{ToolAnswer::Refusal{"Corvex refused the call."}};
            return ToolAnswer{ToolAnswer::Refusal{std::move(text)}};
        }
        return ToolAnswer{ToolAnswer::Result{*result}};
    }
    // Any status but 200 lands here, even 201. A 400 with {"error":{"code":5}} is refused with the
    // text {"code":5}; a 500 with {} gives None.
    const Json* error = member(*doc, "error");
    if (!error) return ToolAnswer{ToolAnswer::None{}};
    return ToolAnswer{ToolAnswer::Refusal{error->is_string() ? error->get<std::string>() : compact(*error)}};
}

ToolAnswer tool_call(std::string_view name, const Json& arguments, const std::optional<std::string>& project_root) {
    auto exchange = tool_request(name, arguments, project_root, Wait::No);
    if (!exchange) return ToolAnswer{ToolAnswer::None{}};
    return tool_answer(exchange->status, exchange->body);
}

Posted tool_write(std::string_view name, const Json& arguments, const std::optional<std::string>& project_root) {
    auto exchange = tool_request(name, arguments, project_root, Wait::Yes);
    if (!exchange) {
        if (exchange.error().is_connect()) return Posted{Posted::NotOffered{}};
        return Posted{Posted::Unconfirmed{exchange.error().text}};
    }
    // This check must come before tool_answer, which judges a 200 without a result as a refusal.
    // That refusal would leave below as Answered with ok true, although nothing confirms the
    // write. A 200 whose body is not JSON ends here too.
    if (exchange->status == 200) {
        auto doc = parse_json(exchange->body);
        const Json* result = doc ? member(*doc, "result") : nullptr;
        if (!result || result->is_null()) return Posted{Posted::Unconfirmed{std::string(kNoResultWrite)}};
    }
    auto judged = tool_answer(exchange->status, exchange->body);
    if (std::holds_alternative<ToolAnswer::None>(judged.outcome)) {
        if (exchange->status == 404 || exchange->status == 405) return Posted{Posted::NotOffered{}};
        return Posted{Posted::Unconfirmed{status_sentence(exchange->status)}};
    }
    // No parsed document is kept in this Reply, so its json() parses the body when asked.
    return Posted{Posted::Answered{Reply{.body = utf8::lossy(exchange->body), .ok = exchange->status == 200}}};
}

}  // namespace corvex::instance
