#include "session_data/commands.hpp"

#include <nlohmann/json.hpp>

#include "command/registry.hpp"
#include "session_data/cv_session.hpp"
#include "session_data/files.hpp"
#include "session_data/handover.hpp"
#include "session_data/session_metrics.hpp"
#include "session_data/tool_results.hpp"

namespace corvex::session_data {

void register_commands(command::Registry& registry) {
    registry.add("session_tool_results", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto id, call.arg<std::string>("id"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        Json out = Json::array();
        if (auto file = tool_results::transcript(cwd, id, host))
            for (const auto& h : tool_results::handles_at(file->first)) out.push_back(tool_results::to_json(h));
        return out;
    });
    registry.add("session_tool_result", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto id, call.arg<std::string>("id"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        TRY(auto tool_use_id, call.arg<std::string>("toolUseId"));
        auto file = tool_results::transcript(cwd, id, host);
        if (!file) return fail(std::string(tool_results::kNoTranscript));
        auto full = tool_results::full_at(file->first, tool_use_id, file->second);
        if (!full) return fail(std::string(tool_results::kGone));
        return tool_results::to_json(*full);
    });
    registry.add("open_url", [](command::Call& call) -> Result<Json> {
        TRY(auto url, call.arg<std::string>("url"));
        TRY_VOID(open_url(url));
        return Json();
    });
    registry.add("handover_git", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        if (const auto reads = handover::snapshots(); call.host() && reads.init) reads.init(*call.host());
        TRY(const auto place, hostfs::At::of(host));
        return handover::state(place, cwd);
    });
    registry.add("handover_save", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto record, call.arg<std::string>("record"));
        return handover::save(cwd, record);
    });
    registry.add("session_metrics", [](command::Call& call) -> Result<Json> {
        TRY(auto id, call.arg<std::string>("id"));
        return session_metrics::stats(id);
    });
    registry.add("cv_session", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto action, call.arg<std::string>("action"));
        TRY(auto id, call.opt_arg<std::string>("id"));
        TRY(auto app, call.opt_arg<std::string>("app"));
        return cv_session::session(cwd, action, id, app);
    });
    registry.add("cv_handoff", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto action, call.arg<std::string>("action"));
        TRY(auto path, call.opt_arg<std::string>("path"));
        TRY(auto paths, call.opt_arg<std::vector<std::string>>("paths"));
        return cv_session::handoff(cwd, action, path.value_or(""), paths.value_or(std::vector<std::string>{}));
    });
}

}  // namespace corvex::session_data
