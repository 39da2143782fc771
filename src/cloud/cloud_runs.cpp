/*
 * Starts, lists, watches, stops and fetches cloud runs through the companion's run commands and
 * answers each time with JSON that has an `ok` member. The public operations check their input and
 * assemble arguments, then pass through call, which checks the offer, runs the companion and sorts
 * its output into a document, a refusal or plain failure text. Time limits are shared state behind
 * a mutex and are copied out for each operation.
 */
#include "cloud/cloud_runs.hpp"

#include <cmath>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "companion/cloud_run.hpp"
#include "companion/cloud_doc.hpp"
#include "gateway/health.hpp"
#include "gateway/intel.hpp"
#include "platform/platform.hpp"

namespace corvex::cloud_runs {
namespace {

// A mutex is used because Limits holds several durations that must be read and replaced together;
// a reader gets either the old set or the new one.
std::mutex g_limits_mutex;
Limits g_limits;

bool is_lower_hex(char c) { return text::is_ascii_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_lower_alnum(char c) { return text::is_ascii_digit(c) || (c >= 'a' && c <= 'z'); }

std::string home() { return platform::home().string(); }

// The first line that is not blank after trimming, trimmed; empty when none.
std::string first_line(std::string_view output) {
    for (auto line : text::lines(output)) {
        auto trimmed = utf8::trim(line);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return {};
}

// Returns null for a missing, non-numeric, negative or non-finite figure, so an unknown amount
// differs from a real zero, which is kept as 0.
Json figure(const Json& details, const char* key) {
    auto it = details.find(key);
    if (it == details.end() || !it->is_number()) return nullptr;
    const double d = it->get<double>();
    if (!std::isfinite(d) || d < 0) return nullptr;
    return d;
}

Json invalid(std::string_view sentence) { return refused("invalid_argument", sentence); }

// Status, stop and fetch share this path because each expects a document of kind "run.status". The
// id is checked before anything is run.
Json one(std::string_view verb, const std::string& id, std::chrono::nanoseconds limit) {
    if (!valid_id(id)) return invalid(kBadId);
    return call("run.status", {"run", std::string(verb), id, "--json"}, home(), std::nullopt, limit);
}

}  // namespace

Limits limits() {
    std::lock_guard lock(g_limits_mutex);
    return g_limits;
}

namespace testing {
void set_limits(const Limits& limits) {
    std::lock_guard lock(g_limits_mutex);
    g_limits = limits;
}
}  // namespace testing

bool valid_id(std::string_view id) {
    // Twenty characters are the prefix "run_" and 16 lowercase hexadecimal digits, so
    // "run_0123456789abcdef" passes and the same id in capitals does not.
    if (id.size() != 20 || !id.starts_with("run_")) return false;
    for (char c : id.substr(4))
        if (!is_lower_hex(c)) return false;
    return true;
}

bool valid_computer(std::string_view name) {
    // The prefix alone decides which rule applies. "cmp_A1" is judged as an id and may contain
    // capitals, while "cmp-a1" is judged as a name of at most 32 characters. A bare "cmp_" is
    // refused.
    if (name.starts_with("cmp_")) {
        const auto rest = name.substr(4);
        if (rest.empty() || rest.size() > 60) return false;
        for (char c : rest)
            if (!text::is_ascii_alnum(c) && c != '-' && c != '_') return false;
        return true;
    }
    if (name.empty() || name.size() > 32 || !is_lower_alnum(name.front())) return false;
    for (char c : name)
        if (!is_lower_alnum(c) && c != '-') return false;
    return true;
}

bool offered(const std::optional<Json>& caps) {
    if (!caps) return false;
    // All five verbs are needed; if one is missing, the whole feature counts as not offered.
    for (auto verb : {"list", "status", "events", "stop", "fetch"})
        if (!intel::verb_via(*caps, "run", verb)) return false;
    return true;
}

Json refused(std::string_view code, std::string_view message) {
    Json o = Json::object();
    o["ok"] = false;
    o["code"] = std::string(code);
    o["error"] = std::string(message);
    return o;
}

Json details_of(const Json& refusal) {
    // Stands in when the refusal has no details object. It is static so that the pointer stays
    // valid, and being empty it makes every member of the result null.
    static const Json kNone = Json::object();
    const Json* details = &kNone;
    if (auto error = refusal.find("error"); error != refusal.end() && error->is_object()) {
        if (auto d = error->find("details"); d != error->end() && d->is_object()) details = &*d;
    }
    Json o = Json::object();
    o["billing"] = nullptr;
    if (auto b = details->find("billing"); b != details->end() && b->is_string() && (*b == "free" || *b == "billed"))
        o["billing"] = *b;
    o["usd_per_hour"] = figure(*details, "usd_per_hour");
    o["free_hours_left"] = figure(*details, "free_hours_left");
    o["balance_usd"] = figure(*details, "balance_usd");
    return o;
}

Json call(std::string_view kind, const std::vector<std::string>& args, const std::string& folder,
          const std::optional<std::string>& input, std::chrono::nanoseconds limit) {
    // Checked on every call, so a change in the capabilities takes effect without a restart.
    if (!offered(health::caps())) return refused("unsupported", kUnsupported);

    auto ran = instance::run_argv_env(args, folder, input, limit, {});
    if (!ran) {
        const std::string text = cloud::clean(ran.error(), 240);
        // The test reads the raw error and not the cleaned text, so shortening cannot hide the
        // wording it looks for.
        return refused(instance::is_not_installed(ran.error()) ? "not_installed" : "failed", text);
    }
    auto doc = cloud::json_doc(ran->out);
    // Standard error is searched only when standard output holds no document.
    if (!doc) doc = cloud::json_doc(ran->err);
    if (doc) {
        if (auto k = doc->find("kind"); k != doc->end() && k->is_string() && *k == kind) {
            (*doc)["ok"] = true;
            return std::move(*doc);
        }
        // A document that is neither the wanted kind nor an error falls through to the plain text
        // answer below.
        if (auto refusal = cloud::local_error(*doc)) {
            Json o = refused(refusal->code, refusal->message);
            if (refusal->code == "confirmation_required") o["details"] = details_of(*doc);
            return o;
        }
    }
    // For plain text standard error comes first, the reverse of the document search. The fixed
    // sentence is used only when both are blank.
    std::string line = first_line(ran->err);
    if (line.empty()) line = first_line(ran->out);
    if (line.empty()) line = kNoAnswer;
    return refused("failed", cloud::clean(line, 240));
}

Json caps() {
    Json o = Json::object();
    o["ok"] = true;
    o["run"] = offered(health::caps());
    return o;
}

Json list() { return call("run.list", {"run", "list", "--json"}, home(), std::nullopt, limits().read); }

Json status(const std::string& id) { return one("status", id, limits().read); }
Json stop(const std::string& id) { return one("stop", id, limits().read); }
Json fetch(const std::string& id) { return one("fetch", id, limits().fetch); }

Json events(const std::string& id, std::optional<std::uint64_t> since) {
    if (!valid_id(id)) return invalid(kBadId);
    std::vector<std::string> args = {"run", "events", id, "--json"};
    // A since of 0 is still passed on; only an absent value omits the option.
    if (since) {
        args.emplace_back("--since");
        args.push_back(std::to_string(*since));
    }
    args.emplace_back("--limit");
    args.emplace_back("500");
    return call("run.events", args, home(), std::nullopt, limits().read);
}

Json start(const std::string& folder, const std::string& task, const std::string& agent, const std::string& access,
           const std::optional<std::string>& computer, bool yes) {
    std::error_code ec;
    // The error code overload returns false on a file system error instead of throwing, so an
    // unreadable path gets the same answer as a missing one.
    if (folder.empty() || !std::filesystem::is_directory(folder, ec)) {
        return invalid("The project folder was not found.");
    }
    const std::string trimmed(utf8::trim(task));
    if (trimmed.empty()) return invalid("The task is empty.");
    // The size is in bytes and is measured after trimming, so surrounding blanks do not count.
    if (trimmed.size() > kTaskMax) return invalid("The task is longer than 64 KiB.");
    if (agent != "codex" && agent != "claude") return invalid("Unknown agent '" + cloud::clean(agent, 40) + "'.");
    if (access != "own" && access != "balance")
        return invalid("Unknown model access '" + cloud::clean(access, 40) + "'.");
    std::optional<std::string> name;
    if (computer) {
        std::string c(utf8::trim(*computer));
        // A computer given as blanks only is treated as not given, and the option is left out.
        if (!c.empty()) {
            if (!valid_computer(c)) return invalid("That is not a computer's name.");
            name = std::move(c);
        }
    }
    // "-": the task comes on standard input, never on the command line.
    std::vector<std::string> args = {"run", "--cloud", "-", "--json", "--detach", "--model-access", access,
                                     "--agent", agent};
    if (name) {
        args.emplace_back("--computer");
        args.push_back(*name);
    }
    if (yes) args.emplace_back("--yes");
    // Runs in the project folder, unlike the other operations, which run in the home folder.
    return call("run.ack", args, folder, trimmed, limits().start);
}

}  // namespace corvex::cloud_runs
