// The rest of the health page: versions and the person's pin, the service and
// the proxy, security and telemetry, and the page's actions.
#include "gateway/health.hpp"

#include <fcntl.h>

#include <array>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/state_file.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "companion/cloud_run.hpp"
#include "companion/instance_channel.hpp"
#include "gateway/context.hpp"
#include "gateway/words.hpp"
#include "platform/platform.hpp"

namespace corvex::health {
namespace {

using gateway::member;

// One action: the id the page sends and the whole command line it stands for.
struct Quiet {
    std::string_view id;
    std::string_view line;
};

// The lines are fixed, so nothing from the caller enters the command. The array size must equal
// the number of rows: a larger one would add rows with an empty id, which an empty `id` passed to
// `quiet` would match. The four service ids must also stay equal to those in `before_action`.
constexpr std::array<Quiet, 9> kQuiet = {{
    {"service-start", "cor-vex daemon start"},
    {"service-stop", "cor-vex daemon stop"},
    {"service-enable", "cor-vex daemon enable"},
    {"service-disable", "cor-vex daemon disable"},
    {"proxy-stop", "cor-vex proxy stop"},
    {"proxy-start", "cor-vex proxy start -d"},
    {"secrets-on", "cor-vex security secrets on"},
    {"telemetry-on", "cor-vex telemetry on"},
    {"telemetry-off", "cor-vex telemetry off"},
}};

constexpr std::string_view kNoUpdateDoc = "Corvex gave no update document.";
constexpr std::string_view kNoAnswer = "Corvex gave no answer.";
constexpr std::string_view kRefused = "Corvex refused it.";

// The version in the pin file, when it holds a valid one.
std::optional<std::string> pinned_here() {
    auto dir = data_dir();
    if (!dir) return std::nullopt;
    // O_NONBLOCK keeps the open from hanging should the path be a FIFO without a writer.
    UniqueFd fd(::open((*dir / kPinFile).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return std::nullopt;
    auto text = state_file::read_all(fd.get(), 4096);
    if (!text) return std::nullopt;
    // The trim removes the line feed that the `printf` of `pin_note` writes after the version.
    const std::string_view version = utf8::trim(*text);
    if (!valid_version(version)) return std::nullopt;
    return std::string(version);
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

// Reads only the remembered health document and never starts a check, so it can be old, or none
// before the first check.
std::optional<std::string> last_version() {
    auto last = last_health();
    const Json* v = last ? member(*last, "version") : nullptr;
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// The first line of `text` that is not blank, trimmed, or none.
std::optional<std::string> first_meaningful(std::string_view text) {
    while (!text.empty()) {
        // On the last line `nl` is npos and `substr` takes all that is left. "\n  \nbusy\n" passes
        // two blank lines and gives "busy".
        const std::size_t nl = text.find('\n');
        const std::string_view line = utf8::trim(text.substr(0, nl));
        if (!line.empty()) return std::string(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return std::nullopt;
}

// Compares ASCII ranges directly, so the result does not depend on the locale as `isalnum` would.
bool version_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '+';
}

}  // namespace

// Joins three sources: the companion's update document, the version in the last health document as
// a fallback, and the app's own pin file. The last two are read in the failing case too, so the
// page can still show a version and a pin.
Json versions() {
    const std::optional<std::string> last = last_version();
    const Json read = context::read_status("update.status");
    const Json* doc = member(read, "doc");
    Json out = Json::object();
    // The state and the document's kind must both fit; an "ok" answer with a document of another
    // kind ends in the "error" result below.
    if (gateway::is_text(member(read, "state"), "ok") && doc && gateway::is_text(member(*doc, "kind"), "update.status")) {
        // Takes a version given as a bare string or as an object with a `version`; anything
        // unusable becomes null.
        auto named = [&](const char* key) -> Json {
            const Json* v = member(*doc, key);
            return v ? opt(named_version(*v)) : Json();
        };
        auto flag = [&](const char* key) -> Json {
            const Json* v = member(*doc, key);
            return v && v->is_boolean() ? *v : Json();
        };
        const Json* via = member(read, "via");
        const Json* receipt = member(*doc, "receipt");
        Json current = named("current");
        out["state"] = "ok";
        out["via"] = via ? *via : Json();
        // The last check's version fills in only when the update document names no usable current
        // one.
        out["current"] = current.is_null() ? opt(last) : current;
        out["active"] = named("active");
        out["kept"] = named("kept");
        // Missing or null is false and a boolean counts as it is; any other value, such as an
        // object describing the receipt, means that there is one.
        out["receipt"] = !receipt || receipt->is_null() ? false : receipt->is_boolean() ? receipt->get<bool>() : true;
        out["pinned"] = named("pinned");
        out["auto_update"] = flag("auto_update");
        out["notify_only"] = flag("notify_only");
        // Kept apart from `pinned`: that one is what the companion reports, this one what the pin
        // file holds, and the two can differ.
        out["pinned_here"] = opt(pinned_here());
        return out;
    }
    const Json* why = member(read, "why");
    // Only "unsupported" is passed on by name; every other state, and an answer without a usable
    // document, becomes "error".
    out["state"] = gateway::is_text(member(read, "state"), "unsupported") ? "unsupported" : "error";
    out["why"] = why && why->is_string() ? *why : Json(kNoUpdateDoc);
    out["current"] = opt(last);
    out["kept"] = nullptr;
    out["pinned_here"] = opt(pinned_here());
    return out;
}

Json services(const Facts& facts) {
    const instance::ServiceState state = instance::service_state();
    const std::optional<Json> doc = caps();
    // An empty function must be tested first, since calling it would throw
    // `std::bad_function_call`.
    const Proxy proxy_state = facts.proxy ? facts.proxy() : Proxy{};
    const Json* version = doc ? member(*doc, "version") : nullptr;

    Json service = Json::object();
    service["listening"] = state.listening;
    service["local_read"] = state.local_read;
    service["version"] = version && version->is_string() ? *version : Json();
    service["stopped_by_you"] = instance::held();
    service["autostart"] = nullptr;
    Json proxy = Json::object();
    proxy["up"] = proxy_state.running;
    // The port is null while the proxy is down, so the default 0 never looks like a real port.
    proxy["port"] = proxy_state.running ? Json(proxy_state.port) : Json();
    Json out = Json::object();
    out["service"] = std::move(service);
    out["proxy"] = std::move(proxy);
    out["capabilities"] = doc.has_value();
    return out;
}

// Asks for both documents at once, telemetry on a second thread and security on this one, so the
// wait is about the longer of the two and not their sum.
Json posture() {
    std::optional<Json> telemetry;
    Json security;
    {
        // Declared inside the block so that its destructor joins the thread at the closing brace;
        // `telemetry` is written by that thread and may be read only after it.
        std::optional<std::jthread> thread;
        try {
            thread.emplace([&telemetry] {
                // An exception leaving a thread's function ends the process, so each one is caught
                // here and turned into "no telemetry".
                try {
                    telemetry = context::read_status("telemetry.status");
                } catch (...) {
                    telemetry.reset();
                }
            });
        } catch (const std::system_error&) {
        }
        security = context::read_status("security.status");
    }
    Json out = Json::object();
    out["security"] = std::move(security);
    // Empty when the thread could not start or its read threw; the page then gets an error answer
    // of the same form instead of a missing key.
    if (telemetry) {
        out["telemetry"] = std::move(*telemetry);
    } else {
        Json failed = Json::object();
        failed["state"] = "error";
        failed["why"] = kNoAnswer;
        out["telemetry"] = std::move(failed);
    }
    return out;
}

// The order matters: the id is checked before anything changes, the hold is set before the command
// runs, and the remembered state is dropped after it. Standard error is searched for a reason
// before standard output.
Status quiet(std::string_view id) {
    const auto it = std::find_if(kQuiet.begin(), kQuiet.end(), [&](const Quiet& q) { return q.id == id; });
    if (it == kQuiet.end()) return fail(utf8::shortened(id) + " is not an action the app runs.");
    before_action(id);
    const instance::Outcome ran = instance::run(it->line, platform::home());
    // Done before the outcome is looked at, because a command that failed may still have changed
    // something.
    changed();
    if (!ran) return fail(ran.error());
    if (ran->success) return {};
    auto line = first_meaningful(ran->err);
    if (!line) line = first_meaningful(ran->out);
    if (!line) return fail(std::string(kRefused));
    return fail(gateway::first_chars(*line, 200));
}

// Only builds the line and runs nothing. A version is put into it unquoted, so it must pass
// `valid_version` first: digits and dots mean nothing special to a shell.
std::optional<std::string> action_line(std::string_view id) {
    if (id == "doctor-fix") return "cor-vex doctor --fix";
    if (id == "setup-fix") return "cor-vex setup --fix";
    if (id == "update-rollback") return "cor-vex update --rollback";
    if (id == "update-unpin") return "cor-vex update --unpin" + pin_note(std::nullopt);
    if (id == "secrets-off") return "cor-vex security secrets off";
    if (id == "proxy-disable") return "cor-vex proxy disable";
    if (id.starts_with("update-to:")) {
        // 10 is the length of "update-to:", as 11 is that of "update-pin:" below; change the
        // prefix and the number together.
        const std::string_view v = id.substr(10);
        if (!valid_version(v)) return std::nullopt;
        return "cor-vex update " + std::string(v);
    }
    if (id.starts_with("update-pin:")) {
        const std::string_view v = id.substr(11);
        if (!valid_version(v)) return std::nullopt;
        // `pin_note` does not check the version itself and relies on the test above.
        return "cor-vex update --pin " + std::string(v) + pin_note(v);
    }
    return std::nullopt;
}

// Uses the same ids as the table of quiet actions. A service the person stopped is held; starting
// or enabling it ends the hold.
void before_action(std::string_view id) {
    if (id == "service-stop" || id == "service-disable") instance::set_held(true);
    else if (id == "service-start" || id == "service-enable") instance::set_held(false);
}

std::string pin_note(std::optional<std::string_view> version) {
    auto dir = data_dir();
    if (!dir) return {};
    const std::string path = (*dir / kPinFile).string();
    // A line feed inside the path would break the command line in two, so the note is left out and
    // the update runs without it.
    if (path.find('\n') != std::string::npos) return {};
    // Joined with "&&", so the pin is recorded only after the update succeeded. For 0.5.2 this
    // adds a printf of 0.5.2, redirected into the quoted path.
    if (version) return " && printf '%s\\n' " + std::string(*version) + " > " + gateway::sq(path);
    // With -f a missing pin file is no error, so unpinning twice still succeeds.
    return " && rm -f " + gateway::sq(path);
}

// Takes one part per round. "0.5.2" gives "0", "5" and "2", so three parts. "0.5." fails on the
// empty part after the last dot, "0.5" on the count and "0.12345.1" on a part of five digits.
bool valid_version(std::string_view text) {
    int parts = 0;
    while (true) {
        const std::size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        if (part.empty() || part.size() > 4) return false;
        for (char c : part)
            if (c < '0' || c > '9') return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts == 3;
}

// " v0.5.2-rc1 " gives "0.5.2-rc1", while "latest" gives none because it does not begin with a
// digit. Looser than `valid_version`, which takes neither suffixes nor other counts of parts.
std::optional<std::string> version_in(const Json& object) {
    const Json* v = member(object, "version");
    if (!v || !v->is_string()) return std::nullopt;
    std::string_view text = utf8::trim(v->get_ref<const std::string&>());
    while (text.starts_with('v')) text.remove_prefix(1);
    // The emptiness test comes first because `text[0]` needs at least one byte, and a text of
    // nothing but "v"s is empty by now.
    if (text.empty() || text.size() > 40 || text[0] < '0' || text[0] > '9') return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), version_char)) return std::nullopt;
    return std::string(text);
}

// Wrapping a bare value lets both forms pass through the same checks; a number or null is then
// refused as not being a string.
std::optional<std::string> named_version(const Json& value) {
    if (value.is_object()) return version_in(value);
    Json wrapped = Json::object();
    wrapped["version"] = value;
    return version_in(wrapped);
}

}  // namespace corvex::health
