/*
 * Reads an organization's policy from two JSON files and derives from it where updates come from,
 * whether they are held back, and whether this device can enrol with a provisioned token.
 * FilePolicy::read opens, checks and flattens a file; view_of validates the values into a
 * ManagedView, which feed_of and with_feed turn into updater settings. enroll_provisioned takes
 * the token from the second file, passes it to the companion on standard input and returns text
 * for the terminal. The policy source is shared behind a mutex, and what was read from it is not
 * kept between calls.
 */
#include "cloud/managed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state/update_settings.hpp"
#include "base/json_parse.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "cloud/connect_run.hpp"
#include "cloud/piped_child.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"
#include "companion/instance.hpp"
#include "platform/off_main.hpp"
#include "platform/shellenv.hpp"

namespace corvex::managed {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::nanoseconds kEnrollLimit = 120s;
constexpr std::chrono::nanoseconds kEnrollDrain = 2s;
// Serves both as the longest wait for a piece of output and as the pace at which exit, limit and
// stop are looked at.
constexpr std::chrono::nanoseconds kEnrollStep = 25ms;
constexpr std::size_t kEnrollKeep = 65536;

std::atomic<std::int64_t> g_enroll_limit{0};
std::atomic<std::int64_t> g_enroll_drain{0};

std::chrono::nanoseconds chosen(const std::atomic<std::int64_t>& set, std::chrono::nanoseconds normal) {
    const auto v = set.load();
    return v > 0 ? std::chrono::nanoseconds(v) : normal;
}

// Guards the pointer below, not the reading of policy; a null pointer stands for the machine's own
// files.
std::mutex g_source_mutex;
std::shared_ptr<const PolicySource> g_source;

std::string_view file_of(Place place) { return place == Place::Managed ? "managed.json" : "enrollment.json"; }

void ignored(const std::string& path, std::string_view why) {
    std::fprintf(stderr, "[managed] %s is ignored: %s\n", path.c_str(), std::string(why).c_str());
}

// Why a policy file or folder may not be trusted, or none.
std::optional<std::string_view> distrust(const struct stat& st, uid_t owner, bool folder) {
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return folder ? "its folder is not a folder" : "it is not a regular file";
    if (st.st_uid != owner) return folder ? "its folder is not root's" : "it is not root's";
    // Mode 0644 passes; 0664 and 0646 do not, since someone other than the owner could then change
    // the policy.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return folder ? "its folder is writable by group or others" : "it is writable by group or others";
    return std::nullopt;
}

std::string json_type_name(const Json& v) {
    switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
    }
}

std::string cannot_open(const std::string& label, int err) { return fmt::format("{}: cannot open (error {})", label, err); }

bool is_white(char32_t c) { return utf8::is_space(c); }

bool has_white(std::string_view text) {
    std::size_t pos = 0;
    // Steps by code point rather than by byte, so a multi-byte character is judged as a whole.
    while (auto c = utf8::next(text, pos))
        if (is_white(*c)) return true;
    return false;
}

const Json* find_value(const Values& values, std::string_view name) {
    // The pointer returned leads into `values` and holds only as long as that list is not changed.
    for (const auto& [n, v] : values)
        if (n == name) return &v;
    return nullptr;
}

