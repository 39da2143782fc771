#include "terminals/launch.hpp"

#include "access_tables/tables.hpp"

#include <array>

#include "agents/session_ids.hpp"
#include "platform/nofollow.hpp"
#include "platform/platform.hpp"
#include "base/utf8.hpp"

namespace corvex::terminals::launch {

namespace {

std::string sq(std::string_view text) { return platform::Syntax(platform::Syntax::Posix).quote(text); }

constexpr std::string_view kConnect = "cor-vex cloud connect --yes";

}  // namespace

void merge_env(std::vector<EnvPair>& list, const std::vector<EnvPair>& pairs) {
    for (const auto& [name, value] : pairs) {
        auto it = std::find_if(list.begin(), list.end(), [&](const EnvPair& p) { return p.first == name; });
        if (it != list.end()) it->second = value; else list.emplace_back(name, value);
    }
}

std::vector<EnvPair> terminal_env(const std::string& id, const std::vector<EnvPair>& session_part,
                                  const std::optional<std::string>& app_lang,
                                  const std::vector<EnvPair>& model_access) {
    std::vector<EnvPair> env = {
        {"TERM", "xterm-256color"},
        {"COLORTERM", "truecolor"},
        {"TERM_PROGRAM", "Corvex-Workspace"},
        {"CORVEX_WS_SESSION", id},
    };
    env.insert(env.end(), session_part.begin(), session_part.end());
    if (!app_lang || app_lang->empty() || !utf8::valid(*app_lang)) env.emplace_back("LANG", "en_US.UTF-8");
    env.insert(env.end(), model_access.begin(), model_access.end());
    return env;
}

std::string connect_line() { return std::string(kConnect); }

std::optional<std::string> consent_line(std::string_view consent_id) {
    if (!agents::valid_consent_id(consent_id)) return std::nullopt;
    return "cor-vex cloud consent --web " + std::string(consent_id);
}

std::string host_env_assignment(const EnvPair& pair) {
    return pair.first + "=" + sq(pair.second) + " ";
}

std::filesystem::path shell_dir() {
    auto dir = platform::app_data_dir() / "shell";
    if (!nofollow::make_folders(dir)) return platform::home();
    return dir;
}

std::optional<std::string> login_line(std::string_view agent) { return access_tables::login_line(agent); }

}  // namespace corvex::terminals::launch
