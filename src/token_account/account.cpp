/*
 * Sums the tokens of live sessions and joins them with closed ledger rows to report on merged
 * tasks. account_with_ids first puts each live row into the counted or the not counted bucket,
 * then builds one member list in which closed rows of a conversation already listed are folded
 * into it. merge_tokens walks that list once for each task, following who started whom, and
 * to_json renders the finished Account. Closed rows affect only the merges; the session, role and
 * overall sums come from live rows alone.
 */
#include "token_account/account.hpp"

#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace corvex::token_account {

namespace {

constexpr std::size_t kLedgerTasksReported = 12;

// The session is counted even without tokens, so a bucket can show 3 sessions and the sums of only
// 2. The callers record that difference themselves, in transcript or missing.
void account_add(Bucket& b, const std::optional<queen_usage::Tokens>& t) {
    b.sessions = saturating_add(b.sessions, 1);
    if (!t) return;
    b.tokens.input = saturating_add(b.tokens.input, t->input);
    b.tokens.cache_read = saturating_add(b.tokens.cache_read, t->cache_read);
    b.tokens.cache_write = saturating_add(b.tokens.cache_write, t->cache_write);
    b.tokens.output = saturating_add(b.tokens.output, t->output);
}

// An absent role and one that trims to nothing both become "session" and so share one role entry.
std::string account_role_name(const std::optional<std::string>& role) {
    if (!role) return "session";
    const std::string_view trimmed = utf8::trim(*role);
    return trimmed.empty() ? std::string("session") : std::string(trimmed);
}

Json account_bucket_json(const Bucket& b) {
    Json o = Json::object();
    o["sessions"] = b.sessions;
    o["tokens"] = queen_usage::to_json(b.tokens);
    o["total"] = total_of(b.tokens);
    return o;
}

Json account_opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

const char* attribution_name(Attribution a) {
    switch (a) {
        case Attribution::Proxy: return "proxy";
        case Attribution::NotViaProxy: return "not_via_proxy";
        case Attribution::NotAttributed: return "not_attributed";
        case Attribution::Unknown: break;
    }
    return "unknown";
}

Attribution attribution(const std::optional<attach::Part>& proxy) {
    if (!proxy) return Attribution::Unknown;
    // Tested before the flag, so a part that is off but carries this label stays NotAttributed;
    // after the flag test it would come out as NotViaProxy.
    if (proxy->value == "Not attributed") return Attribution::NotAttributed;
    if (!proxy->on) return Attribution::NotViaProxy;
    if (proxy->value == "Session" || proxy->value == "Your setup") return Attribution::Proxy;
    if (proxy->value == "Instance") return Attribution::NotAttributed;
    return Attribution::NotViaProxy;
}

// Compares by subtraction because UINT64_MAX - b cannot wrap, while a + b can. With a = UINT64_MAX
// - 1 and b = 2 the limit is UINT64_MAX - 2; a is above it, so the result is UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::uint64_t total_of(const queen_usage::Tokens& t) {
    return saturating_add(saturating_add(t.input, t.cache_read), saturating_add(t.cache_write, t.output));
}

