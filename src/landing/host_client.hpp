// The client of the Landing host's HTTP API on this computer. The host's
// state folder holds "api/addr" (its loopback address) and "api/token" (the
// sign-in it expects from this app); each exchange is one curl run with the
// token only inside the configuration on curl's standard input.
//
// Before each run the port must show, in /proc/net/tcp, a listening socket
// on 127.0.0.1 owned by this user: the token is never sent to a port that
// another user's program holds. A port that fails the check counts as no
// HTTP answer.
//
// Every operation blocks (file reads and a child program): call it from the
// blocking pool. The greeting cache is the only state, under one mutex that
// is never held across an exchange.
#pragma once

#include <chrono>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace corvex::weave_client {

inline constexpr std::string_view kNotSetUp = "Landing is not set up on this computer.";
inline constexpr std::string_view kUnreadable = "Landing on this computer gave an answer Corvex Code cannot read.";
inline constexpr std::string_view kUnreachable = "Could not reach Landing on this computer.";
inline constexpr std::uint16_t kDefaultPort = 7341;
inline constexpr std::size_t kBodyMax = 524288;

struct Host {
    std::filesystem::path addr;
    std::filesystem::path token;
};

struct HostReply {
    std::uint16_t code = 0;
    std::string body;
};

// Why a call failed: not set up (no text of its own), or a sentence.
struct Fail {
    enum class Kind { NotSetUp, Message };
    Kind kind = Kind::NotSetUp;
    std::string message;
    static Fail not_set_up() { return Fail{}; }
    static Fail of(std::string sentence) { return Fail{Kind::Message, std::move(sentence)}; }
    static std::string text(const Fail& fail);
};

struct HostProject {
    std::string name;
    std::string forge;
    std::string target_branch;
    std::string land_trigger;
    bool operator==(const HostProject&) const = default;
};

struct Land {
    std::string id;
    std::string project;
    std::uint64_t number = 0;
    std::string state;
    std::string head_sha;
    std::optional<std::string> task;
    std::optional<std::string> reason;
    std::optional<std::uint64_t> position;
    std::optional<std::string> held;
    std::optional<std::string> since;
    std::optional<std::string> web_url;
};

struct Unread {
    std::optional<std::uint64_t> number;
    std::optional<std::string> task;
    std::optional<std::string> project;
};

struct Lands {
    std::vector<Land> lands;
    std::vector<Unread> unread;
};

// The host's API files beside its status file; none without one.
std::optional<Host> host();

// "http://127.0.0.1:" and the port of the address file; none when the file
// does not exist; the address sentence for anything else than the exact form.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_addr(const std::filesystem::path& path);

std::string default_address();

// One exchange: GET `path`, or POST `body` as JSON. Code 0 (no HTTP answer)
// re-reads the address file and tries once more, then gives the host-down
// sentence.
[[nodiscard]] std::expected<HostReply, Fail> call(const Host& host, std::string_view path,
                                                 const std::optional<std::string>& body);

std::string host_down(std::string_view address);

// The body of a 200 or 202 answer, else the status's sentence.
[[nodiscard]] std::expected<std::string, std::string> ok_body(const HostReply& reply);

using Caller = std::function<std::expected<HostReply, Fail>(const Host&, std::string_view,
                                                            const std::optional<std::string>&)>;
using Clock = std::chrono::steady_clock;

// The projects the host serves: from the cache when it holds an entry for
// `key` from the same address younger than 300 s, else from a greeting.
[[nodiscard]] std::expected<std::vector<HostProject>, Fail> projects_via(const Host& host, const Caller& caller,
                                                                       const std::filesystem::path& key,
                                                                       const std::string& address,
                                                                       Clock::time_point now);
// Drops the cache entry of `key`, so that the next greeting asks the host.
void forget(const std::filesystem::path& key);

// The land list of a "/api/v1/lands" body: its last 512 entries.
[[nodiscard]] std::expected<Lands, std::string> lands_of(std::string_view body);

std::optional<Land> land(const Json* value);
std::optional<std::string> name(const Json* value);
std::optional<std::string> text(const Json* value);

// Whether /proc/net/tcp shows a listening socket on 127.0.0.1:`port` owned
// by this user, and none of another user's there.
bool own_listener(std::uint16_t port);

namespace testing {
void clear_greetings();
}  // namespace testing

}  // namespace corvex::weave_client