const PolicySource& machine() {
    // Built on first use and kept until the program ends, which the non-owning pointer in
    // held_source relies on.
    static const FilePolicy policy;
    return policy;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading policy

FilePolicy::FilePolicy(fs::path dir, uid_t owner) : m_dir(std::move(dir)), m_owner(owner) {}

std::string FilePolicy::label(Place place) const { return (m_dir / file_of(place)).string(); }

// Gives one of three results. An empty optional means that no policy applies: the file or folder
// is missing, or it was ignored for being a link or for its type, owner or mode. An error means
// that a policy is there but cannot be used, which view_of reports as managed and refused.
// Otherwise the result is the list of dotted names with their values.
Read FilePolicy::read(Place place) const {
    const std::string label = this->label(place);
    // The folder is opened once, checked through its descriptor and then used for openat, so the
    // file comes from the very folder that was checked even if the path is renamed meanwhile.
    UniqueFd dir(::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
        // Copied at once, because later calls may overwrite errno.
        const int err = errno;
        if (err == ENOENT) return std::optional<Values>{};
        // With O_DIRECTORY and O_NOFOLLOW together a link may be reported by either code, so both
        // end as "no policy".
        if (err == ELOOP || err == ENOTDIR) {
            ignored(label, err == ELOOP ? "its folder is a link" : "its folder is not a folder");
            return std::optional<Values>{};
        }
        return std::unexpected(cannot_open(label, err));
    }
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return std::unexpected(cannot_open(label, errno));
    if (auto why = distrust(st, m_owner, true)) {
        ignored(label, *why);
        return std::optional<Values>{};
    }
    const std::string name(file_of(place));
    // Without O_NONBLOCK, opening a FIFO of this name would wait for a writer; this way the open
    // returns and the check below turns it down as not a regular file.
    UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        const int err = errno;
        if (err == ENOENT) return std::optional<Values>{};
        if (err == ELOOP) {
            ignored(label, "it is a link");
            return std::optional<Values>{};
        }
        return std::unexpected(cannot_open(label, err));
    }
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(cannot_open(label, errno));
    if (auto why = distrust(st, m_owner, false)) {
        ignored(label, *why);
        return std::optional<Values>{};
    }
    const std::string too_big = fmt::format("{} holds more than {} bytes", label, kMaxBytes);
    // Turns down a large file before any of it is read into memory.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxBytes) return std::unexpected(too_big);
    // Read one byte past the limit: the file may have grown since fstat.
    std::string bytes;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(cannot_open(label, errno));
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
        if (bytes.size() > kMaxBytes) return std::unexpected(too_big);
    }
    auto doc = parse_json(bytes);
    if (!doc || !doc->is_object()) return std::unexpected(label + " is not a JSON object");
    Values leaves;
    if (auto flat = flatten("", *doc, leaves); !flat) return std::unexpected(flat.error());
    Values out;
    for (auto& [leaf, value] : leaves) {
        // Leaves beyond kMaxValues are left out without an error, and their types and sizes are
        // not looked at.
        if (out.size() == kMaxValues) break;
        if (value.is_string()) {
            if (value.get_ref<const std::string&>().size() > kMaxValueBytes)
                return std::unexpected(fmt::format("{}: {} holds more than {} bytes", label, leaf, kMaxValueBytes));
        } else if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xFFFFFFFFull) {
        } else if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() >= 0 &&
                   value.get<std::int64_t>() <= 0xFFFFFFFFll) {
            value = Json(value.get<std::uint64_t>());
        } else {
            return std::unexpected(fmt::format("{}: {}: unsupported value type {}", label, leaf, json_type_name(value)));
        }
        out.emplace_back(std::move(leaf), std::move(value));
    }
    return std::optional<Values>(std::move(out));
}

namespace {
// The source held for one call, so that a test replacing it mid-call cannot
// pull it away.
std::shared_ptr<const PolicySource> held_source() {
    std::lock_guard lock(g_source_mutex);
    if (g_source) return g_source;
    // Shares no ownership: the pointer is tied to an empty owner, so releasing it never deletes
    // the static policy.
    return std::shared_ptr<const PolicySource>(std::shared_ptr<void>(), &machine());
}
}  // namespace

std::expected<void, std::string> flatten(std::string_view prefix, const Json& value, Values& out) {
    // An object adds its key to the path and anything else is a leaf, so {"cloud": {"org":
    // "acme"}} becomes `cloud.org` = "acme". An array is not entered, and an empty object leaves
    // nothing behind.
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            const std::string path = prefix.empty() ? key : std::string(prefix) + "." + key;
            if (auto done = flatten(path, member, out); !done) return done;
        }
        return {};
    }
    // Two spellings can meet at one path: {"cloud.org": "a", "cloud": {"org": "b"}} names
    // `cloud.org` twice. That is an error, so neither value wins by its position. Leaves added
    // earlier stay in `out`.
    if (find_value(out, prefix)) return std::unexpected(fmt::format("member `{}` is set twice", prefix));
    out.emplace_back(std::string(prefix), value);
    return {};
}

