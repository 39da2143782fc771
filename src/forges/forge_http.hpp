// The two services every REST forge call needs: a sign-in taken from git's
// credential helper, and one request made by curl.
//
// The app keeps no forge password or token. `authorization` asks git for the
// login it keeps for the forge's HTTPS address, anew on every call, and never
// stores, approves or rejects it; the credential lives only in the returned
// header value. `http` hands that value to curl through a configuration on
// curl's standard input, so neither it nor the address, the headers or the
// body ever appears among curl's arguments (anyone can read a command line
// under /proc), in a sentence, a log line or a file.
//
// Both run their child through `piped`: the project's one runner with the
// input written from its waiting loop, the whole process group ended at the
// limit, both outputs capped.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/json.hpp"
#include "forges/pr_forges.hpp"
#include "platform/process.hpp"

namespace corvex::pr_forges {

// What `piped` saw of a child.
struct PipedDone {
    std::string out;  // standard output, UTF-8 with invalid sequences replaced
    bool success = false;  // exit code 0
    std::string err;  // standard error, decoded the same way
};
struct PipedTimedOut {};
struct PipedFailed {
    std::string why;  // the system's text of a failed start, wait or write
};
// Standard output passed its cap: the child's group was ended.
struct PipedTooLarge {};
using Piped = std::variant<PipedDone, PipedTimedOut, PipedFailed, PipedTooLarge>;

// Runs `command` with `input` on its standard input (written as the pipe
// takes it, from the runner's waiting loop), keeping at most `out_cap` bytes
// of standard output and 64 KiB of standard error. At `limit` the whole
// process group is ended (TERM, then KILL) and reaped: `PipedTimedOut`. A
// child that ends without taking all of its input is `PipedFailed` with the
// write's error text, whatever its exit code.
Piped piped(process::Command command, std::string input, std::chrono::nanoseconds limit, std::uint64_t out_cap);

// The credential question for `forge`: "protocol=https", "host=", "path=",
// each line ended by a line feed, then an empty line. Also the key under
// which the question is held while a helper answers it.
std::string question(const Forge& forge);
// The host that question asks about and the sentences name.
std::string sign_in_host(const Forge& forge);

// The Authorization value from a credential helper's answer ("username=" and
// "password=" lines, the later of a kind winning; no user name reads as
// empty), or none without a non-empty password or when `helper_ok` is false.
std::optional<std::string> basic_of(std::string_view helper_out, bool helper_ok);

// The complete Authorization value, "Basic " and the Base64 of
// "user:password", from `git credential fill` run in `folder`. Errors, each a
// whole sentence: a plain-http Bitbucket Server or Gitea base (before git
// runs); the same question already being answered (at once, without waiting);
// "git: " and the runner's text; the helper not answering within the limit
// (its whole group is ended); no password, an empty one, or a helper that
// failed.
[[nodiscard]] Result<std::string> authorization(const std::filesystem::path& folder, const Forge& forge);

// An HTTP status (never 0) and the answer's body as JSON (null when it is
// empty or not JSON). Every status, 4xx and 5xx included, is an answer.
struct HttpAnswer {
    std::uint16_t status = 0;
    Json body;
};

// The configuration curl reads from its standard input for one request; the
// body, when given, is sent as compact JSON.
std::string curl_config(std::string_view method, std::string_view url, std::string_view authorization,
                        const std::optional<Json>& body);

// One request through curl found on the login PATH ("-q", "--config", "-"
// and nothing else among its arguments). No redirect is followed and only
// the address's own protocol is allowed. Errors: "curl was not found on the
// login PATH."; "curl did not start: " and the runner's text; "The forge did
// not answer in time." after 75 s; a larger answer than the cap; curl's own
// error text (masked) or "The forge did not answer." when no status came.
[[nodiscard]] Result<HttpAnswer> http(std::string_view method, std::string_view url,
                                      std::string_view authorization, const std::optional<Json>& body);

// `text` as one double-quoted value of a curl configuration: backslash,
// double quote, line feed, carriage return and tab escaped; everything else
// as it is.
std::string q(std::string_view text);
// `text` percent-encoded byte by byte for one query value: ASCII letters,
// digits and "-", "_", ".", "~" stay; every other byte is "%XX" in upper case.
std::string enc(std::string_view text);

// The limits, changeable by tests.
struct Limits {
    std::chrono::nanoseconds helper = std::chrono::seconds(15);
    std::chrono::nanoseconds curl = std::chrono::seconds(75);
};
namespace testing {
// Sets the limits until the next call; `Limits{}` restores them.
void set_limits(Limits limits);
}  // namespace testing

}  // namespace corvex::pr_forges
