#include "orchestrator/queen_agent.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <span>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agents/events.hpp"
#include "base/poison_lock.hpp"
#include "base/utf8.hpp"
#include "claude/stream.hpp"
#include "command/call.hpp"
#include "orchestrator/brief.hpp"
#include "orchestrator/queen.hpp"

namespace corvex::queen_agent {
namespace {

namespace fs = std::filesystem;

// One card's answer: set once, by the person, a decline or the hang-up.
struct CardSlot {
    std::mutex lock;
    std::condition_variable settled;
    std::optional<bool> allowed;  // guarded by lock

    void give(bool yes) {
        {
            std::lock_guard l(lock);
            if (allowed) return;
            allowed = yes;
        }
        settled.notify_all();
    }
};

struct OpenCard {
    std::string session;
    std::shared_ptr<CardSlot> slot;
};

// Never destroyed: detached request threads use them until the process ends.
Poisonable<std::map<std::string, Reg>>& registry() {
    static auto* r = new Poisonable<std::map<std::string, Reg>>;
    return *r;
}
// Each Claude Code Orchestrator session, with whether it asks first.
Poisonable<std::map<std::string, bool>>& claude_set() {
    static auto* c = new Poisonable<std::map<std::string, bool>>;
    return *c;
}

// The person's approvals of asking Claude Code conversations' calls, as the
// app relayed them: Allows of one exact call each, and what Always allows
// granted, per session; grants saved in settings hold for every conversation.
struct Approved {
    std::string tool;
    Json input;
    std::chrono::steady_clock::time_point at;
};
struct Approvals {
    std::map<std::string, std::deque<Approved>> once;
    std::map<std::string, std::set<std::string>> granted;  // "*" for every tool
    std::set<std::string> lasting;
};
Poisonable<Approvals>& approvals() {
    static auto* a = new Poisonable<Approvals>;
    return *a;
}
std::atomic<std::int64_t> g_approved_ns{std::chrono::nanoseconds(kApprovedFor).count()};
// More than this many unused Allows of one session: the oldest go.
constexpr std::size_t kApprovedKept = 32;
std::atomic<std::int64_t> g_clock_ahead_ns{0};  // tests move the clock on

std::chrono::steady_clock::time_point now() {
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(g_clock_ahead_ns.load());
}
constexpr std::string_view kOwnPrefix = "mcp__cloud__";

void drop_stale(std::deque<Approved>& list, std::chrono::steady_clock::time_point now) {
    const auto limit = std::chrono::nanoseconds(g_approved_ns.load());
    while (!list.empty() && (now - list.front().at > limit || list.size() > kApprovedKept)) list.pop_front();
}

bool grants(const std::set<std::string>& tools, const std::string& tool) {
    return tools.contains("*") || tools.contains(tool);
}

// Takes the person's approval of this very call; false when there is none.
// Grants saved in settings hold where Claude Code reads them: the
// conversations it runs here, in the Orchestrator's folder.
bool take_approved(const std::string& session, const std::string& tool, const Json& input, bool here) {
    auto held = approvals().lock();
    if (!held) return false;
    Approvals& a = **held;
    if (auto g = a.granted.find(session); (g != a.granted.end() && grants(g->second, tool)) || (here && grants(a.lasting, tool)))
        return true;
    auto it = a.once.find(session);
    if (it == a.once.end()) return false;
    auto& list = it->second;
    drop_stale(list, now());
    auto hit = std::find_if(list.begin(), list.end(), [&](const Approved& x) { return x.tool == tool && x.input == input; });
    if (hit == list.end()) return false;
    list.erase(hit);
    return true;
}

Poisonable<std::map<std::string, OpenCard>>& gates() {
    static auto* g = new Poisonable<std::map<std::string, OpenCard>>;
    return *g;
}

std::atomic<std::uint64_t> g_gate_with{1};
std::atomic<std::int64_t> g_card_limit_ns{std::chrono::nanoseconds(std::chrono::seconds(540)).count()};

bool among(std::string_view name, std::span<const std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Removes the card and hands back its slot; none when it is no longer open.
std::shared_ptr<CardSlot> take_card(const std::string& id) {
    auto held = gates().lock();
    if (!held) return nullptr;
    auto it = (**held).find(id);
    if (it == (**held).end()) return nullptr;
    auto slot = std::move(it->second.slot);
    (**held).erase(it);
    return slot;
}

agents::PermOption card(std::string id, std::string label, std::string kind) {
    return agents::PermOption{.id = std::move(id), .label = std::move(label), .kind = std::move(kind)};
}

std::optional<std::string> show_card(command::Host* app, const std::string& session, const std::string& agent,
                                     const std::string& tool, const Json& arguments,
                                     const std::shared_ptr<queen::Cancel>& cancel) {
    const std::string id = std::string(kCardPrefix) + std::to_string(g_gate_with.fetch_add(1));
    auto slot = std::make_shared<CardSlot>();
    {
        auto held = gates().lock();
        if (!held) return std::string(kPoisoned);
        (**held)[id] = OpenCard{.session = session, .slot = slot};
    }
    // A client that hung up can no longer use the answer: its card is declined.
    if (cancel) cancel->on_cancel([id] {
        if (auto s = take_card(id)) s->give(false);
    });
    agents::AgentEnvelope envelope{
        .ws_session = session,
        .agent_session_id = std::nullopt,
        .agent = agent,
        .driver = "acp",
        .event = agents::ev::NeedsPermission{.request_id = id,
                                             .tool = tool,
                                             .detail = summary(arguments),
                                             .input = arguments,
                                             .options = {card("allow", "Allow", "allow_once"),
                                                         card("deny", "Deny", "reject_once")}},
        .raw = Json{{"cloud_gate", tool}},
    };
    (void)command::with_live_host(app, [&](command::Host& h) { agents::emit(&h, envelope); });
    std::optional<bool> allowed;
    {
        std::unique_lock l(slot->lock);
        slot->settled.wait_for(l, std::chrono::nanoseconds(g_card_limit_ns.load()),
                               [&] { return slot->allowed.has_value(); });
        allowed = slot->allowed;
    }
    (void)take_card(id);
    if (!allowed) return std::string(kLapsed);
    if (!*allowed) return std::string(kDeclined);
    return std::nullopt;
}

// Whether the page lets one of the four session actions go ahead unasked.
bool pre_approved(command::Host* app, const std::string& session, const std::string& tool, const Json& arguments,
                  const std::shared_ptr<queen::Cancel>& cancel) {
    Json question = Json::object();
    question["tool"] = tool;
    question["args"] = arguments;
    question["ws_session"] = session;
    auto answer = queen::ask_frontend(app, "queen-permit", std::move(question), queen::limits().permit, cancel);
    if (!answer || !answer->is_object()) return false;
    auto it = answer->find("allow");
    return it != answer->end() && it->is_boolean() && it->get<bool>();
}

// A Claude Code Orchestrator conversation's "Ask me first"; none when it is
// none (or the set is damaged).
std::optional<bool> claude_flag(const std::string& session) {
    auto held = claude_set().lock();
    if (!held) return std::nullopt;
    auto it = (**held).find(session);
    if (it == (**held).end()) return std::nullopt;
    return it->second;
}

// The components of a path written with "/" separators, empty ones dropped.
std::deque<std::string> parts_of(std::string_view path) {
    std::deque<std::string> out;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        if (end > at) out.emplace_back(path.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Appends components by text alone: "." dropped, ".." removes the last kept one (never the root).
void append_text(std::string& path, std::deque<std::string>& rest) {
    for (; !rest.empty(); rest.pop_front()) {
        const std::string& c = rest.front();
        if (c == ".") continue;
        if (c == "..") {
            const std::size_t slash = path.rfind('/');
            path.resize(slash == 0 ? 1 : slash);
            continue;
        }
        if (path.back() != '/') path += '/';
        path += c;
    }
}

}  // namespace

void register_session(const std::string& session, std::string agent, bool ask) {
    if (auto held = registry().lock()) (**held)[session] = Reg{.agent = std::move(agent), .ask = ask, .brief_due = true};
}

void started(const std::string& session, bool resumed) {
    auto held = registry().lock();
    if (!held) return;
    auto it = (**held).find(session);
    if (it != (**held).end()) it->second.brief_due = !resumed;
}

std::string with_brief(const std::string& session, std::string prompt) {
    std::string agent;
    {
        auto held = registry().lock();
        if (!held) return prompt;
        auto it = (**held).find(session);
        if (it == (**held).end() || !it->second.brief_due) return prompt;
        it->second.brief_due = false;
        agent = it->second.agent;
    }
    // Looked up after the registry is released: the catalogue may read files.
    const auto profile = agents::profile(agent);
    return queen::acp_brief(profile ? profile->name : agent, prompt);
}

std::optional<Reg> reg(const std::string& session) {
    auto held = registry().lock();
    if (!held) return std::nullopt;
    auto it = (**held).find(session);
    if (it == (**held).end()) return std::nullopt;
    return it->second;
}

std::optional<std::map<std::string, Reg>> regs() {
    auto held = registry().lock();
    if (!held) return std::nullopt;
    return **held;
}

void forget(const std::string& session) {
    if (auto held = registry().lock()) (**held).erase(session);
    deny_open(session);
}

void register_claude(const std::string& session, bool ask) {
    if (auto held = claude_set().lock()) (**held)[session] = ask;
}

std::optional<std::set<std::string>> claude_queens() {
    auto held = claude_set().lock();
    if (!held) return std::nullopt;
    std::set<std::string> out;
    for (const auto& [session, ask] : **held) out.insert(session);
    return out;
}

std::vector<Grant> grants_of(const Json& suggestions) {
    std::vector<Grant> out;
    if (!suggestions.is_array()) return out;
    auto text = [](const Json& o, const char* key) {
        auto it = o.is_object() ? o.find(key) : o.end();
        return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    for (const Json& s : suggestions) {
        const std::string type = text(s, "type");
        const bool lasting = text(s, "destination") != "session";
        if (type == "setMode") {
            // Bypassing permissions: Claude Code asks about nothing any more.
            if (text(s, "mode") == "bypassPermissions") out.push_back(Grant{.tool = "*", .lasting = lasting});
            continue;
        }
        if ((type != "addRules" && type != "replaceRules") || text(s, "behavior") != "allow") continue;
        const Json& rules = s.contains("rules") ? s["rules"] : Json();
        if (!rules.is_array()) continue;
        for (const Json& r : rules) {
            const std::string name = text(r, "toolName");
            // A rule with content narrows the tool to inputs the gate does not judge: it grants nothing here.
            if (!text(r, "ruleContent").empty()) continue;
            if (name == "mcp__cloud" || name == "mcp__cloud__*") {
                out.push_back(Grant{.tool = "*", .lasting = lasting});
            } else if (name.starts_with(kOwnPrefix) && name.size() > kOwnPrefix.size()) {
                out.push_back(Grant{.tool = name.substr(kOwnPrefix.size()), .lasting = lasting});
            }
        }
    }
    return out;
}

std::function<void()> relayed(const std::string& session, std::string_view tool, const Json& input,
                              std::string_view option, const std::optional<Json>& suggestions) {
    if (option != "allow" && option != "always") return {};  // a Deny, a stop: nothing
    if (session.empty() || !tool.starts_with(kOwnPrefix) || tool.size() == kOwnPrefix.size()) return {};
    if (!claude_flag(session)) return {};  // not a Claude Code Orchestrator conversation
    const std::string name(tool.substr(kOwnPrefix.size()));
    const Json call = input.is_null() ? Json::object() : input;
    // Either answer lets Claude Code make this very call; an Always allow
    // grants besides what its card showed, and no more.
    const std::vector<Grant> given = option == "always" && suggestions ? grants_of(*suggestions) : std::vector<Grant>{};
    auto held = approvals().lock();
    if (!held) return {};
    auto& list = (**held).once[session];
    const auto at = now();
    list.push_back(Approved{.tool = name, .input = call, .at = at});
    drop_stale(list, at);
    std::vector<Grant> added;
    for (const Grant& g : given) {
        auto& set = g.lasting ? (**held).lasting : (**held).granted[session];
        if (set.insert(g.tool).second) added.push_back(g);
    }
    return [session, name, call, added] {
        auto again = approvals().lock();
        if (!again) return;
        for (const Grant& g : added) (g.lasting ? (**again).lasting : (**again).granted[session]).erase(g.tool);
        auto it = (**again).once.find(session);
        if (it == (**again).once.end()) return;
        auto& l = it->second;
        auto hit = std::find_if(l.rbegin(), l.rend(), [&](const Approved& x) { return x.tool == name && x.input == call; });
        if (hit != l.rend()) l.erase(std::next(hit).base());
    };
}

void set_approved_limit(std::chrono::nanoseconds limit) { g_approved_ns.store(limit.count()); }

void advance_clock_for_tests(std::chrono::nanoseconds by) { g_clock_ahead_ns.fetch_add(by.count()); }

ClaudeAsks claude_asks(const std::string& session, std::string_view tool) {
    const auto flag = claude_flag(session);
    if (!flag || !*flag || among(tool, kPassTools)) return ClaudeAsks::No;
    return claude_stream::running(session) ? ClaudeAsks::InApp : ClaudeAsks::InTerminal;
}

std::optional<std::string> gate(command::Host* app, const std::string& session, const std::string& tool,
                                const Json& arguments, const std::shared_ptr<queen::Cancel>& cancel) {
    const auto registered = reg(session);
    if (!registered) {
        // A damaged registry counts as holding sessions; a damaged Claude set as not holding this one.
        const auto all = regs();
        const bool any = !all || !all->empty();
        if (any && !claude_flag(session)) return std::string(kNotOurs);
        const ClaudeAsks asks = claude_asks(session, tool);
        if (asks == ClaudeAsks::No) return std::nullopt;
        // An asking Claude Code conversation: the person's answer to Claude
        // Code's own question, as the app itself relayed it, or the page's
        // pre-approval lets the call run. Anything its processes can read or
        // post confers nothing.
        if (take_approved(session, tool, arguments, asks == ClaudeAsks::InApp)) return std::nullopt;
        if (among(tool, kPreApprovable)) {
            if (pre_approved(app, session, tool, arguments, cancel)) return std::nullopt;
            if (cancel && cancel->cancelled()) return std::string(kDeclined);
        }
        // The app saw no Allow of the person's for this call: in a terminal it
        // never sees the answer; headless, Claude Code did not ask (a rule
        // saved by an earlier "Always allow", a mode that does not ask, a call
        // made unasked) or the person denied it. Either way its own card asks,
        // so nothing runs before the person has seen what runs.
        return show_card(app, session, "claude", tool, arguments, cancel);
    }
    if (tool == "cloud_message_session" && arguments.is_object()) {
        auto it = arguments.find("answers");
        if (it != arguments.end() && !it->is_null()) return std::nullopt;
    }
    if (!registered->ask) return std::nullopt;
    if (among(tool, kPassTools)) return std::nullopt;
    if (among(tool, kPreApprovable)) {
        if (pre_approved(app, session, tool, arguments, cancel)) return std::nullopt;
        if (cancel && cancel->cancelled()) return std::string(kDeclined);
    }
    return show_card(app, session, registered->agent, tool, arguments, cancel);
}

Answer answer(const std::string& session, const std::string& request_id, const std::string& option) {
    if (!request_id.starts_with(kCardPrefix)) return Answer::NotACard;
    std::shared_ptr<CardSlot> slot;
    {
        auto held = gates().lock();
        if (!held) return Answer::AlreadyAnswered;
        auto it = (**held).find(request_id);
        if (it == (**held).end() || it->second.session != session) return Answer::AlreadyAnswered;
        slot = std::move(it->second.slot);
        (**held).erase(it);
    }
    slot->give(option == "allow");
    return Answer::Answered;
}

void deny_open(const std::string& session) {
    std::vector<std::shared_ptr<CardSlot>> taken;
    {
        auto held = gates().lock();
        if (!held) return;
        for (auto it = (**held).begin(); it != (**held).end();) {
            if (it->second.session == session) {
                taken.push_back(std::move(it->second.slot));
                it = (**held).erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& s : taken) s->give(false);
}

std::size_t open_cards() {
    auto held = gates().lock();
    return held ? (**held).size() : 0;
}

std::string summary(const Json& arguments) {
    static constexpr std::array<const char*, 10> kMembers = {"name",   "session", "conversation", "project", "cwd",
                                                             "folder", "role",    "title",        "prompt",  "text"};
    if (!arguments.is_object()) return {};
    std::string out;
    for (const char* key : kMembers) {
        auto it = arguments.find(key);
        if (it == arguments.end() || !it->is_string()) continue;
        std::string_view piece = utf8::trim(it->get_ref<const std::string&>());
        if (piece.empty()) continue;
        piece = piece.substr(0, piece.find('\n'));
        if (piece.ends_with('\r')) piece.remove_suffix(1);
        std::string kept = utf8::count(piece) > 200 ? utf8::first_chars(piece, 199) + "…" : std::string(piece);
        if (!out.empty()) out += " · ";
        out += kept;
    }
    return out;
}

void set_card_limit(std::chrono::nanoseconds limit) { g_card_limit_ns.store(limit.count()); }

void reset_for_tests() {
    if (auto held = registry().lock()) (**held).clear();
    if (auto held = claude_set().lock()) (**held).clear();
    if (auto held = gates().lock()) (**held).clear();
    if (auto held = approvals().lock()) **held = Approvals{};
    set_approved_limit(kApprovedFor);
    g_clock_ahead_ns.store(0);
    g_gate_with.store(1);
    set_card_limit(std::chrono::seconds(540));
}

fs::path resolved(const fs::path& base, const std::string& path) {
    const fs::path joined = base / path;
    std::deque<std::string> rest = parts_of(joined.string());
    std::string real = "/";
    int links = 0;
    while (!rest.empty()) {
        std::string name = std::move(rest.front());
        rest.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            // `real` holds no link, so its parent by text is its parent on disk.
            const std::size_t slash = real.rfind('/');
            real.resize(slash == 0 ? 1 : slash);
            continue;
        }
        std::string next = real == "/" ? "/" + name : real + "/" + name;
        struct stat st{};
        if (::lstat(next.c_str(), &st) != 0) {
            rest.push_front(std::move(name));
            break;  // the missing tail follows as text
        }
        if (!S_ISLNK(st.st_mode)) {
            real = std::move(next);
            continue;
        }
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
        const ssize_t n = ++links > 40 ? -1 : ::readlink(next.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
            // A loop or an unreadable link ends the walk here: the rest as written.
            rest.push_front(std::move(name));
            break;
        }
        target.resize(static_cast<std::size_t>(n));
        auto inner = parts_of(target);
        if (target.starts_with('/')) real = "/";
        for (auto it = inner.rbegin(); it != inner.rend(); ++it) rest.push_front(std::move(*it));
    }
    append_text(real, rest);
    return fs::path(real);
}

}  // namespace corvex::queen_agent
