/*
 * Gets a sign-in from git and sends one REST request through curl, both by way of piped, which
 * sorts a child's end into one of four outcomes. A caller first asks authorization for the header
 * value and then passes it to http, which writes it into the configuration curl reads from
 * standard input. Two pieces of state are shared between threads, the limits and the list of
 * questions being answered. Each has its own mutex, held just for the short access and not while a
 * child runs.
 */
#include "forges/forge_http.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/json_parse.hpp"
#include "base/text.hpp"
#include "base/url_mask.hpp"
#include "base/utf8.hpp"
#include "companion/acp.hpp"
#include "platform/git_env.hpp"
#include "platform/off_main.hpp"

namespace corvex::pr_forges {

namespace {

// A helper's answer is a few short lines; a forge's answer may be a list of
// fifty requests with their descriptions.
constexpr std::uint64_t kHelperOutCap = 64 * 1024;
// The sentence in http names this cap as 32 MiB, so the two have to change together.
constexpr std::uint64_t kCurlOutCap = 32 * 1024 * 1024;
constexpr std::uint64_t kErrCap = 64 * 1024;

std::mutex g_limits_mutex;
Limits g_limits;  // guarded by g_limits_mutex

// Returns a copy, so a child already running keeps the limit it was started with when set_limits
// is called meanwhile.
Limits limits() {
    std::lock_guard lock(g_limits_mutex);
    return g_limits;
}

// Rounds up so that a short limit is not reported as 0 seconds: 1.2 s gives 2, exactly 15 s gives
// 15, and a negative limit gives 0.
long long whole_seconds(std::chrono::nanoseconds limit) {
    const long long ns = std::max<long long>(0, limit.count());
    return (ns + 999'999'999LL) / 1'000'000'000LL;
}

// The questions a credential helper is answering now. A second, equal
// question is refused at once rather than queued behind a helper that may
// be showing a dialog.
std::mutex g_asking_mutex;
std::vector<std::string> g_asking;  // guarded by g_asking_mutex

// Holds one question in the list for as long as it lives.
class Asking {
public:
    // None when an equal question is being answered already.
    static std::optional<Asking> take(const std::string& text) {
        // The search and the insertion share one lock; otherwise two threads could both find the
        // question absent and both start a helper.
        std::lock_guard lock(g_asking_mutex);
        if (std::find(g_asking.begin(), g_asking.end(), text) != g_asking.end()) return std::nullopt;
        g_asking.push_back(text);
        return Asking(text);
    }
    // The reset is needed because a moved-from optional still holds a value. In take, the
    // temporary is destroyed while the mutex is still locked, and without the reset its destructor
    // would try to lock that mutex again.
    Asking(Asking&& other) noexcept : m_text(std::move(other.m_text)) { other.m_text.reset(); }
    Asking& operator=(Asking&&) = delete;
    Asking(const Asking&) = delete;
    ~Asking() {
        if (!m_text) return;
        std::lock_guard lock(g_asking_mutex);
        // Removes exactly one entry, since take lets no equal text in twice.
        std::erase(g_asking, *m_text);
    }

private:
    explicit Asking(std::string text) : m_text(std::move(text)) {}
    std::optional<std::string> m_text;
};

// The Bitbucket Server context path with its trailing "/": everything after
// the base's third "/", or nothing when it has fewer.
std::string context_prefix(std::string_view base) {
    // A base whose host is followed by "/bitbucket" gives "bitbucket/". A base with just the two
    // slashes after its scheme gives empty text, so the path then starts at "scm/".
    std::size_t at = std::string_view::npos;
    std::size_t from = 0;
    for (int n = 0; n < 3; ++n) {
        at = base.find('/', from);
        if (at == std::string_view::npos) return {};
        from = at + 1;
    }
    return std::string(base.substr(from)) + "/";
}

std::string question_path(const Forge& forge) {
    struct Visitor {
        std::string operator()(const BitbucketCloud& f) const { return f.workspace + "/" + f.repo + ".git"; }
        std::string operator()(const BitbucketServer& f) const {
            return context_prefix(f.base) + "scm/" + f.project + "/" + f.repo + ".git";
        }
        std::string operator()(const AzureDevOps& f) const {
            // On the shared host the organisation is the first part of the path; on another host
            // it is left out of the path.
            if (f.host == AZURE_DEVOPS_HOST) return f.org + "/" + f.project + "/_git/" + f.repo;
            return f.project + "/_git/" + f.repo;
        }
        std::string operator()(const Gitea& f) const { return f.owner + "/" + f.repo + ".git"; }
    };
    return std::visit(Visitor{}, forge.value);
}

// The base of a forge reached at an address of its own, or none.
const std::string* own_base(const Forge& forge) {
    // These two kinds carry a base with a scheme, which may be plain http; authorization checks
    // for that.
    if (auto* s = std::get_if<BitbucketServer>(&forge.value)) return &s->base;
    if (auto* g = std::get_if<Gitea>(&forge.value)) return &g->base;
    return nullptr;
}

std::string no_sign_in(const std::string& host) {
    return "No sign-in for " + host + ": authentication required. Corvex uses the login git keeps for " + host +
           " over HTTPS (your credential helper); store an app password or access token there, then try again.";
}

}  // namespace

namespace testing {
void set_limits(Limits l) {
    std::lock_guard lock(g_limits_mutex);
    g_limits = l;
}
}  // namespace testing

Piped piped(process::Command command, std::string input, std::chrono::nanoseconds limit, std::uint64_t out_cap) {
    auto ran = off_main::output_within(std::move(command), limit,
                                       {.out_limit = out_cap, .input = std::move(input), .err_limit = kErrCap});
    if (!ran) {
        // The runner reports a timeout as an ordinary error, told apart by its text alone. The
        // comparison therefore has to use the same limit that was passed to the run.
        if (ran.error().message == off_main::timed_out_text(limit)) return PipedTimedOut{};
        return PipedFailed{ran.error().message};
    }
    // Tested before the input error, so a child ended for writing too much is reported as that
    // even when it left input unread.
    if (ran->out_too_large) return PipedTooLarge{};
    if (ran->input_error) return PipedFailed{*ran->input_error};
    // A non-zero exit still counts as done; the caller judges it by the success flag and the error
    // text.
    return PipedDone{utf8::lossy(ran->out), ran->status.success(), utf8::lossy(ran->err)};
}

std::string sign_in_host(const Forge& forge) {
    if (std::holds_alternative<BitbucketCloud>(forge.value)) return std::string(BITBUCKET_CLOUD_HOST);
    return std::visit([](const auto& f) -> std::string {
        // Picks the host member at compile time, so a forge type without one gives empty text
        // instead of failing to build.
        if constexpr (requires { f.host; }) return f.host;
        else return {};
    }, forge.value);
}

std::string question(const Forge& forge) {
    // The empty line at the end tells git that the question is complete.
    return "protocol=https\nhost=" + sign_in_host(forge) + "\npath=" + question_path(forge) + "\n\n";
}

Result<std::string> authorization(const std::filesystem::path& folder, const Forge& forge) {
    const std::string host = sign_in_host(forge);
    // Refused before git is asked, so no credential is fetched for an address it could not be sent
    // to.
    if (const std::string* base = own_base(forge); base && base->starts_with("http://")) {
        return fail(host + " is reached over plain http: Corvex sends a sign-in over HTTPS only. Switch the remote to "
                           "its https:// address, then try again.");
    }
    const std::string text = question(forge);
    // Held until this function returns by whichever path, so the question stays in the list for
    // the whole run of the helper.
    auto held = Asking::take(text);
    if (!held) {
        return fail("The sign-in helper is still answering an earlier request for " + host +
                    ". Try again in a moment.");
    }

    // Found as this process finds programs; every way of asking the person
    // at a terminal or through an askpass program is off, but a helper's own
    // dialog may still show, hence the group ended at the limit.
    process::Command git = git_env::command({"credential", "fill"}, {});
    git.cwd = folder;
    // git tries GIT_ASKPASS before its other askpass settings, and the program "false" ends at
    // once without an answer.
    git.set_env("GCM_INTERACTIVE", "never").set_env("GIT_ASKPASS", "false");
    git.unset_env("SSH_ASKPASS");
    // Read once, so that the sentence about a timeout names the limit that really applied.
    const auto limit = limits().helper;
    Piped outcome = piped(std::move(git), text, limit, kHelperOutCap);

    if (auto* failed = std::get_if<PipedFailed>(&outcome)) return fail("git: " + failed->why);
    if (std::holds_alternative<PipedTimedOut>(outcome)) {
        return fail(fmt::format("The sign-in helper did not answer within {} seconds and was stopped. If it shows a "
                                "dialog (Keychain, Touch ID), allow it, then try again.",
                                whole_seconds(limit)));
    }
    // What is left besides a finished run is an answer over the cap, which is treated like having
    // no sign-in.
    auto* done = std::get_if<PipedDone>(&outcome);
    if (!done) return fail(no_sign_in(host));
    auto value = basic_of(done->out, done->success);
    if (!value) return fail(no_sign_in(host));
    return std::move(*value);
}

std::optional<std::string> basic_of(std::string_view helper_out, bool helper_ok) {
    std::string user;
    std::optional<std::string> password;
    for (std::string_view line : text::lines(helper_out)) {
        // Both keys are 9 characters long, so a shorter line can match neither. The value is
        // everything after them, and a password such as "a=b" stays whole.
        if (line.size() < 9) continue;
        if (line.starts_with("username=")) user = line.substr(9);
        else if (line.starts_with("password=")) password = std::string(line.substr(9));
    }
    // A missing user name is accepted and encoded as ":password", which suits logins that consist
    // of a token alone.
    if (!helper_ok || !password || password->empty()) return std::nullopt;
    return "Basic " + base64::encode(user + ":" + *password);
}

std::string curl_config(std::string_view method, std::string_view url, std::string_view authorization,
                        const std::optional<Json>& body) {
    const bool plain = url.size() >= 7 && url.starts_with("http://");
    std::string config;
    config += "url = " + q(url) + "\n";
    // Written without quotes, so the method has to be a single plain word such as GET.
    config += "request = " + std::string(method) + "\n";
    config += plain ? "proto = \"=http\"\n" : "proto = \"=https\"\n";
    // show-error brings back the error text that silent would hide, which http needs for its
    // sentence. The 60 seconds are below the default 75 of the runner, so curl normally gives up
    // first and can say why.
    config += "silent\nshow-error\nmax-time = 60\n";
    config += "header = " + q("Authorization: " + std::string(authorization)) + "\n";
    config += "header = \"Accept: application/json\"\n";
    config += "write-out = \"\\n%{http_code}\"\n";
    if (body) {
        config += "header = \"Content-Type: application/json\"\n";
        // Unlike curl's plain data option, data-raw does not take a leading "@" as the name of a
        // file to read.
        config += "data-raw = " + q(body->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) + "\n";
    }
    return config;
}

Result<HttpAnswer> http(std::string_view method, std::string_view url, std::string_view authorization,
                        const std::optional<Json>& body) {
    auto curl = acp::which("curl");
    if (!curl) return fail("curl was not found on the login PATH.");
    // curl honours "-q" only as its first argument; there it keeps the user's own curl
    // configuration from changing the request.
    process::Command command(curl->string(), {"-q", "--config", "-"});
    Piped outcome = piped(std::move(command), curl_config(method, url, authorization, body), limits().curl, kCurlOutCap);
    if (std::holds_alternative<PipedTimedOut>(outcome)) return fail("The forge did not answer in time.");
    if (auto* failed = std::get_if<PipedFailed>(&outcome)) return fail("curl did not start: " + failed->why);
    if (std::holds_alternative<PipedTooLarge>(outcome)) return fail("The forge's answer was larger than 32 MiB.");
    const auto& done = std::get<PipedDone>(outcome);

    // curl writes the status on a line of its own after the body.
    std::string_view all = done.out;
    std::string_view body_text, status_text = all;
    // Splits at the last line feed, so those inside the body stay in it: "{}", a line feed and
    // "200" give the body "{}" and the status 200.
    if (auto nl = all.rfind('\n'); nl != std::string_view::npos) {
        body_text = all.substr(0, nl);
        status_text = all.substr(nl + 1);
    }
    const auto status = text::parse_u64(text::trim_ascii(status_text));
    // curl writes 000 when no response arrived, which parses to 0 and leads to the error text
    // below. The upper bound keeps the cast to 16 bits from losing digits.
    if (status && *status != 0 && *status <= 65535) {
        auto parsed = parse_json(utf8::trim(body_text));
        return HttpAnswer{static_cast<std::uint16_t>(*status), parsed ? std::move(*parsed) : Json(nullptr)};
    }
    std::string_view said = utf8::trim(done.err);
    while (said.starts_with("curl: ")) said.remove_prefix(6);
    // curl's text may quote the address, so it is masked before it becomes part of a sentence.
    std::string masked = url_mask::mask(said);
    if (masked.empty()) return fail("The forge did not answer.");
    return fail(std::move(masked));
}

std::string q(std::string_view text) { return text::curl_q(text); }

std::string enc(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps the shift below within 0 to 15 for bytes above 127. A space becomes
    // "%20", and "é", two bytes in UTF-8, becomes "%C3%A9".
    for (unsigned char c : text) {
        if (text::is_ascii_alnum(static_cast<char>(c)) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

}  // namespace corvex::pr_forges
