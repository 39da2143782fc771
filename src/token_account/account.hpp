// The token account: tokens per live session and per role, what passed the
// gateway's model proxy and what did not, and the tokens of each merged task
// with its live and closed sessions. Pure: it reads no file and runs nothing.
// Every count and sum is 64-bit unsigned and saturates instead of wrapping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "attach/report.hpp"
#include "base/json.hpp"
#include "orchestrator/queen_usage.hpp"
#include "token_account/ledger.hpp"

namespace corvex::token_account {

enum class Attribution { Proxy, NotViaProxy, NotAttributed, Unknown };

// "proxy", "not_via_proxy", "not_attributed", "unknown".
const char* attribution_name(Attribution a);

// By the proxy line's label and flag: none "unknown"; "Not attributed"
// always not attributed; off not via proxy; "Session" or "Your setup" proxy;
// "Instance" not attributed; anything else not via proxy. Exact labels.
Attribution attribution(const std::optional<attach::Part>& proxy);

// One live session, read.
struct Row {
    std::optional<queen_usage::Tokens> tokens;
    std::string key;
    std::string name;
    std::optional<std::string> role;
    std::optional<std::string> spawned_by;
    std::optional<attach::Part> proxy;
};

struct MergeIn {
    std::uint64_t task = 0;
    std::optional<std::string> mr;
    std::optional<std::string> sha;
};

// One counted conversation, live or closed.
struct Member {
    std::optional<queen_usage::Tokens> tokens;
    std::string key;
    std::string name;
    std::string id;
    std::vector<std::string> aliases;  // keys of closed rows of the same conversation
    std::optional<std::string> spawned_by;
    bool closed = false;
    Attribution attribution = Attribution::Unknown;
};

struct Bucket {
    std::uint64_t sessions = 0;
    queen_usage::Tokens tokens;
};

struct NotCounted {
    Bucket bucket;
    std::vector<std::string> names;
    std::uint64_t not_via_proxy = 0;
    std::uint64_t not_attributed = 0;
    std::uint64_t unknown = 0;
};

struct RoleTokens {
    std::string role;
    Bucket bucket;
};

struct SessionTokens {
    std::string key;
    std::string name;
    std::string role;
    Attribution attribution = Attribution::Unknown;
    queen_usage::Tokens tokens;
    bool transcript = false;
};

struct MergeTokens {
    std::uint64_t task = 0;
    std::optional<std::string> mr;
    std::optional<std::string> sha;
    std::vector<std::string> sessions;
    Bucket counted;
    Bucket not_counted;
    std::uint64_t closed = 0;
    std::uint64_t missing = 0;
    bool verified = false;
};

struct Account {
    std::vector<SessionTokens> sessions;
    std::vector<RoleTokens> by_role;
    Bucket counted;
    NotCounted not_counted;
    std::vector<MergeTokens> merges;
};

// `a + b`, the largest value when it would overflow.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
// The four counts' sum, saturating.
std::uint64_t total_of(const queen_usage::Tokens& t);

// The account of the live rows (with their conversation ids, in the same
// order), the ledger's rows and the merges asked about (then up to 12 of the
// ledger's newest tasks).
Account account_with_ids(const std::vector<Row>& rows, const std::vector<std::string>& ids,
                         const std::vector<Closed>& ledger, const std::vector<MergeIn>& merges);

// The sessions of one merge: those whose name carries its task, and those
// they started (also through a closed row of the same conversation), to a
// fixed point.
MergeTokens merge_tokens(const std::vector<Member>& members, const MergeIn& merge);

// The answer's JSON, members in their documented order.
Json to_json(const Account& account);

}  // namespace corvex::token_account
