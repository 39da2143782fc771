/*
 * Lists, adds and removes runners by checking the input, running the companion and turning its
 * text into a JSON answer. Each operation checks first that its verb is offered, then validates,
 * then runs. List and remove share run, while add builds its own process because it must also hand
 * over the token. The text of all three ends in read_doc, which picks out the document, recognises
 * refusals and drops token members. The only shared mutable state is the pair of atomic time
 * limits, and the commands do their work through frame::blocking.
 */
#include "cloud/cloud_runners.hpp"

#include <atomic>

#include <fmt/format.h>

#include "base/json_parse.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "command/args.hpp"
#include "companion/cloud_run.hpp"
#include "cloud/managed.hpp"
#include "command/call.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "companion/instance.hpp"
#include "gateway/health.hpp"
#include "gateway/intel.hpp"
#include "platform/platform.hpp"
#include "platform/shellenv.hpp"

namespace corvex::cloud_runners {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kGroup = "cloud.computer.runner";
constexpr std::string_view kMask = "[token]";
constexpr std::string_view kAckKind = "cloud.runner.ack";

std::atomic<std::int64_t> g_run_limit{0};
std::atomic<std::int64_t> g_add_limit{0};

// Reads the override once, so the test and the returned value agree even if another thread changes
// it between them. Zero or a negative count gives the fallback.
std::chrono::nanoseconds limit_of(const std::atomic<std::int64_t>& set, std::chrono::nanoseconds fallback) {
    const auto v = set.load();
    return v > 0 ? std::chrono::nanoseconds(v) : fallback;
}

bool ref_char(char c) { return text::is_ascii_alnum(c) || c == '-' || c == '_'; }
bool lower_alnum(char c) { return text::is_ascii_digit(c) || (c >= 'a' && c <= 'z'); }

bool ref_shaped(std::string_view text, std::size_t min, std::size_t max) {
    if (text.size() < min || text.size() > max) return false;
    // A leading dash is refused because these values become separate command line arguments, where
    // "-x" could be read as an option. An underscore may come first, so "_x" passes when its
    // length fits.
    if (!text::is_ascii_alnum(text.front()) && text.front() != '_') return false;
    for (char c : text)
        if (!ref_char(c)) return false;
    return true;
}

bool github_target(std::string_view target) {
    // The split is at the first slash, so any further slash lands in the repository part and fails
    // its character check: "a/b/c" gives owner "a" and repo "b/c", which is refused.
    const auto slash = target.find('/');
    if (slash == std::string_view::npos) return false;
    const auto owner = target.substr(0, slash);
    const auto repo = target.substr(slash + 1);
    if (owner.empty() || owner.size() > 39 || !text::is_ascii_alnum(owner.front())) return false;
    for (char c : owner)
        if (!text::is_ascii_alnum(c) && c != '-') return false;
    // "." and ".." consist of allowed characters and would pass the checks below, so they are
    // refused by name here.
    if (repo.empty() || repo.size() > 100 || repo == "." || repo == "..") return false;
    const char first = repo.front();
    if (!text::is_ascii_alnum(first) && first != '.' && first != '_') return false;
    for (char c : repo)
        if (!text::is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
    return true;
}

// The address without its one trailing slash, when it is https://host[:port].
std::optional<std::string> gitlab_target(std::string_view target) {
    constexpr std::string_view kScheme = "https://";
    if (!target.starts_with(kScheme)) return std::nullopt;
    std::string_view rest = target.substr(kScheme.size());
    if (rest.ends_with('/')) rest.remove_suffix(1);
    std::string_view host = rest;
    if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        const auto port = rest.substr(colon + 1);
        if (port.empty() || port.size() > 5) return std::nullopt;
        for (char c : port)
            if (!text::is_ascii_digit(c)) return std::nullopt;
    }
    if (host.empty() || host.size() > 253 || !text::is_ascii_alnum(host.front())) return std::nullopt;
    for (char c : host)
        if (!text::is_ascii_alnum(c) && c != '.' && c != '-') return std::nullopt;
    // Built from rest and not from host, so that an accepted port is kept in the address.
    return std::string(kScheme) + std::string(rest);
}

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 32 || !lower_alnum(name.front())) return false;
    for (char c : name)
        if (!lower_alnum(c) && c != '-') return false;
    return true;
}