std::expected<std::string, std::string> text(std::string_view name, const Json& value) {
    if (value.is_string()) {
        const std::string_view trimmed = utf8::trim(value.get_ref<const std::string&>());
        // The 1 to 512 bytes are counted after trimming, so a string of blanks counts as empty.
        if (!trimmed.empty() && trimmed.size() <= 512) return std::string(trimmed);
    }
    return std::unexpected(fmt::format("member `{}` must be a non-empty string", name));
}

bool is_origin(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return false;
    const std::string_view scheme = url.substr(0, sep);
    std::string_view authority = url.substr(sep + 3);
    // Takes off one closing slash; a second one stays and fails the search for "/" below.
    if (authority.ends_with('/')) authority.remove_suffix(1);
    if (authority.empty()) return false;
    // "@" is barred too, so that a user part cannot stand in front of the real host.
    if (authority.find_first_of("/?#@ ") != std::string_view::npos) return false;
    std::string_view host = authority;
    // Searches from the right because an IPv6 host holds colons itself. For "[::1]:8080" the tail
    // "8080" is all digits and the host is "[::1]"; for a bare "[::1]" the tail is "1]", so the
    // authority stays whole.
    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        const std::string_view port = authority.substr(colon + 1);
        bool digits = true;
        for (char c : port) digits = digits && c >= '0' && c <= '9';
        if (digits) host = authority.substr(0, colon);
    }
    if (scheme == "https") return true;
    // Plain http is accepted for this computer's loopback names alone, compared exactly and in
    // lower case.
    if (scheme == "http") return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
    return false;
}

Json ManagedView::to_json() const {
    // Unset members are written as null rather than left out, so the front end finds the same keys
    // each time.
    auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Json out = Json::object();
    out["managed"] = managed;
    out["location"] = opt(location);
    out["org"] = opt(org);
    out["url"] = opt(url);
    out["updates_mode"] = opt(updates_mode);
    out["feed"] = opt(feed);
    out["error"] = opt(error);
    out["enrollment"] = enrollment;
    out["held"] = opt(held);
    return out;
}

namespace {

std::string refused_sentence(const std::string& error) {
    return "Corvex does not update itself while your organization's managed configuration is refused (" + error +
           ").";
}

// The checks of a configuration in their order; the first broken rule's
// sentence, or the validated members.
struct Members {
    std::optional<std::string> org, url, mode, feed_base;
};

std::expected<Members, std::string> validate(const Values& flat) {
    Members m;
    if (const Json* v = find_value(flat, "schema")) {
        auto t = text("schema", *v);
        if (!t) return std::unexpected(t.error());
        if (*t != kSchema) return std::unexpected("member `schema` must be " + std::string(kSchema));
    }
    if (const Json* v = find_value(flat, "cloud.org")) {
        auto t = text("cloud.org", *v);
        if (!t) return std::unexpected(t.error());
        // Tighter than the 512 bytes that text allows; blanks at the ends are already gone, so
        // this finds those inside the id.
        if (t->size() > 128 || has_white(*t))
            return std::unexpected(std::string("member `cloud.org` must be an org id without whitespace"));
        m.org = *t;
    }
    if (const Json* v = find_value(flat, "cloud.url")) {
        auto t = text("cloud.url", *v);
        if (!t) return std::unexpected(t.error());
        if (!is_origin(*t))
            return std::unexpected(std::string(
                "member `cloud.url` must be an https origin (http only for loopback), without path or query"));
        m.url = *t;
    }
    if (const Json* v = find_value(flat, "updates.mode")) {
        auto t = text("updates.mode", *v);
        if (!t) return std::unexpected(t.error());
        if (*t != "mdm" && *t != "cloud" && *t != "user")
            return std::unexpected(std::string("member `updates.mode` must be one of mdm, cloud, user"));
        m.mode = *t;
    }
    if (const Json* v = find_value(flat, "updates.feed_base")) {
        auto t = text("updates.feed_base", *v);
        if (!t) return std::unexpected(t.error());
        if (!t->starts_with("https://") || t->size() <= 8 || t->find_first_of("?# ") != std::string::npos)
            return std::unexpected(std::string("member `updates.feed_base` must be an https URL without query"));
        m.feed_base = *t;
    }
    return m;
}

}  // namespace