Account account_with_ids(const std::vector<Row>& rows, const std::vector<std::string>& ids,
                         const std::vector<Closed>& ledger, const std::vector<MergeIn>& merges) {
    Account account;
    for (const Row& row : rows) {
        const Attribution a = attribution(row.proxy);
        const std::string role = account_role_name(row.role);
        if (a == Attribution::Proxy) {
            account_add(account.counted, row.tokens);
            auto it = std::find_if(account.by_role.begin(), account.by_role.end(),
                                   [&](const RoleTokens& r) { return r.role == role; });
            // The iterator is taken from insert because growing the vector may invalidate the old
            // one, and the next line writes through it.
            if (it == account.by_role.end()) it = account.by_role.insert(account.by_role.end(), RoleTokens{role, {}});
            account_add(it->bucket, row.tokens);
        } else {
            account_add(account.not_counted.bucket, row.tokens);
            account.not_counted.names.push_back(row.name);
            std::uint64_t& reason = a == Attribution::NotViaProxy     ? account.not_counted.not_via_proxy
                                    : a == Attribution::NotAttributed ? account.not_counted.not_attributed
                                                                      : account.not_counted.unknown;
            reason = saturating_add(reason, 1);
        }
        // A row without tokens is listed with zero counts and transcript false, which sets it
        // apart from a session that was read and had used nothing.
        account.sessions.push_back(SessionTokens{.key = row.key,
                                                 .name = row.name,
                                                 .role = role,
                                                 .attribution = a,
                                                 .tokens = row.tokens.value_or(queen_usage::Tokens{}),
                                                 .transcript = row.tokens.has_value()});
    }
    // Largest total first; the stable sort leaves roles with equal totals in the order in which
    // they first appeared.
    std::stable_sort(account.by_role.begin(), account.by_role.end(), [](const RoleTokens& a, const RoleTokens& b) {
        return total_of(a.bucket.tokens) > total_of(b.bucket.tokens);
    });

    std::vector<Member> members;
    members.reserve(rows.size() + ledger.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        // Ids belong to rows by position, and a missing one becomes empty. The ledger loop below
        // skips the conversation match for an empty claude_id, so rows without an id are not taken
        // for one conversation.
        members.push_back(Member{.tokens = row.tokens,
                                 .key = row.key,
                                 .name = row.name,
                                 .id = i < ids.size() ? ids[i] : std::string(),
                                 .aliases = {},
                                 .spawned_by = row.spawned_by,
                                 .closed = false,
                                 .attribution = attribution(row.proxy)});
    }
    const std::size_t live = members.size();

    // Closed members, newest row first; the newest row of a key or of a
    // conversation wins, older ones of the conversation become its aliases.
    std::vector<std::size_t> order(ledger.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return ledger[a].closed_at > ledger[b].closed_at; });
    std::vector<std::pair<std::size_t, Member>> closed;  // (file position, member)
    for (std::size_t pos : order) {
        const Closed& row = ledger[pos];
        const auto same_key = [&](const Member& m) { return m.key == row.key; };
        // The live session already stands for this key. Keeping the closed row too would add the
        // session's tokens to a merge twice.
        if (std::any_of(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(live), same_key)) continue;
        if (std::any_of(closed.begin(), closed.end(), [&](const auto& c) { return same_key(c.second); })) continue;
        // The same conversation under another key keeps only that key, as an alias, and the row's
        // tokens are left out. If a live session has id c1 and key k2, a closed row with c1 and k1
        // gives it the alias k1, so a session started by k1 is still linked to it.
        if (!row.claude_id.empty()) {
            auto l = std::find_if(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(live),
                                  [&](const Member& m) { return m.id == row.claude_id; });
            if (l != members.begin() + static_cast<std::ptrdiff_t>(live)) {
                l->aliases.push_back(row.key);
                continue;
            }
            auto c = std::find_if(closed.begin(), closed.end(),
                                  [&](const auto& m) { return m.second.id == row.claude_id; });
            if (c != closed.end()) {
                c->second.aliases.push_back(row.key);
                continue;
            }
        }
        closed.emplace_back(pos, Member{.tokens = row.tokens,
                                        .key = row.key,
                                        .name = row.name,
                                        .id = row.claude_id,
                                        .aliases = {},
                                        .spawned_by = row.spawned_by,
                                        .closed = true,
                                        .attribution = attribution(row.proxy)});
    }
    // Back to ledger order, which decides the order of closed names in each merge.
    std::sort(closed.begin(), closed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [pos, m] : closed) members.push_back(std::move(m));

    std::vector<MergeIn> reported = merges;
    const auto tasks = ledger_tasks(ledger);
    // The limit is on tasks looked at, not on tasks added: if 2 of the newest 12 were already
    // asked about, only 10 are appended.
    for (std::size_t i = 0; i < tasks.size() && i < kLedgerTasksReported; ++i) {
        const std::uint64_t task = tasks[i].first;
        if (std::none_of(merges.begin(), merges.end(), [&](const MergeIn& m) { return m.task == task; }))
            reported.push_back(MergeIn{.task = task, .mr = std::nullopt, .sha = std::nullopt});
    }
    for (const MergeIn& m : reported) account.merges.push_back(merge_tokens(members, m));
    return account;
}

