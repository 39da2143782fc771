#include "remote/remote.hpp"

#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/platform.hpp"

namespace corvex::remote {
namespace {

std::mutex g_mutex;
std::optional<std::filesystem::path> g_data_dir;  // guarded by g_mutex
Runner g_runner;                                  // guarded by g_mutex

constexpr std::string_view kAppFolder = ".local/share/cloud-remote";

bool control(char32_t c) { return utf8::is_control(c); }

bool has_control(std::string_view text) {
    std::size_t pos = 0;
    while (auto c = utf8::next(text, pos)) {
        if (control(*c)) return true;
    }
    return false;
}

// The pieces of `text` between "/" characters, empty ones included.
std::vector<std::string_view> pieces(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        auto slash = text.find('/', start);
        if (slash == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
}

bool work_folder(std::string_view piece) {
    return piece == "src" || piece == kOrchFolder || piece == kLegacyOrchFolder;
}

// The id's ASCII letters, digits and "-".
std::string filtered(std::string_view id) {
    std::string out;
    for (char c : id) {
        if (text::is_ascii_alnum(c) || c == '-') out.push_back(c);
    }
    return out;
}

}  // namespace

// The file names a session leaves in the app's folder on a host: only for
// ids of 1 to 64 ASCII letters, digits and "-", so nothing else is globbed.
std::optional<std::vector<std::string>> session_files(std::string_view id) {
    if (id.empty() || id.size() > 64 || filtered(id).size() != id.size()) return std::nullopt;
    const std::string i(id);
    return std::vector<std::string>{"settings-" + i + ".json", "cloud-mcp-" + i + "-*.json", "launch-" + i + ".sh"};
}

namespace {

std::string removal_part(std::string_view id) {
    auto names = session_files(id);
    if (!names) return {};
    std::string out = "rm -f";
    for (const auto& name : *names) out += " \"$HOME\"/" + sq(kAppFolder) + "/" + name;
    return out + "; ";
}

}  // namespace

// One line that prints "@@same" only while tmux shows the recorded session.
std::string same_script(std::string_view tmux, std::string_view grep, std::string_view id, const HostRun& run) {
    const std::string expected = fmt::format("{} {} {}", run.tmux_id, run.created, tmux_name(id));
    return fmt::format(
        "[ \"$({0} display-message -p -t {1} '#{{session_id}} #{{session_created}} #{{session_name}}' 2>/dev/null)\" "
        "= {2} ] && {0} list-panes -t {1} -F '#{{pane_pid}}' 2>/dev/null | {3} -qx {4} && echo @@same\n",
        tmux, sq(run.tmux_id), sq(expected), grep, run.pane);
}

namespace {

std::optional<std::string> string_at(const Json& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

template <class T>
std::optional<T> unsigned_at(const Json& v) {
    if (!v.is_number_unsigned()) return std::nullopt;
    auto u = v.get<std::uint64_t>();
    if (u > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(u);
}

}  // namespace

namespace detail {

Runner test_runner() {
    std::lock_guard lock(g_mutex);
    return g_runner;
}

}  // namespace detail

bool jail_ok(std::string_view folder) {
    if (folder.empty() || folder.size() > 1024 || folder.front() == '-' || has_control(folder)) return false;
    const bool home = folder.starts_with("~/");
    std::string_view rest;
    if (home) {
        rest = folder.substr(2);
    } else if (folder.front() == '/') {
        rest = folder;
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    } else {
        return false;
    }
    auto parts = pieces(rest);
    for (auto p : parts) {
        if (p == "." || p == "..") return false;
    }
    if (home) return work_folder(parts.front());
    for (auto p : parts) {
        if (work_folder(p)) return true;
    }
    return false;
}

std::string sq(std::string_view text) { return platform::Syntax(platform::Syntax::Posix).quote(text); }

std::string rexpr(std::string_view folder) {
    if (folder == "~") return "\"$HOME\"";
    if (folder.starts_with("~/")) return "\"$HOME\"/" + sq(folder.substr(2));
    return sq(folder);
}

std::string jail_sh(std::string_view var) {
    std::string accepted;
    for (std::string_view name : {std::string_view("src"), kOrchFolder, kLegacyOrchFolder}) {
        accepted += fmt::format("\"$__r/{0}\"|\"$__r/{0}/\"*|", name);
    }
    accepted.pop_back();
    return fmt::format(
        "__rp() {{ realpath -m -- \"$1\" 2>/dev/null && return; __a=$1; __t=; while [ ! -d \"$__a\" ]; do "
        "[ -L \"$__a\" ] && return 1; case \"$__a\" in /*) ;; *) return 1;; esac; __t=\"/${{__a##*/}}$__t\"; "
        "__a=${{__a%/*}}; [ -n \"$__a\" ] || __a=/; done; case \"$__a\" in /*) ;; *) return 1;; esac; "
        "case \"$__t/\" in */../*|*/./*) return 1;; esac; __a=$(cd -P -- \"$__a\" && pwd -P) || return 1; "
        "printf '%s\\n' \"${{__a%/}}$__t\"; }}; __r=$(__rp \"$HOME\"); __p=$(__rp \"${0}\"); [ -n \"$__r\" ] || __p=; "
        "case \"$__p\" in {1}) ;; *) echo @@jail; echo \"$__p\"; exit 9;; esac\n",
        var, accepted);
}

bool pin_ok(std::string_view path) {
    if (path.empty() || path.size() > 4095 || path.front() != '/' || has_control(path)) return false;
    for (auto p : pieces(path)) {
        if (p == "..") return false;
    }
    return true;
}

bool HostRun::valid() const {
    if (!alias_ok(alias) || tmux_id.size() < 2 || tmux_id.front() != '$') return false;
    for (char c : std::string_view(tmux_id).substr(1)) {
        if (!text::is_ascii_digit(c)) return false;
    }
    return pane >= 2;
}

std::string HostRun::tmux() const { return sq(tmux_bin) + " -S " + sq(tmux_sock); }

Json HostRun::to_json() const {
    Json j = Json::object();
    j["alias"] = alias;
    j["tmux_id"] = tmux_id;
    j["created"] = created;
    j["pane"] = pane;
    j["tmux_bin"] = tmux_bin;
    j["tmux_sock"] = tmux_sock;
    return j;
}

std::optional<HostRun> HostRun::from_json(const Json& doc) {
    static const char* const kKeys[] = {"alias", "tmux_id", "created", "pane", "tmux_bin", "tmux_sock"};
    std::vector<const Json*> fields(6, nullptr);
    if (doc.is_object()) {
        for (std::size_t i = 0; i < 6; ++i) {
            auto it = doc.find(kKeys[i]);
            if (it != doc.end()) fields[i] = &*it;
        }
    } else if (doc.is_array() && doc.size() >= 4 && doc.size() <= 6) {
        for (std::size_t i = 0; i < doc.size(); ++i) fields[i] = &doc[i];
    } else {
        return std::nullopt;
    }
    if (!fields[0] || !fields[1] || !fields[2] || !fields[3]) return std::nullopt;
    HostRun run;
    auto alias = string_at(*fields[0]);
    auto tmux_id = string_at(*fields[1]);
    auto created = unsigned_at<std::uint64_t>(*fields[2]);
    auto pane = unsigned_at<std::uint32_t>(*fields[3]);
    if (!alias || !tmux_id || !created || !pane) return std::nullopt;
    run.alias = std::move(*alias);
    run.tmux_id = std::move(*tmux_id);
    run.created = *created;
    run.pane = *pane;
    for (std::size_t i = 4; i < 6; ++i) {
        if (!fields[i]) continue;
        auto path = string_at(*fields[i]);
        if (!path) return std::nullopt;
        (i == 4 ? run.tmux_bin : run.tmux_sock) = std::move(*path);
    }
    return run;
}

std::string tmux_name(std::string_view id) { return "cloud-" + filtered(id); }

std::string end_script(std::string_view id) {
    return "tmux -L cloud kill-session -t =" + tmux_name(id) + " 2>/dev/null; " + removal_part(id) + "true\n";
}

std::string proved_end_script(std::string_view tmux, std::string_view id, const HostRun& run) {
    std::string test = same_script(tmux, "grep", id, run);
    while (!test.empty() && text::is_ascii_space(test.back())) test.pop_back();
    return fmt::format(
        "if [ \"$( {{ {0}; }} )\" = @@same ]; then {1} kill-session -t {2} 2>/dev/null; fi; {1} has-session -t ={3} "
        "2>/dev/null || {{ {4}true; }}; true\n",
        test, tmux, sq(run.tmux_id), tmux_name(id), removal_part(id));
}

void init(const std::filesystem::path& data_dir) {
    std::lock_guard lock(g_mutex);
    if (!g_data_dir) g_data_dir = data_dir;
}

std::optional<std::filesystem::path> data_file(std::string_view name) {
    std::lock_guard lock(g_mutex);
    if (!g_data_dir || g_data_dir->empty()) return std::nullopt;
    return *g_data_dir / std::string(name);
}

namespace testing {

void set_runner(Runner runner) {
    std::lock_guard lock(g_mutex);
    g_runner = std::move(runner);
}

void forget_data_dir() {
    std::lock_guard lock(g_mutex);
    g_data_dir.reset();
}

}  // namespace testing

}  // namespace corvex::remote