ManagedView view_of(const std::string& location, const Read& read, bool enrollment) {
    ManagedView view;
    view.enrollment = enrollment;
    // A missing file and one without a single leaf, such as {}, both leave the computer unmanaged.
    if (read && (!*read || (*read)->empty())) return view;
    view.managed = true;
    view.location = location;
    if (!read) {
        view.error = read.error();
    } else {
        // Each name is the member's whole dotted path.
        Values flat;
        // Flattened again because a policy source may hand in whole objects as values. For leaves
        // that are already flat this copies them and repeats the check for doubles.
        std::expected<void, std::string> flattened;
        for (const auto& [name, value] : **read) {
            flattened = flatten(name, value, flat);
            if (!flattened) break;
        }
        if (!flattened) {
            view.error = flattened.error();
        } else if (auto members = validate(flat); !members) {
            view.error = members.error();
        } else {
            // Copied only after every check has passed, so a refused configuration shows its error
            // and none of its members.
            view.org = members->org;
            view.url = members->url;
            view.updates_mode = members->mode;
            if (members->feed_base) {
                std::string base = *members->feed_base;
                while (base.ends_with('/')) base.pop_back();
                // All closing slashes were removed first, so a base ending in "/stable//" gives
                // "/stable/latest.json".
                view.feed = base + "/latest.json";
            }
        }
    }
    if (view.error) {
        // An error comes first and holds updates back, so a broken configuration does not quietly
        // fall back to the usual feed.
        view.held = refused_sentence(*view.error);
    } else if (view.updates_mode == "mdm") {
        view.held = "Your organization installs Corvex updates through its device management.";
    }
    return view;
}

std::optional<std::string> enrollment() {
    auto src = held_source();
    auto read = src->read(Place::Enrollment);
    // This and the checks below give no reason for a missing token; to the caller each case means
    // that there is nothing to enrol with.
    if (!read || !*read) return std::nullopt;
    const Json* token = find_value(**read, "token");
    if (!token || !token->is_string()) return std::nullopt;
    const std::string_view trimmed = utf8::trim(token->get_ref<const std::string&>());
    if (trimmed.size() < 16 || trimmed.size() > 512) return std::nullopt;
    // Allows visible ASCII only. A line break inside the token would end it early, since
    // run_enroll sends it as one line. Bytes above 127 fail whether char is signed or not.
    for (char c : trimmed)
        if (c < '!' || c > '~') return std::nullopt;
    return std::string(trimmed);
}

ManagedView current() {
    auto src = held_source();
    const std::string location = src->label(Place::Managed);
    auto read = src->read(Place::Managed);
    return view_of(location, read, enrollment().has_value());
}

bool is_managed() {
    auto src = held_source();
    // True for a refused configuration as well, because view_of sets `managed` before it looks at
    // errors. The enrollment flag does not affect this answer, so that file is not read.
    return view_of(src->label(Place::Managed), src->read(Place::Managed), false).managed;
}

Feed feed_of(const ManagedView& view) {
    // Tested before the feed: a configuration with mode "mdm" may also name a feed, and the hold
    // then wins.
    if (view.held) return {.kind = Feed::Kind::Held, .endpoint = {}};
    if (view.feed) return {.kind = Feed::Kind::Replaced, .endpoint = *view.feed};
    return {};
}

std::optional<updater::Settings> with_feed(const Feed& feed, std::optional<updater::Settings> settings) {
    switch (feed.kind) {
    case Feed::Kind::Unchanged: return settings;
    // Drops the settings even when some are configured, which leaves the updater nothing to work
    // with.
    case Feed::Kind::Held: return std::nullopt;
    case Feed::Kind::Replaced: {
        // Starts from defaults when nothing is configured, so the organization's feed applies even
        // without settings of the person's own.
        updater::Settings out = settings.value_or(updater::Settings{});
        out.endpoint = feed.endpoint;
        // The configured signature address belongs to the feed it replaces.
        out.signature.clear();
        return out;
    }
    }
    return settings;
}

