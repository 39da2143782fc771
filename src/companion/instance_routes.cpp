#include "companion/instance_routes.hpp"

#include <algorithm>
#include <utility>

#include "base/json_parse.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "companion/instance.hpp"
#include "companion/instance_channel.hpp"

namespace corvex::instance {

using SteadyClock = std::chrono::steady_clock;

namespace {

bool is_unreserved(unsigned char c) {
    return text::is_ascii_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return text::lower_ascii(x) == text::lower_ascii(y);
           });
}

const std::string* string_member(const Json& doc, const char* key) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

constexpr std::size_t kShortTextChars = 160;

RouteRead read_on(const std::optional<Channel>& channel, std::string_view kind,
                  const std::optional<std::string>& path_value, const Params& params, std::chrono::milliseconds limit) {
    if (!channel) return RouteRead{RouteRead::Unavailable{}};
    auto r = route(channel->caps, kind, "GET");
    if (!r) return RouteRead{RouteRead::Unavailable{}};
    auto t = target(*r, path_value, params);
    if (!t) return RouteRead{RouteRead::Unavailable{}};
    return read_within(channel->socket, *t, kind, limit);
}

}  // namespace

std::optional<Json> Reply::json() const& {
    if (doc) return doc;
    auto parsed = parse_json(utf8::trim(body));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::optional<Json> Reply::json() && {
    if (doc) return std::move(doc);
    return std::as_const(*this).json();
}

std::optional<Reply> RouteRead::reply() const& {
    if (const auto* r = std::get_if<Reply>(&outcome)) return *r;
    return std::nullopt;
}

std::optional<Reply> RouteRead::reply() && {
    if (auto* r = std::get_if<Reply>(&outcome)) return std::move(*r);
    return std::nullopt;
}

std::optional<Json> route(const Json& caps, std::string_view kind, std::string_view method) {
    if (!caps.is_object()) return std::nullopt;
    auto routes = caps.find("routes");
    if (routes == caps.end() || !routes->is_array()) return std::nullopt;
    for (const auto& r : *routes) {
        const std::string* k = string_member(r, "kind");
        const std::string* m = string_member(r, "method");
        if (k && *k == kind && m && equal_ignoring_ascii_case(*m, method)) return r;
    }
    return std::nullopt;
}

std::optional<Json> get_route(std::string_view kind) {
    auto channel = channel_with(Wait::No);
    if (!channel) return std::nullopt;
    return route(channel->caps, kind, "GET");
}

std::string enc(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        }
    }
    return out;
}

std::optional<std::string> target(const Json& route, const std::optional<std::string>& path_value,
                                  const Params& params) {
    const std::string* path_text = string_member(route, "path");
    if (!path_text) return std::nullopt;
    std::string path = *path_text;
    if (auto open = path.find('{'); open != std::string::npos) {
        auto close = path.find('}', open + 1);
        if (close == std::string::npos || !path_value) return std::nullopt;
        path.replace(open, close - open + 1, enc(*path_value));
    } else if (path_value) {
        return std::nullopt;  // a value is never dropped silently
    }

    std::vector<std::string_view> accepted;
    if (auto it = route.find("params"); it != route.end() && it->is_array()) {
        for (const auto& p : *it) {
            if (p.is_string()) accepted.push_back(p.get_ref<const std::string&>());
        }
    }
    auto accepts = [&](std::string_view key) { return std::find(accepted.begin(), accepted.end(), key) != accepted.end(); };

    if (auto project = route.find("project"); project != route.end() && project->is_boolean() && project->get<bool>()) {
        const bool all = accepts("all") && std::any_of(params.begin(), params.end(), [](const auto& p) {
                             return p.first == "all" && p.second == "true";
                         });
        const bool rooted = std::any_of(params.begin(), params.end(), [](const auto& p) {
            return p.first == "project_root" && !p.second.empty();
        });
        if (!all && !rooted) return std::nullopt;
    }

    std::string query;
    for (const auto& [key, value] : params) {
        if (!accepts(key)) continue;
        if (value.size() >= 2 && value.starts_with("--")) continue;
        query.append(query.empty() ? "?" : "&").append(key).append("=").append(enc(value));
    }
    return path + query;
}

std::optional<Reply> answer(std::uint16_t status, std::string_view body) {
    std::string text = utf8::lossy(body);
    auto doc = parse_json(utf8::trim(text));
    if (!doc) return std::nullopt;
    const std::string* contract = string_member(*doc, "contract");
    if (!contract || *contract != "local-read/1") return std::nullopt;
    return Reply{.body = std::move(text), .ok = status >= 200 && status <= 299, .doc = std::move(*doc)};
}

std::string short_text(std::string_view body) {
    const std::string text = utf8::lossy(body);
    std::string out;
    std::size_t chars = 0;
    bool pending_space = false;
    bool cut = false;
    std::size_t pos = 0;
    while (auto c = utf8::next(text, pos)) {
        if (utf8::is_space(*c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) {
            if (chars == kShortTextChars) {
                cut = true;
                break;
            }
            out.push_back(' ');
            ++chars;
            pending_space = false;
        }
        if (chars == kShortTextChars) {
            cut = true;
            break;
        }
        utf8::append(out, *c);
        ++chars;
    }
    if (cut) out += "\u2026";
    return out;
}

RouteRead read_within(const fs::path& socket, std::string_view target_text, std::string_view kind,
                      std::chrono::milliseconds limit) {
    const auto started = SteadyClock::now();
    auto exchange = http_with(socket, "GET", target_text, std::nullopt, limit);
    const auto elapsed = SteadyClock::now() - started;
    const std::string label = "socket GET " + std::string(kind);
    if (!exchange) {
        record(label, elapsed, false);
        invalidate();
        if (exchange.error().is_connect() || elapsed < limit) return RouteRead{RouteRead::Failed{exchange.error()}};
        return RouteRead{RouteRead::TimedOut{limit}};
    }
    if (auto reply = answer(exchange->status, exchange->body)) {
        record(label, elapsed, reply->ok);
        return RouteRead{std::move(*reply)};
    }
    record(label, elapsed, false);
    return RouteRead{RouteRead::Status{.status = exchange->status, .text = short_text(exchange->body)}};
}

RouteRead read_route_within(std::string_view kind, const std::optional<std::string>& path_value,
                            const Params& params, std::chrono::milliseconds limit) {
    return read_on(channel_with(Wait::No), kind, path_value, params, limit);
}

std::optional<Reply> get(std::string_view kind, const std::optional<std::string>& path_value, const Params& params) {
    return read_route_within(kind, path_value, params, kReadLimit).reply();
}

std::optional<Reply> get_now(std::string_view kind, const std::optional<std::string>& path_value,
                             const Params& params) {
    return read_on(channel_now(), kind, path_value, params, kReadLimit).reply();
}

}  // namespace corvex::instance
