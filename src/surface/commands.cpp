/*
 * Binds the front end's command names to the functions that read transcripts, activity, artifacts,
 * usage and project folders. A handler that takes arguments reads them first, and a failed TRY
 * ends the call with that error. Most then hand a job to one of three frame helpers, chosen by how
 * a failure should look to the page: fallback_value is given a plain value beside the job,
 * failure_document a function that builds a document from the error text, and value_or_error
 * nothing, as its job returns a Result itself. Jobs capture by value, so they don't refer to the
 * handler's locals.
 */
#include "surface/commands.hpp"

#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command/args.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "git/facts.hpp"
#include "model_credit/model_credit.hpp"
#include "orchestrator/queen_usage.hpp"
#include "remote/transcripts.hpp"
#include "session_data/artifacts.hpp"
#include "session_data/files.hpp"
#include "session_data/reader.hpp"
#include "session_data/replay.hpp"
#include "session_data/subagents.hpp"
#include "surface/artifacts.hpp"
#include "surface/project_root.hpp"
#include "surface/transcripts.hpp"

namespace corvex::surface {
namespace {

namespace fs = std::filesystem;
namespace frame = command::frame;

// One entry of `touched_files`: [key, cwd, session id].
struct TouchedArg {
    session_data::TouchedEntry entry;
    // Reads the tuple by position: ["k1", "/src", "s1"] gives key "k1", cwd "/src" and id "s1".
    // Anything but an array of exactly three is an error, as is an element that JsonReader can't
    // read as a string.
    static std::expected<TouchedArg, std::string> from_json(const Json& v) {
        if (!v.is_array())
            return std::unexpected(
                fmt::format("invalid type: {}, expected a tuple of size 3", command::describe_json_value(v)));
        if (v.size() != 3) return std::unexpected(fmt::format("invalid length {}, expected a tuple of size 3", v.size()));
        TouchedArg out;
        // The order of these pointers is the wire order of the tuple; changing it would put values
        // into the wrong fields without any error.
        std::string* parts[] = {&out.entry.key, &out.entry.cwd, &out.entry.id};
        for (std::size_t i = 0; i < 3; ++i) {
            auto text = command::JsonReader<std::string>::read(v[i]);
            if (!text) return std::unexpected(text.error());
            *parts[i] = std::move(*text);
        }
        return out;
    }
};

// The host map of `touched_files`: key to alias.
struct HostMap {
    std::map<std::string, std::string> hosts;
    // An empty object is valid and gives an empty map. One unreadable value fails the whole
    // argument, so no partly filled map gets out.
    static std::expected<HostMap, std::string> from_json(const Json& v) {
        if (!v.is_object())
            return std::unexpected(fmt::format("invalid type: {}, expected a map", command::describe_json_value(v)));
        HostMap out;
        for (const auto& [key, value] : v.items()) {
            auto text = command::JsonReader<std::string>::read(value);
            if (!text) return std::unexpected(text.error());
            out.hosts.emplace(key, std::move(*text));
        }
        return out;
    }
};

// Shared by session_replay and session_activity. A host that can't be placed is answered with an
// error document in a successful result, not with a failed call, and the job's failures go through
// the same error_document, so the page has one form of error to handle.
Json activity(const std::optional<std::string>& host, std::string cwd, std::string id,
              std::optional<std::string> since, std::vector<std::string> kinds) {
    auto at = frame::place(host);
    if (!at) return frame::error_document(at.error().message);
    return frame::failure_document(
        [at = *at, cwd = std::move(cwd), id = std::move(id), since = std::move(since), kinds = std::move(kinds)] {
            return replay::read_window(at, cwd, id, since, kinds);
        },
        frame::error_document);
}

void register_transcripts(command::Registry& registry) {
    registry.add("transcript_exists", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::TranscriptExists::read(call));
        // The id is checked before it reaches the host or a folder look-up. 64 characters pass
        // this length test and 65 do not; a bad id answers false rather than failing the call.
        if (a.id.empty() || a.id.size() > 64 || !session_data::id_ok(a.id)) return Json(false);
        // The job dereferences a.host, so this branch relies on mirror_host not holding when no
        // host is given.
        if (mirror_host(a.host))
            return frame::fallback_value(
                [host = *a.host, cwd = a.cwd, id = a.id] { return Json(remote::transcript_exists(host, cwd, id)); },
                Json(false));
        // A few folder look-ups: answered in the call's own task.
        return Json(session_data::transcript_path(a.cwd, a.id).has_value());
    });
    registry.add("transcript", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::Transcript::read(call));
        return frame::fallback_value([cwd = a.cwd, id = a.id, host = a.host,
                                      known = a.known] { return transcript_answer(cwd, id, host, known); },
                                     Json());
    });
    registry.add("reveal_transcript", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::RevealTranscript::read(call));
        TRY(auto at, frame::place(a.host));
        // A local session is revealed right here, and its failure ends the call through TRY_VOID.
        // The alias is dereferenced only below this branch, where the place is known to be another
        // host.
        if (at.here()) {
            TRY_VOID(session_data::reveal_transcript(a.cwd, a.id));
            return Json();
        }
        return frame::value_or_error([alias = *at.alias(), cwd = a.cwd, id = a.id]() -> Result<Json> {
            // Only the local copy is shown: the host's own file is not here.
            TRY_VOID(session_data::reveal_host_transcript(alias, cwd, id));
            return Json();
        });
    });
    registry.add("subagents", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::Subagents::read(call));
        auto at = frame::place(a.host);
        // An unplaced host answers an empty list, the same value the job falls back to, whereas
        // reveal_transcript fails the call in that case.
        if (!at) return Json::array();
        return frame::fallback_value(
            [at = *at, cwd = a.cwd, id = a.id] {
                Json out = Json::array();
                for (const auto& info : session_data::subagents(at, cwd, id))
                    out.push_back(session_data::to_json(info));
                return out;
            },
            Json::array());
    });
    registry.add("sub_transcript", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::SubTranscript::read(call));
        auto at = frame::place(a.host);
        if (!at) return Json();
        return frame::fallback_value(
            [at = *at, cwd = a.cwd, id = a.id, agent = a.agent_id] {
                // The first dereference opens the result tested here, the second the handle inside
                // it. No result is answered with null.
                auto t = session_data::read_sub_at(at, cwd, id, agent, session_data::kChatLimit);
                return t ? session_data::to_json(**t) : Json();
            },
            Json());
    });
}

