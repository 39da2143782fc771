/*
 * Turns one session's recorded activity into a JSON answer, from either of two sources.
 * read_window checks the id and filters first, then asks the local service, falling back to the
 * command line when no reply comes, or asks a host's companion. Each raw answer goes through
 * parse, which accepts an activity document, passes on a refusal or makes a failure sentence. Both
 * failure and parse return an object, so read_window can add its own keys whatever happened. No
 * state is kept between calls.
 */
#include "session_data/replay.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "companion/cloud_run.hpp"
#include "companion/cloud_doc.hpp"
#include "companion/instance_routes.hpp"
#include "platform/platform.hpp"
#include "session_data/chat_text.hpp"
#include "session_data/place.hpp"

namespace corvex::replay {
namespace {

// kind_ok searches this list, and one name outside it makes read_window refuse the whole request.
constexpr std::array<std::string_view, 10> kKinds = {"user_message", "agent_message", "tool_call", "file_read",
                                                     "file_write",   "shell",         "permission", "turn_start",
                                                     "turn_end",     "error"};

Json failure(std::string_view sentence) {
    Json j = Json::object();
    j["ok"] = false;
    j["error"] = std::string(sentence);
    return j;
}

// The error_code overload keeps an unreadable folder from throwing. A missing or empty folder
// falls back to the home folder and then to "/", so the command line has somewhere to start.
std::filesystem::path run_folder(std::string_view cwd) {
    std::error_code ec;
    if (!cwd.empty() && std::filesystem::is_directory(std::filesystem::path(cwd), ec)) return std::filesystem::path(cwd);
    if (auto home = platform::home_from(platform::process_env())) return *home;
    return "/";
}

}  // namespace

bool session_ok(std::string_view id) {
    // The id becomes an argument of its own after "--session", where a leading "-" could be taken
    // for an option.
    if (id.empty() || id.size() > 128 || id.front() == '-') return false;
    for (char c : id)
        if (!(text::is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_')) return false;
    return true;
}

bool since_ok(std::string_view s) {
    // The length check must come first: the fixed positions below are read without further bounds
    // checks. "2024-05-01T10:00:00Z" has exactly the 20 characters needed.
    if (s.size() < 20 || s.size() > 30) return false;
    if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s.back() != 'Z') return false;
    // Stops before the last character, since "Z" was checked above and is not in the set allowed
    // here.
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        const char c = s[i];
        if (!(text::is_ascii_digit(c) || c == '-' || c == '.' || c == ':' || c == 'T')) return false;
    }
    return true;
}

bool kind_ok(std::string_view kind) { return std::find(kKinds.begin(), kKinds.end(), kind) != kKinds.end(); }

Json parse(bool ran_ok, std::string_view output, std::string_view error_output) {
    auto doc = cloud::json_doc(output);
    if (!doc) {
        // Without a JSON document the first line of the error output that is not blank becomes the
        // sentence, cut to 240 characters. When there is none, ran_ok picks between two fixed
        // sentences.
        std::string text;
        std::size_t pos = 0;
        while (pos <= error_output.size()) {
            std::size_t lf = error_output.find('\n', pos);
            if (lf == std::string_view::npos) lf = error_output.size();
            const std::string_view l = utf8::trim(error_output.substr(pos, lf - pos));
            if (!l.empty()) {
                text = std::string(l);
                break;
            }
            pos = lf + 1;
        }
        if (text.empty())
            text = ran_ok ? "Corvex gave no activity document." : "Corvex could not list this session's activity.";
        return failure(session_data::first_chars(utf8::trim(text), 240));
    }
    // Looked for before the kind check, which would otherwise replace the companion's own message
    // and code with a general sentence.
    if (auto refusal = cloud::local_error(*doc)) {
        Json j = failure(refusal->message);
        j["code"] = refusal->code;
        return j;
    }
    auto kind = doc->find("kind");
    if (!doc->is_object() || kind == doc->end() || *kind != "activity.list")
        return failure("Corvex answered with another document.");
    Json j = Json::object();
    j["ok"] = true;
    auto events = doc->find("events");
    j["events"] = events != doc->end() && events->is_array() ? *events : Json::array();
    auto total = doc->find("total");
    // A count of 0 is kept, while a missing, negative or fractional one becomes null, so the view
    // can tell "none" from "not known".
    j["total"] = total != doc->end() && (total->is_number_unsigned() ||
                                         (total->is_number_integer() && total->get<std::int64_t>() >= 0))
                     ? *total
                     : Json();
    auto truncated = doc->find("truncated");
    j["truncated"] = truncated != doc->end() && truncated->is_boolean() ? truncated->get<bool>() : false;
    return j;
}

Json read_window(const hostfs::At& at, std::string_view cwd, std::string_view session,
                 const std::optional<std::string>& since, const std::vector<std::string>& kinds) {
    // Both checks run before the place is looked at, so a bad id or filter reaches neither the
    // service, the command line nor a host.
    if (!session_ok(session)) return failure(kBadSession);
    if ((since && !since_ok(*since)) || !std::all_of(kinds.begin(), kinds.end(), [](const std::string& k) {
            return kind_ok(k);
        }))
        return failure(kBadFilter);
    Json doc;
    bool filtered = true;
    if (at.here()) {
        instance::Params params = {{"session", std::string(session)}, {"limit", std::to_string(kLimit)}};
        if (since) params.emplace_back("since", *since);
        // The key repeats, one pair per kind, just as "--kind" repeats in the argument vector
        // below.
        for (const auto& k : kinds) params.emplace_back("kind", k);
        auto read = instance::read_route_within("activity.list", std::nullopt, params, instance::kReadLimit);
        // A reply that carries a refusal still counts as an answer: it is parsed and the command
        // line is not tried.
        if (auto reply = std::move(read).reply()) {
            doc = parse(reply->ok, reply->body, "");
        } else {
            std::vector<std::string> args = {"activity", "list",  "--json", "--session",
                                             std::string(session), "--limit", std::to_string(kLimit)};
            if (since) {
                args.emplace_back("--since");
                args.push_back(*since);
            }
            for (const auto& k : kinds) {
                args.emplace_back("--kind");
                args.push_back(k);
            }
            auto ran = instance::run_argv_env(args, run_folder(cwd), std::nullopt, instance::shell_limit(), {});
            doc = ran ? parse(ran->success, ran->out, ran->err) : failure(ran.error());
        }
    } else {
        // The host's companion is asked without the filters (its command
        // line may predate them); "filtered" tells the view to apply them.
        if (auto folder = at.folder(std::filesystem::path(std::string(cwd))); !folder) {
            // The folder is resolved first, so its error is reported instead of that of a command
            // run there.
            doc = failure(folder.error().message);
        } else if (auto ran = at.corvex_text(std::filesystem::path(std::string(cwd)),
                                             hostfs::cv::activity_list(std::string(session), kLimit))) {
            doc = parse(ran->ok, ran->text, ran->err);
        } else {
            doc = failure(ran.error().message);
        }
        doc["host"] = *at.alias();
        // With no filter asked there is nothing left for the view to apply, so the answer counts
        // as filtered on a host too.
        filtered = !since && kinds.empty();
    }
    doc["filtered"] = filtered;
    doc["session"] = std::string(session);
    return doc;
}

Json read(const hostfs::At& at, std::string_view cwd, std::string_view session) {
    return read_window(at, cwd, session, std::nullopt, {});
}

}  // namespace corvex::replay
