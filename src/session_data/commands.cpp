/*
 * Binds command names of the front end to the service functions that do the work. Each handler
 * reads its typed arguments first and returns early with the error when that fails, then passes on
 * the service's JSON or failure. The handlers share no state; only the hand-over one keeps
 * something between calls, the snapshot reads it was given.
 */
#include "session_data/commands.hpp"

#include <nlohmann/json.hpp>

#include "command/args.hpp"
#include "command/registry.hpp"
#include "session_data/cv_session.hpp"
#include "session_data/files.hpp"
#include "session_data/handover.hpp"
#include "session_data/session_metrics.hpp"
#include "session_data/tool_results.hpp"

namespace corvex::session_data {

void register_commands(command::Registry& registry, handover::Snapshots reads) {
    registry.add("session_tool_results", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::SessionToolResults::read(call));
        Json out = Json::array();
        // Without a transcript the answer is an empty array, whereas `session_tool_result` below
        // reports the same case as an error.
        if (auto file = tool_results::transcript(a.cwd, a.id, a.host))
            for (const auto& h : tool_results::handles_at(file->first)) out.push_back(tool_results::to_json(h));
        return out;
    });
    registry.add("session_tool_result", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::SessionToolResult::read(call));
        auto file = tool_results::transcript(a.cwd, a.id, a.host);
        if (!file) return fail(std::string(tool_results::kNoTranscript));
        auto full = tool_results::full_at(file->first, a.tool_use_id, file->second);
        if (!full) return fail(std::string(tool_results::kGone));
        return tool_results::to_json(*full);
    });
    registry.add("open_url", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::OpenUrl::read(call));
        TRY_VOID(open_url(a.url));
        // Success carries no data, so the answer is a default JSON value, which is null.
        return Json();
    });
    // The closure owns the reads, because it runs long after this function's parameter is gone.
    registry.add("handover_git", [reads = std::move(reads)](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::HandoverGit::read(call));
        // `init` may be unset, and it runs before `state` below uses the same reads.
        if (call.host() && reads.init) reads.init(*call.host());
        TRY(const auto place, hostfs::At::of(a.host));
        return handover::state(place, a.cwd, reads);
    });
    registry.add("handover_save", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::HandoverSave::read(call));
        return handover::save(a.cwd, a.record);
    });
    registry.add("session_metrics", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::SessionMetrics::read(call));
        return session_metrics::stats(a.id);
    });
    registry.add("cv_session", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CvSession::read(call));
        return cv_session::session(a.cwd, a.action, a.id, a.app);
    });
    registry.add("cv_handoff", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CvHandoff::read(call));
        // An absent path or list becomes an empty one; the service decides per action whether that
        // is acceptable.
        return cv_session::handoff(a.cwd, a.action, a.path.value_or(""), a.paths.value_or(std::vector<std::string>{}));
    });
}

}  // namespace corvex::session_data