void register_replay(command::Registry& registry) {
    registry.add("session_replay", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::SessionReplay::read(call));
        // The same reading as session_activity, with no start point and an empty list of kinds.
        return activity(a.host, std::move(a.cwd), std::move(a.id), std::nullopt, {});
    });
    registry.add("session_activity", [](command::Call& call) -> Result<Json> {
        // Missing kinds become an empty list, so read_window can't tell "not given" from "given
        // but empty".
        TRY(auto a, command::args::SessionActivity::read(call));
        return activity(a.host, std::move(a.cwd), std::move(a.id), std::move(a.since),
                        a.kinds.value_or(std::vector<std::string>{}));
    });
}

void register_artifacts(command::Registry& registry) {
    registry.add("touched_files", [](command::Call& call) -> Result<Json> {
        // The extra parentheses keep the comma between the template arguments from splitting the
        // macro's arguments.
        TRY(auto a, (command::args::TouchedFiles<TouchedArg, HostMap>::read(call)));
        std::vector<session_data::TouchedEntry> entries;
        entries.reserve(a.list.size());
        // The entries are moved out, so a.list must not be read after this loop. A missing host
        // map likewise becomes an empty one below.
        for (auto& one : a.list) entries.push_back(std::move(one.entry));
        return frame::fallback_value(
            [entries = std::move(entries),
             hosts = a.hosts ? std::move(a.hosts->hosts) : std::map<std::string, std::string>{}] {
                Json out = Json::array();
                // The answer is a list of pairs, such as [["k1", [file, file]], ["k2", []]], not
                // an object, so the order in which touched_many yields its keys is kept.
                for (const auto& [key, files] : session_data::touched_many(entries, hosts)) {
                    Json rows = Json::array();
                    for (const auto& t : files) rows.push_back(session_data::to_json(t));
                    out.push_back(Json::array({key, std::move(rows)}));
                }
                return out;
            },
            Json::array());
    });
    registry.add("read_artifact", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::ReadArtifact::read(call));
        TRY(auto at, frame::place(a.host));
        return frame::value_or_error([at, path = a.path]() -> Result<Json> {
            // The unqualified name is this namespace's read_artifact, which asks artifact_refusal
            // first. Calling session_data::read_artifact here would skip the withheld check.
            TRY(auto view, read_artifact(at, fs::path(path)));
            return session_data::to_json(view);
        });
    });
    registry.add("artifact_diff", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::ArtifactDiff::read(call));
        TRY(auto at, frame::place(a.host));
        // The diff has no checked wrapper like those for reading and opening, so the job asks for
        // the refusal itself and must do so before the diff is made.
        return frame::value_or_error([at, path = a.path, since = a.since]() -> Result<Json> {
            // An untracked file's diff is its whole text: judged as a read.
            if (auto refusal = artifact_refusal(at, fs::path(path))) return fail(std::move(*refusal));
            TRY(auto diff, session_data::artifact_diff(at, fs::path(path), since));
            // No diff is answered with null, which the page can tell apart from a refusal or a
            // failed diff, as those are errors.
            return diff ? Json(std::move(*diff)) : Json();
        });
    });
    registry.add("open_artifact", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::OpenArtifact::read(call));
        TRY(auto at, frame::place(a.host));
        return frame::value_or_error([at, path = a.path, reveal = a.reveal]() -> Result<Json> {
            // Again the checked function of this namespace. No desktop is passed, so the default
            // from its declaration, system_desktop(), is used.
            TRY_VOID(open_artifact(at, fs::path(path), reveal));
            return Json();
        });
    });
}