bool valid_label(std::string_view label) {
    if (label.empty() || label.size() > 64) return false;
    if (!text::is_ascii_alnum(label.front()) && label.front() != '_') return false;
    for (char c : label)
        if (!text::is_ascii_alnum(c) && c != '.' && c != '-' && c != '_') return false;
    return true;
}

// Checks only the shape, by forge. The GitHub loop accepts an empty token, so add_args checks the
// length before it calls this.
bool token_shaped(std::string_view token, bool github) {
    if (github) {
        for (char c : token)
            if (!text::is_ascii_alnum(c)) return false;
        return true;
    }
    // GitLab's runner authentication tokens: four lower-case letters and a dash first.
    if (token.size() < 5 || token[4] != '-') return false;
    for (char c : token.substr(0, 4))
        if (c < 'a' || c > 'z') return false;
    for (char c : token.substr(5))
        if (!ref_char(c)) return false;
    return true;
}

std::string masked(std::string text, std::string_view token) {
    // An empty search text matches at every position, so without this return the loop would insert
    // masks without end.
    if (token.empty()) return text;
    std::size_t pos = 0;
    while ((pos = text.find(token, pos)) != std::string::npos) {
        text.replace(pos, token.size(), kMask);
        // Continues after the inserted mask, so the mask itself is not searched. A token that
        // occurs inside it, such as "token", would otherwise be found again and again.
        pos += kMask.size();
    }
    return text;
}

Json invalid(std::string_view sentence) { return failure("invalid_argument", sentence); }

// The verb must be one of the three keys that offer sets; only those are sure to hold a boolean.
bool offered_now(std::string_view verb) { return offer(health::caps())[std::string(verb)].get<bool>(); }

// Valid JSON that is not an object, such as a bare number or an array, counts as no document. This
// lets read_doc pass over such lines.
std::optional<Json> object_of(std::string_view text) {
    auto doc = parse_json(text);
    if (doc && doc->is_object()) return std::move(*doc);
    return std::nullopt;
}