// ---------------------------------------------------------------------------
// Managed enrolment

process::Command enroll_command(const fs::path& program, const fs::path& folder,
                                const std::vector<std::pair<std::string, std::string>>& env) {
    process::Command command(program.string(), {"cloud", "connect", "--enrollment-token-stdin"});
    // Set first, so that the unset and NO_COLOR below win over login variables of the same names.
    for (const auto& [name, value] : env) command.set_env(name, value);
    // The token goes on standard input only, never through an inherited variable.
    command.unset_env("COR_VEX_CLOUD_ENROLLMENT_TOKEN");
    command.set_env("NO_COLOR", "1");
    command.cwd = folder;
    // A group of its own lets the companion be ended together with the processes it started, apart
    // from this app.
    command.group = process::Group::NewGroup;
    return command;
}

std::expected<Enrolled, std::string> run_enroll(process::Command command, std::string_view secret,
                                                std::chrono::nanoseconds limit, const std::function<bool()>& stopped) {
    const auto began = Clock::now();
    std::string input(secret);
    // Ends the token's line on standard input.
    input.push_back('\n');
    auto started = cloud::PipedChild::start(std::move(command), std::string_view(input));
    // The copy of the secret is not kept longer than the write.
    std::fill(input.begin(), input.end(), '\0');
    if (!started) return std::unexpected("cor-vex did not start: " + started.error().message);
    cloud::PipedChild run = std::move(*started);
    std::string out, err;
    auto take = [&](const cloud::PipedChild::Piece& piece) {
        std::string& buf = piece.stream == cloud::PipedChild::Piece::Stream::Out ? out : err;
        // With 65,530 bytes held, a piece of 10 adds 6. Later pieces are still taken from the pipe
        // and dropped, so the companion can go on writing.
        const std::size_t room = kEnrollKeep - std::min(kEnrollKeep, buf.size());
        buf.append(piece.bytes, 0, std::min(room, piece.bytes.size()));
    };
    std::optional<int> code;
    Clock::time_point exited{};
    while (!code) {
        // Waits up to one step for output, so the loop needs no sleep of its own and empties the
        // pipes while the companion runs.
        if (auto piece = run.next(kEnrollStep)) take(*piece);
        auto polled = run.child().try_wait();
        if (!polled) {
            off_main::stop(run.child());
            return std::unexpected(polled.error().message);
        }
        // Looked at before the limit and the stop, so a companion that finished during this step
        // is reported with its real result.
        if (*polled) {
            code = (*polled)->code;
            exited = Clock::now();
            break;
        }
        if (Clock::now() - began > limit) {
            off_main::stop(run.child());
            return std::unexpected(std::string(kTooLong));
        }
        if (stopped && stopped()) {
            off_main::stop(run.child());
            return std::unexpected(std::string(kStopped));
        }
    }
    // A process started by the companion may keep the pipes open after it exits, so the wait for
    // their end is bounded. With the normal limits, an exit at 119 s drains until 120 s, not 121
    // s.
    const auto drain_end = std::min(exited + chosen(g_enroll_drain, kEnrollDrain), began + limit);
    while (run.open_streams() > 0) {
        const auto now = Clock::now();
        if (now >= drain_end) break;
        if (auto piece = run.next(std::min<std::chrono::nanoseconds>(drain_end - now, kEnrollStep))) take(*piece);
    }
    std::vector<std::string> parts;
    for (const std::string* buf : {&out, &err}) {
        // Decoded only once all pieces are together, so a character split between two pieces is
        // still read whole.
        std::string text = utf8::lossy(*buf);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                                 text.back() == '\r' || text.back() == '\f' || text.back() == '\v'))
            text.pop_back();
        if (!text.empty()) parts.push_back(std::move(text));
    }
    std::string joined;
    // Puts a line break between the two texts only when neither is empty; standard output comes
    // first, whatever the order of printing.
    for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? "\n" : "") + parts[i];
    return Enrolled{.success = *code == 0, .output = std::move(joined)};
}

