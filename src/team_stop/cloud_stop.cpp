/*
 * Runs the companion's `cloud stop` commands and reduces their output to small JSON outcomes. The
 * argument builders feed `run_cloud`, whose result `cloud_outcome` sorts into confirmed, step-up,
 * refused or unreachable; `run_live` asks for the present state and `live_of` reads it. Texts from
 * the companion are bounded before they enter an outcome, and a confirmation page is passed on
 * only when `step_up_page` finds it on the team's own origin. The one piece of shared state is the
 * time limit, an atomic that `testing::set_limit` can replace.
 */
#include "team_stop/cloud_stop.hpp"

#include <algorithm>
#include <atomic>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "cloud/text_rules.hpp"
#include "companion/cloud_doc.hpp"
#include "platform/platform.hpp"

namespace corvex::team_stop {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kCloudLimit = 25s;
// In nanoseconds; zero or less means `kCloudLimit` applies.
std::atomic<std::int64_t> g_cloud_limit_ns{0};

std::chrono::nanoseconds cloud_limit() {
    const auto set = g_cloud_limit_ns.load();
    return set > 0 ? std::chrono::nanoseconds(set) : kCloudLimit;
}

// Null means the member is absent or `doc` is no object. A member holding JSON null still gives a
// pointer, so callers test the type as well.
const Json* answer_field(const Json& doc, std::string_view key) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
}

const std::string* answer_text(const Json* v) { return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr; }

// Gives JSON null for whatever is not a whole number of zero or more: 3 stays 3, while -1, 3.0 and
// "3" become null.
Json answer_count(const Json* v) {
    if (v && v->is_number_unsigned()) return *v;
    if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0) return Json(v->get<std::uint64_t>());
    return nullptr;
}

Json answer_bounded(const Json* v, std::size_t limit) {
    const std::string* t = answer_text(v);
    return t ? Json(bounded(*t, limit)) : Json(nullptr);
}