// Reads an optional string member; null and absent give none.
std::expected<std::optional<std::string>, std::string> opt_string(const Json& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string", command::describe_json_value(*it)));
    return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

// Reads the members in a fixed order and stops at the first error, so input with several mistakes
// reports just one. Only types and presence are checked here; the values are checked in add_args.
std::expected<AddForm, std::string> AddForm::from_json(const Json& v) {
    if (!v.is_object())
        return std::unexpected(
            fmt::format("invalid type: {}, expected struct AddForm", command::describe_json_value(v)));
    AddForm form;
    // Each key is paired with a pointer to its member in form, so one loop body can fill both.
    for (auto [key, out] : {std::pair{"forge", &form.forge}, std::pair{"target", &form.target}}) {
        auto got = opt_string(v, key);
        if (!got) return std::unexpected(got.error());
        // A null required member also arrives here as an empty optional, so it is reported as
        // missing and not as a wrong type. An empty string gets through.
        if (!*got) return std::unexpected(fmt::format("missing field `{}`", key));
        *out = std::move(**got);
    }
    for (auto [key, out] : {std::pair{"name", &form.name}, std::pair{"request_id", &form.request_id},
                            std::pair{"team", &form.team}}) {
        auto got = opt_string(v, key);
        if (!got) return std::unexpected(got.error());
        *out = std::move(*got);
    }
    // A blank name or team is turned into no value, so add_args treats it like a field that was
    // not sent.
    if (form.name && form.name->empty()) form.name.reset();
    if (form.team && form.team->empty()) form.team.reset();
    if (auto it = v.find("labels"); it != v.end() && !it->is_null()) {
        auto labels = command::JsonReader<std::vector<std::string>>::read(*it);
        if (!labels) return std::unexpected(labels.error());
        form.labels = std::move(*labels);
    }
    if (auto it = v.find("personal"); it != v.end() && !it->is_null()) {
        auto personal = command::JsonReader<bool>::read(*it);
        if (!personal) return std::unexpected(personal.error());
        form.personal = *personal;
    }
    return form;
}

Json offer(const std::optional<Json>& caps) {
    Json o = Json::object();
    // Without a capabilities document the left side is false, so the document is not dereferenced
    // and each verb reads false.
    for (auto verb : {"list", "add", "remove"}) o[verb] = caps && intel::verb_via(*caps, kGroup, verb).has_value();
    return o;
}

bool is_ref(std::string_view text) { return ref_shaped(text, 1, 64); }
bool is_request_id(std::string_view text) { return ref_shaped(text, 8, 64); }

// Rebuilds the value recursively and leaves the argument unchanged. Names are compared exactly:
// "access_token" is dropped with everything under it, while "tokens" stays. Text inside strings is
// not touched; write_outcome masks that separately.
Json without_tokens(const Json& value) {
    if (value.is_object()) {
        Json o = Json::object();
        for (const auto& [key, member] : value.items()) {
            if (key == "token" || key.ends_with("_token")) continue;
            o[key] = without_tokens(member);
        }
        return o;
    }
    if (value.is_array()) {
        Json a = Json::array();
        for (const auto& item : value) a.push_back(without_tokens(item));
        return a;
    }
    return value;
}

Json failure(std::string_view code, std::string_view error) {
    Json o = Json::object();
    o["ok"] = false;
    o["code"] = std::string(code);
    o["error"] = std::string(error);
    return o;
}

Json not_offered() { return failure("not_offered", ""); }

// The code is chosen from the wording of the message, so a caller must pass the runner's text in a
// form that is_not_installed still recognises.
Json not_run(std::string_view message) {
    return failure(instance::is_not_installed(message) ? "not_installed" : "unknown", message);
}

namespace {

// The document of `kind`, token-filtered, or the failure object.
std::expected<Json, Json> read_doc(std::string_view text, std::string_view kind) {
    // The whole text is tried first, which accepts a document spread over several lines. Failing
    // that, single lines are tried from the bottom up, so with "notice", then {"kind":"x"} on the
    // next line, the second line is used, and of several one-line objects the last wins.
    const std::string_view trimmed = utf8::trim(text);
    std::optional<Json> doc = object_of(trimmed);
    if (!doc) {
        const auto lines = text::lines(trimmed);
        for (auto it = lines.rbegin(); it != lines.rend() && !doc; ++it) doc = object_of(utf8::trim(*it));
    }
    if (!doc) return std::unexpected(failure("unknown", "Corvex answered without a document."));
    // An error document is recognised before the wanted kind is compared, so a refusal keeps the
    // companion's own code and message. If those are absent or not strings, the code is "refused"
    // and the message is empty. Other members of the error are not passed on.
    const auto k = doc->find("kind");
    if (k != doc->end() && k->is_string() && *k == "error") {
        std::string code = "refused";
        std::string message;
        if (auto e = doc->find("error"); e != doc->end() && e->is_object()) {
            if (auto c = e->find("code"); c != e->end() && c->is_string()) code = c->get<std::string>();
            if (auto m = e->find("message"); m != e->end() && m->is_string()) message = m->get<std::string>();
        }
        return std::unexpected(failure(code, message));
    }
    // The wanted document leaves only through this filter, so callers need not remove token
    // members themselves.
    if (k != doc->end() && k->is_string() && *k == kind) return without_tokens(*doc);
    return std::unexpected(failure("unknown", "Corvex answered with something else."));
}

}  // namespace

Json doc_of(std::string_view text, std::string_view kind) {
    auto doc = read_doc(text, kind);
    return doc ? std::move(*doc) : std::move(doc).error();
}

Json write_outcome(std::string_view text, const std::optional<std::string>& token) {
    // Masking happens on the raw text before parsing, so it covers the acknowledgement and any
    // refusal message alike. Masking only the successful document would let a token through in an
    // error.
    const std::string shown = token ? masked(std::string(text), *token) : std::string(text);
    auto read = read_doc(shown, kAckKind);
    if (!read) return std::move(read).error();
    Json doc = std::move(*read);
    // These members can go only now, because read_doc needs `kind` to recognise the
    // acknowledgement.
    doc.erase("contract");
    doc.erase("kind");
    Json o = Json::object();
    o["ok"] = true;
    o["ack"] = std::move(doc);
    return o;
}

// Separates a task that failed to deliver a result from one that delivered a refusal: the second
// is already a JSON answer and is returned as it is.
Json off_thread(const std::expected<Json, std::string>& outcome) {
    if (!outcome) return failure("unknown", outcome.error());
    return *outcome;
}

std::expected<std::string, std::string> run(const std::vector<std::string>& args) {
    // Runs in the home folder without standard input. Only the two output texts are passed on, so
    // the callers judge success by the document in them.
    auto ran = instance::run_argv_env(args, platform::home(), std::nullopt, limit_of(g_run_limit, 25s), {});
    if (!ran) return std::unexpected(ran.error());
    return ran->out + "\n" + ran->err;
}

// Builds the arguments while validating, and the first failed check ends it. A GitHub form for
// "o/r" with personal set gives: cloud computer runner add --github o/r --personal --token-stdin
// --yes --json.
std::expected<std::vector<std::string>, Json> add_args(const AddForm& form, const std::optional<std::string>& token) {
    std::vector<std::string> args = {"cloud", "computer", "runner", "add"};
    const bool github = form.forge == "github";
    if (github) {
        if (!github_target(form.target)) return std::unexpected(invalid("Enter the GitHub repository as owner/repo."));
        args.insert(args.end(), {"--github", form.target});
    } else if (form.forge == "gitlab") {
        auto address = gitlab_target(form.target);
        if (!address)
            return std::unexpected(invalid("Enter the GitLab address as https://host, without a path."));
        // Passes the normalised address, without its trailing slash, and not the text from the
        // form.
        args.insert(args.end(), {"--gitlab", *address});
    } else {
        return std::unexpected(invalid("Choose GitHub or GitLab."));
    }
    if (form.name && !form.name->empty()) {
        if (!valid_name(*form.name))
            return std::unexpected(invalid("A name is up to 32 lowercase letters, digits and dashes."));
        args.insert(args.end(), {"--name", *form.name});
    }
    // Exactly kMaxLabels labels are accepted. Repeated labels count separately, and each is passed
    // on.
    if (form.labels.size() > kMaxLabels)
        return std::unexpected(invalid(fmt::format("A runner takes at most {} labels.", kMaxLabels)));
    for (const auto& label : form.labels) {
        if (!valid_label(label))
            return std::unexpected(invalid("A label is up to 64 letters, digits, dots, dashes or underscores."));
        args.insert(args.end(), {"--label", label});
    }
    // Exactly one of personal and team must be chosen: both are refused here, and neither ends in
    // the last branch below. An empty team counts as not chosen.
    const bool team = form.team && !form.team->empty();
    if (form.personal && team) return std::unexpected(invalid("Choose a team computer or a personal one."));
    if (form.personal) {
        args.emplace_back("--personal");
    } else if (team) {
        if (!is_ref(*form.team)) return std::unexpected(invalid("That is not a team's id."));
        args.insert(args.end(), {"--team", *form.team});
    } else {
        return std::unexpected(invalid("Choose the computer the runner runs on."));
    }
    if (form.request_id) {
        if (!is_request_id(*form.request_id)) return std::unexpected(invalid("The request id is not valid."));
        args.insert(args.end(), {"--request-id", *form.request_id});
    }
    args.insert(args.end(), {"--token-stdin", "--yes", "--json"});
    if (!token) return std::unexpected(invalid("Paste the runner registration token first."));
    // Both bounds are accepted. This must precede the shape check, which alone would accept an
    // empty GitHub token.
    if (token->size() < 20 || token->size() > 255)
        return std::unexpected(invalid("The registration token is 20 to 255 characters long."));
    if (!token_shaped(*token, github))
        return std::unexpected(
            invalid("The registration token does not have the shape of a GitHub or GitLab runner token."));
    return args;
}

Json list() {
    // The offer is read once and reused, so the answer reports the same offer that allowed the
    // call.
    const Json offered = offer(health::caps());
    if (!offered["list"].get<bool>()) return not_offered();
    Json answer;
    auto ran = run({"cloud", "computer", "runner", "list", "--json"});
    if (!ran) {
        answer = not_run(ran.error());
    } else {
        auto doc = read_doc(*ran, "cloud.runners");
        if (doc) {
            answer = Json::object();
            answer["ok"] = true;
            auto available = doc->find("available");
            // A missing or non-boolean member reads as false; the type is tested before get so
            // that unexpected output does not raise an exception.
            answer["available"] = available != doc->end() && available->is_boolean() && available->get<bool>();
            auto runners = doc->find("runners");
            answer["runners"] = runners != doc->end() && runners->is_array() ? *runners : Json::array();
        } else {
            answer = std::move(doc).error();
        }
    }
    // Added to failures of the run or its document too, so the caller still learns which verbs are
    // available.
    answer["offer"] = offered;
    return answer;
}

Json add(const AddForm& form, const std::optional<std::string>& token) {
    if (!offered_now("add")) return not_offered();
    // Must come before the token is used below: add_args refuses an absent token, which is what
    // makes dereferencing it valid from here on.
    auto args = add_args(form, token);
    if (!args) return std::move(args).error();
    auto bin = instance::binary();
    if (!bin) return not_run(instance::kNotFound);

    process::Command command(bin->string(), *args);
    if (auto login = shellenv::login_env()) {
        for (const auto& [name, value] : *login) command.set_env(name, value);
    }
    // Set after the login variables have been copied, so these two are applied last.
    command.set_env("NO_COLOR", "1");
    command.set_env("COR_VEX_NO_UPDATE_CHECK", "1");
    command.cwd = platform::home();
    command.group = process::Group::NewGroup;
    auto ran = managed::run_enroll(std::move(command), *token, limit_of(g_add_limit, 90s));
    // The runner's error text goes into the answer, so it is masked here just as write_outcome
    // masks normal output.
    if (!ran) return not_run(masked(ran.error(), *token));
    return write_outcome(ran->output, token);
}

Json remove(const std::string& id, const std::optional<std::string>& request_id) {
    if (!offered_now("remove")) return not_offered();
    // The id stands on the command line without an option name before it, so the rule against a
    // leading dash matters here.
    if (!is_ref(id)) return invalid("That is not a runner's name or id.");
    std::vector<std::string> args = {"cloud", "computer", "runner", "remove", id};
    if (request_id) {
        if (!is_request_id(*request_id)) return invalid("The request id is not valid.");
        args.insert(args.end(), {"--request-id", *request_id});
    }
    args.insert(args.end(), {"--yes", "--json"});
    auto ran = run(args);
    if (!ran) return not_run(ran.error());
    // No token takes part in a removal, so nothing is masked, but token members are still filtered
    // out of the document.
    return write_outcome(*ran, std::nullopt);
}

void register_commands(command::Registry& registry) {
    registry.add("cloud_runners_list", [](command::Call&) -> Result<Json> {
        return off_thread(command::frame::blocking<Json>([] { return list(); }));
    });
    registry.add("cloud_runner_add", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CloudRunnerAdd<AddForm>::read(call));
        // The lambda holds its own copies of the form and the token, so the task does not refer to
        // the handler's local arguments.
        return off_thread(
            command::frame::blocking<Json>([form = a.form, token = a.token] { return add(form, token); }));
    });
    registry.add("cloud_runner_remove", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CloudRunnerRemove::read(call));
        return off_thread(
            command::frame::blocking<Json>([id = a.id, request_id = a.request_id] { return remove(id, request_id); }));
    });
}

namespace testing {
// The limits are two separate atomic stores, so a concurrent reader may see the first change
// before the second.
void set_limits(std::chrono::nanoseconds run, std::chrono::nanoseconds add) {
    g_run_limit = run.count();
    g_add_limit = add.count();
}
}  // namespace testing

}  // namespace corvex::cloud_runners
