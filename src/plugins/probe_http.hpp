// Server tests over HTTP: streamable HTTP (one POST per message, the answer
// as JSON or as a short event stream) and the older server-sent events
// (a long GET stream names where to post). Every request is made by curl,
// driven entirely by a configuration on its standard input: no URL, header
// or body reaches its command line, which every user can read in /proc.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "plugins/probe.hpp"

namespace corvex::plugins {

// The deadline of an HTTP or SSE test.
inline constexpr auto kHttpLimit = std::chrono::seconds(15);
// The largest answer body or single event read.
inline constexpr std::size_t kHttpBodyMax = 4194304;
// The most header names one response head may hold.
inline constexpr std::size_t kHttpHeaderNames = 200;

// The text as one double-quoted value of a curl configuration (base/text,
// which the forges' curl runs use too).
using text::curl_q;

// One running curl request: its output lines, its error output's head.
struct Http {
    Peer peer;
};

[[nodiscard]] Result<Http> http_start(const std::string& url, std::string_view method, const Pairs& headers,
                                      const std::optional<std::string>& body, std::int64_t seconds);

struct Head {
    std::uint16_t status = 0;
    std::map<std::string, std::string> headers;  // lower-cased names
};
[[nodiscard]] Result<Head> http_head(Http& http, Clock::time_point deadline);

struct Event {
    std::string name;
    std::string data;
};
std::optional<Event> next_event(Http& http, Clock::time_point deadline);

std::string status_text(std::uint16_t status);

struct Asked {
    std::optional<Json> answer;
    std::optional<std::string> session;
};
[[nodiscard]] Result<Asked> http_ask(const std::string& url, const Pairs& headers,
                                     const std::optional<std::string>& session, const Json& request, bool want_answer,
                                     std::uint64_t id, Clock::time_point deadline);

struct Origin {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Origin&) const = default;
};
std::optional<Origin> origin(std::string_view url);

// The endpoint an SSE stream named, resolved against the stream's address.
std::string resolve_endpoint(std::string_view stream_url, std::string_view endpoint);

Json test_http(const Entry& entry, const EnvMap& map);
Json test_sse(const Entry& entry, const EnvMap& map);

}  // namespace corvex::plugins