MergeTokens merge_tokens(const std::vector<Member>& members, const MergeIn& merge) {
    std::unordered_set<std::string> in;
    // A name without a task number gives an empty optional, which equals no task, not even 0.
    for (const Member& m : members)
        if (task_of(m.name) == merge.task) in.insert(m.key);
    // Each round adds the sessions started by those already in the set. If a is named for the
    // task, b was started by a and c by b, the first round adds b, the second c, and the third
    // finds nothing and ends the loop. The set only grows and holds only member keys, so the loop
    // also ends when sessions name each other as starters.
    for (bool grew = true; grew;) {
        grew = false;
        std::unordered_set<std::string> links;
        for (const Member& m : members) {
            if (!in.contains(m.key)) continue;
            links.insert(m.key);
            links.insert(m.aliases.begin(), m.aliases.end());
        }
        std::vector<std::string> added;
        for (const Member& m : members)
            if (!in.contains(m.key) && m.spawned_by && links.contains(*m.spawned_by)) added.push_back(m.key);
        // The insert stands left of the || so that it runs for each key; with grew first, the keys
        // after the first success would be skipped.
        for (auto& key : added) grew = in.insert(std::move(key)).second || grew;
    }
    MergeTokens out;
    out.task = merge.task;
    out.mr = merge.mr;
    out.sha = merge.sha;
    for (const Member& m : members) {
        if (!in.contains(m.key)) continue;
        out.sessions.push_back(m.name);
        // Anything other than Proxy goes to not_counted, Unknown included, and one such session is
        // enough to keep verified false.
        account_add(m.attribution == Attribution::Proxy ? out.counted : out.not_counted, m.tokens);
        if (m.closed) out.closed = saturating_add(out.closed, 1);
        if (!m.tokens) out.missing = saturating_add(out.missing, 1);
    }
    // The last condition is for a merge without sessions, where the first two hold trivially.
    out.verified = out.missing == 0 && out.not_counted.sessions == 0 && out.counted.sessions >= 1;
    return out;
}

Json to_json(const Account& account) {
    Json sessions = Json::array();
    for (const SessionTokens& s : account.sessions) {
        Json o = Json::object();
        o["key"] = s.key;
        o["name"] = s.name;
        o["role"] = s.role;
        o["attribution"] = attribution_name(s.attribution);
        o["tokens"] = queen_usage::to_json(s.tokens);
        o["total"] = total_of(s.tokens);
        o["transcript"] = s.transcript;
        sessions.push_back(std::move(o));
    }
    Json by_role = Json::array();
    for (const RoleTokens& r : account.by_role) {
        Json o = Json::object();
        o["role"] = r.role;
        o["sessions"] = r.bucket.sessions;
        o["tokens"] = queen_usage::to_json(r.bucket.tokens);
        o["total"] = total_of(r.bucket.tokens);
        by_role.push_back(std::move(o));
    }
    Json not_counted = account_bucket_json(account.not_counted.bucket);
    not_counted["names"] = account.not_counted.names;
    not_counted["not_via_proxy"] = account.not_counted.not_via_proxy;
    not_counted["not_attributed"] = account.not_counted.not_attributed;
    not_counted["unknown"] = account.not_counted.unknown;
    Json merges = Json::array();
    for (const MergeTokens& m : account.merges) {
        Json o = Json::object();
        o["task"] = m.task;
        o["mr"] = account_opt_text(m.mr);
        o["sha"] = account_opt_text(m.sha);
        o["sessions"] = m.sessions;
        o["counted"] = account_bucket_json(m.counted);
        o["not_counted"] = account_bucket_json(m.not_counted);
        o["closed"] = m.closed;
        o["missing"] = m.missing;
        o["verified"] = m.verified;
        merges.push_back(std::move(o));
    }
    Json out = Json::object();
    out["sessions"] = std::move(sessions);
    out["by_role"] = std::move(by_role);
    out["counted"] = account_bucket_json(account.counted);
    out["not_counted"] = std::move(not_counted);
    out["merges"] = std::move(merges);
    return out;
}

}  // namespace corvex::token_account