std::string terminal_text(std::string_view text) {
    std::string lf;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Folds CR LF into LF first, since the second loop would otherwise turn it into CR CR LF;
        // a lone CR is kept. "a\r\nb\n" becomes "a\nb\n", then "a\r\nb\r\n", and a blank line is
        // added at the end.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        lf.push_back(text[i]);
    }
    std::string out;
    for (char c : lf) {
        if (c == '\n') out += "\r\n";
        else out.push_back(c);
    }
    if (!out.ends_with("\r\n")) out += "\r\n";
    out += "\r\n";
    return out;
}

namespace {

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    // An empty text is found at every position, so the loop below would never end.
    if (what.empty()) return;
    // Goes on behind the inserted text, so the replacement itself is not searched.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

}  // namespace

std::optional<std::string> enroll_provisioned(const fs::path& folder, const std::optional<Terminal>& terminal,
                                              std::uint64_t run, const cloud_connect::KeyBinders& keys) {
    // No value tells the caller that no usable token was provisioned. Every later path returns
    // text to show, whether the enrolment worked or the browser sign-in has to follow.
    auto token = enrollment();
    if (!token) return std::nullopt;
    auto exe = instance::binary();
    if (!exe) return terminal_text("Corvex is not installed yet, so this device signs in through the browser.\n");
    // Printed before the run, because this call blocks until the companion ends or is stopped.
    if (terminal) {
        (void)command::with_live_host(terminal->host, [&](command::Host& host) {
            host.emit_output(terminal->id,
                             "Enrolling this device in your organization's Corvex team\u2026 (up to 2 minutes)\r\n",
                             nullptr);
        });
    }
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::map<std::string, std::string>> env_map;
    if (auto login = shellenv::login_env()) {
        env.assign(login->begin(), login->end());
        env_map = *login;
    }
    auto command = enroll_command(*exe, folder, env);
    for (auto& extra : cloud_connect::runtime_consent_args_of(*exe, env_map)) command.args.push_back(std::move(extra));
    // The stop question is asked on each turn of the wait loop, so raising the stop mark to this
    // run's number ends the companion early.
    auto ran = run_enroll(std::move(command), *token, chosen(g_enroll_limit, kEnrollLimit),
                          [run] { return cloud_connect::is_stopped(run); });
    std::string message;
    if (!ran) {
        message = "The enrollment did not finish (" + ran.error() + "); this device signs in through the browser instead.\n";
    } else if (ran->success) {
        // A new team: the keys bound to the old one must be sent again.
        cloud_connect::unbind_all_keys(keys);
        message = "Enrolled this device in your organization's Corvex team.\n" + ran->output;
    } else {
        message = "The enrollment token was not accepted; this device signs in through the browser instead.\n" +
                  ran->output;
    }
    // The token may come back as written or inside a JSON string.
    const std::string escaped = Json(*token).dump();
    // Takes off the quotes that dump adds. The escaped form goes first: a token beginning with a
    // backslash is contained in its own escaped form, and replacing the plain one first would
    // leave a stray backslash. The companion's output is part of this message, hence the search.
    replace_all(message, escaped.substr(1, escaped.size() - 2), "[token]");
    replace_all(message, *token, "[token]");
    return terminal_text(message);
}

void register_commands(command::Registry& registry) {
    // Reads the policy anew on each call, so an edited file shows without a restart.
    registry.add("managed_config", [](command::Call&) -> Result<Json> { return current().to_json(); });
}

namespace testing {
void set_source(std::shared_ptr<const PolicySource> source) {
    // A null source brings back the machine's own files.
    std::lock_guard lock(g_source_mutex);
    g_source = std::move(source);
}
void set_enroll_limits(std::chrono::nanoseconds limit, std::chrono::nanoseconds drain) {
    // The limit is used by enroll_provisioned and the drain by run_enroll itself; zero restores
    // the normal value of either.
    g_enroll_limit = limit.count();
    g_enroll_drain = drain.count();
}
}  // namespace testing

}  // namespace corvex::managed