bool answer_false(const Json* v) { return v && v->is_boolean() && !v->get<bool>(); }

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The first line of standard error that is not blank, bounded; none when
// that leaves nothing.
std::optional<std::string> first_error_line(std::string_view err) {
    std::size_t start = 0;
    // `start` may equal the size after a final line break; `substr` allows that and gives an empty
    // line.
    while (start <= err.size()) {
        std::size_t end = err.find('\n', start);
        std::string_view line = err.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        line = utf8::trim(line);
        if (!line.empty()) {
            // The first line with content decides: if bounding leaves nothing of it, later lines
            // are not tried. From a blank line, "  error: x" and "more" the result is "error: x".
            std::string cleaned = bounded(line, kTextMax);
            if (cleaned.empty()) return std::nullopt;
            return cleaned;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

// `browser` is present only when true, so readers must treat its absence as false.
Json refused_outcome(std::string why, bool browser = false) {
    Json out{{"cloud", "refused"}, {"why", std::move(why)}};
    if (browser) out["browser"] = true;
    return out;
}

Json unreachable_outcome(std::string why) { return Json{{"cloud", "unreachable"}, {"why", std::move(why)}}; }

constexpr std::string_view kOutOfReachCodes[] = {"unreachable", "unavailable", "network",          "timeout",
                                                  "offline",     "network_error", "cloud_unreachable"};

}  // namespace

std::vector<std::string> stop_argv(std::string_view reason) {
    // Joined with "=" into one argument, so a reason that starts with "-" remains a value and is
    // not read as an option.
    return {"cloud", "stop", "--reason=" + std::string(reason), "--json"};
}

std::vector<std::string> release_argv(std::string_view slug, const std::optional<std::string>& note) {
    std::vector<std::string> argv{"cloud", "stop", "--release", "--confirm=" + std::string(slug)};
    if (note && !note->empty()) argv.push_back("--note=" + *note);
    argv.emplace_back("--json");
    return argv;
}

std::vector<std::string> live_argv() { return {"cloud", "stop", "--status", "--json"}; }

std::optional<std::string> release_note(const std::optional<std::string>& note) {
    if (!note) return std::nullopt;
    // Trimmed first, then cut: a note is never shortened by its own margins.
    std::string kept = bounded(*note, std::string::npos);
    std::string cut = utf8::first_chars(kept, kReasonMax);
    if (cut.empty()) return std::nullopt;
    return cut;
}

// The home folder, since these commands concern the team and not a project. Empty when there is no
// home.
std::string cloud_cwd() {
    auto home = platform::home_var_os();
    return home ? utf8::lossy(home->string()) : std::string();
}

Json run_cloud(const std::vector<std::string>& args, const std::optional<std::string>& web) {
    return cloud_outcome(instance::run_argv_env(args, cloud_cwd(), std::nullopt, cloud_limit(), {}), web);
}

Json run_live() { return live_of(instance::run_argv_env(live_argv(), cloud_cwd(), std::nullopt, cloud_limit(), {})); }

// The order of the checks decides the outcome. A document is read even when the command failed,
// because refusals arrive that way too; the exit result counts only toward "confirmed".
Json cloud_outcome(const instance::Outcome& result, const std::optional<std::string>& web) {
    if (!result) {
        if (instance::is_not_installed(result.error())) return refused_outcome("Corvex is not installed on this computer.", true);
        return unreachable_outcome("Corvex did not answer.");
    }
    const std::optional<std::string> line = first_error_line(result->err);
    std::optional<Json> doc = cloud::json_doc(result->out);
    if (!doc || !doc->is_object()) {
        // Without a document, an argument error on standard error shows that the installed command
        // does not know this stop. Anything else counts as no answer from the cloud.
        const std::string err = lower_ascii(result->err);
        for (std::string_view old : {"unrecognized subcommand", "unexpected argument", "unrecognized option"}) {
            if (err.find(old) != std::string::npos)
                return refused_outcome("This Corvex cannot stop the team yet: update it.", true);
        }
        return unreachable_outcome(line.value_or("The cloud did not answer."));
    }
    const Json* error = answer_field(*doc, "error");
    const Json* error_obj = error && error->is_object() ? error : nullptr;
    std::string code;
    // A text code at the top level wins over the one inside `error`.
    if (const std::string* c = answer_text(answer_field(*doc, "code"))) {
        code = *c;
    } else if (const std::string* c2 = error_obj ? answer_text(answer_field(*error_obj, "code")) : nullptr) {
        code = *c2;
    }

    // Stands before the success check: an answer with the step-up code, no false `ok` and a
    // successful exit would otherwise be reported as confirmed.
    if (answer_field(*doc, "step_up_url") || code == "step_up_required") {
        auto page = step_up_page(answer_field(*doc, "step_up_url"), web);
        if (!page) page = step_up_page(answer_field(*doc, "url"), web);
        if (page) return Json{{"cloud", "step-up"}, {"url", *page}};
        return refused_outcome("The cloud asked to confirm on a page outside its own address: not opened.");
    }

    // `ok` and `released` speak against success only when they are false; absent ones do not.
    // {"generation": 4} with a successful exit is confirmed, with `since` null.
    if (!answer_false(answer_field(*doc, "ok")) && !answer_false(answer_field(*doc, "released")) && !error_obj && result->success) {
        return Json{{"cloud", "confirmed"},
                    {"since", answer_bounded(answer_field(*doc, "since"), kTextMax)},
                    {"generation", answer_count(answer_field(*doc, "generation"))}};
    }

    std::optional<std::string> why;
    const std::string* said = answer_text(error);
    if (!said && error_obj) said = answer_text(answer_field(*error_obj, "message"));
    if (said) {
        if (std::string cleaned = bounded(*said, kTextMax); !cleaned.empty()) why = std::move(cleaned);
    }
    if (!why) why = line;

    // Must come before the out-of-reach test, as "unavailable" is also in `kOutOfReachCodes` and
    // this case would end as unreachable.
    if (code == "not_offered" ||
        (code == "unavailable" && why && lower_ascii(*why).find("not available on this cloud") != std::string::npos))
        return refused_outcome("This cloud does not offer the team stop here: use its page.", true);

    bool out_of_reach = std::find(std::begin(kOutOfReachCodes), std::end(kOutOfReachCodes), code) !=
                        std::end(kOutOfReachCodes);
    // A status of 503 makes the outcome unreachable and 409 leaves it refused, unless the code
    // already says out of reach. A status given as text is ignored.
    if (const Json* status = answer_field(*doc, "status"); status) {
        const Json n = answer_count(status);
        out_of_reach = out_of_reach || (!n.is_null() && n.get<std::uint64_t>() >= 500);
    }
    if (out_of_reach) return unreachable_outcome(why.value_or("The cloud did not answer."));
    return refused_outcome(why.value_or("The cloud did not take the stop."));
}

// Without a `web` address there is nothing to compare with, so no page is accepted. The page is
// returned whole, with its path and query, though only the origins are compared.
std::optional<std::string> step_up_page(const Json* value, const std::optional<std::string>& web) {
    const std::string* page = answer_text(value);
    if (!page || page->size() > 2048 || !web) return std::nullopt;
    auto own = origin_of(*web);
    if (!own) return std::nullopt;
    auto theirs = origin_of(*page);
    if (!theirs || *theirs != *own) return std::nullopt;
    return *page;
}

// Scheme and authority in lower case, made for comparing. The scheme must be written in lower case
// already. A port is kept as written, so an address with ":443" and the same one without it
// differ.
std::optional<std::string> origin_of(std::string_view address) {
    constexpr std::string_view kScheme = "https://";
    if (!address.starts_with(kScheme)) return std::nullopt;
    std::string_view rest = address.substr(kScheme.size());
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // Text before "@" in an authority is user information and not the host, so such an address has
    // no origin here.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    // Spaces are looked for by character, as some take several bytes. The repaired copy keeps
    // `next` from stopping early at a malformed byte.
    const std::string valid = utf8::lossy(authority);
    std::size_t pos = 0;
    while (auto c = utf8::next(valid, pos)) {
        if (utf8::is_space(*c)) return std::nullopt;
    }
    return std::string(kScheme) + lower_ascii(authority);
}

Json live_unknown() { return Json{{"stopped", nullptr}}; }

Json cloud_no_answer() { return unreachable_outcome("Corvex did not answer."); }

// A null `stopped` means unknown, which callers must keep apart from false. Unlike
// `cloud_outcome`, a failed command is not read at all.
Json live_of(const instance::Outcome& result) {
    if (!result || !result->success) return live_unknown();
    const std::optional<Json> doc = cloud::json_doc(result->out);
    const Json* stopped = doc ? answer_field(*doc, "stopped") : nullptr;
    if (!stopped || !stopped->is_boolean()) return live_unknown();
    return Json{{"stopped", *stopped},
                {"since", answer_bounded(answer_field(*doc, "since"), kTextMax)},
                {"by", answer_bounded(answer_field(*doc, "by"), kTextMax)},
                {"reason", answer_bounded(answer_field(*doc, "reason"), kReasonMax)},
                {"generation", answer_count(answer_field(*doc, "generation"))}};
}

namespace testing {
void set_limit(std::chrono::nanoseconds limit) { g_cloud_limit_ns.store(limit.count()); }
}  // namespace testing

}  // namespace corvex::team_stop