void register_usage_and_places(command::Registry& registry) {
    registry.add("model_credit", [](command::Call&) -> Result<Json> {
        // This failure document has its own shape instead of frame::error_document's: ok is false,
        // code is "unknown" and error carries the text.
        return frame::failure_document([] { return model_credit::read(); }, [](const std::string& text) {
            Json doc = Json::object();
            doc["ok"] = false;
            doc["code"] = "unknown";
            doc["error"] = text;
            return doc;
        });
    });
    registry.add("queen_usage", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::QueenUsage::read(call));
        return frame::fallback_value(
            [session = queen_usage::SessionRef{a.cwd, a.id, a.host}, since = a.since, conv = a.conv] {
                auto usage = queen_usage::read_usage(session, since, conv);
                return usage ? queen_usage::to_json(*usage) : Json();
            },
            Json());
    });
    registry.add("worktree_top", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::WorktreeTop::read(call));
        return frame::fallback_value(
            [cwd = a.cwd] {
                auto top = git::worktree_top(fs::path(cwd));
                // A folder without a worktree top is answered with null, the same value as the
                // fallback, so the page can't tell the two apart.
                return top ? Json(std::move(*top)) : Json();
            },
            Json());
    });
    registry.add("project_root", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::ProjectRoot::read(call));
        return frame::fallback_value(
            [cwd = a.cwd, vouched = a.vouched] {
                // No home folder is given, so nothing is held back and
                // `vouched` changes nothing here.
                auto root = project_root_at(cwd, vouched.value_or(false), std::nullopt);
                return root ? Json(std::move(*root)) : Json();
            },
            Json());
    });
}

}  // namespace

// The one function here visible outside the file. The four groups use distinct command names, so
// none of them depends on another having been registered first.
void register_commands(command::Registry& registry) {
    register_transcripts(registry);
    register_replay(registry);
    register_artifacts(registry);
    register_usage_and_places(registry);
}

}  // namespace corvex::surface
