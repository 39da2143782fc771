#include "remote/probe.hpp"

#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/json_parse.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "remote/remote_agents.hpp"
#include "remote/runner.hpp"

namespace corvex::remote {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::mutex g_probe_mutex;
std::map<std::string, std::pair<Clock::time_point, Probe>> g_probes;  // guarded by g_probe_mutex
std::function<Clock::time_point()> g_probe_now = [] { return Clock::now(); };
std::chrono::milliseconds g_probe_pause = 1500ms;

Clock::time_point probe_now() {
    std::lock_guard lock(g_probe_mutex);
    return g_probe_now();
}

std::optional<std::string> probe_text(const std::map<std::string, std::string>& s, const std::string& name) {
    auto it = s.find(name);
    if (it == s.end()) return std::nullopt;
    auto t = utf8::trim(it->second);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<std::uint32_t> probe_u32(std::string_view t) {
    auto v = text::parse_u64(t);
    if (!v || *v > 0xffffffffULL) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

// "inf", "nan" and decimal numbers, as a float reader takes them.
std::optional<double> probe_float(const std::string& t) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(t.c_str(), &end);
    if (end == t.c_str() || *end != '\0') return std::nullopt;
    return v;
}

Json probe_opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

template <class T>
Json probe_num(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace

std::string probe_script() {
    std::string s =
        "echo @@uname; uname -sm\n"
        "echo @@os; (. /etc/os-release 2>/dev/null && echo \"$PRETTY_NAME\")\n"
        "echo @@home; echo \"$HOME\"\n"
        "echo @@claude; claude --version 2>/dev/null | head -1\n"
        "echo @@corvex; cor-vex --version 2>/dev/null | head -1\n"
        "echo @@tmux; tmux -V 2>/dev/null\n"
        "echo @@git; git --version 2>/dev/null\n"
        "echo @@auth; timeout 15 claude auth status 2>/dev/null\n"
        "echo @@cpus; nproc 2>/dev/null || sysctl -n hw.ncpu\n"
        "echo @@load; cut -d' ' -f1 /proc/loadavg 2>/dev/null\n"
        "echo @@mem; grep -E '^(MemTotal|MemAvailable):' /proc/meminfo 2>/dev/null\n"
        "echo @@gov; grep -c 'hook govern' ~/.claude/settings.json 2>/dev/null\n"
        "# The host's companion must always run: its daemon carries the team's bus relay, the scheduler and the worker registration.\n"
        "# A daemon that died, or never had autostart, is set up again here, as the user.\n"
        "echo @@daemon; if command -v cor-vex >/dev/null 2>&1; then cor-vex daemon status 2>/dev/null | grep -q "
        "'Status:.*running' || { cor-vex daemon enable >/dev/null 2>&1 || cor-vex daemon start >/dev/null 2>&1; }; "
        "cor-vex daemon status 2>/dev/null | grep -q 'Status:.*running' && echo running; fi\n"
        "echo @@persist; [ -S \"${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/systemd/private\" ] && [ -e "
        "\"/var/lib/systemd/linger/$(id -un)\" ] && echo yes\n";
    s += remote_agents::probe_sh();
    s += fmt::format(
        "echo @@orch; if [ -d \"$HOME/{0}\" ]; then echo {0}; elif [ -d \"$HOME/{1}\" ]; then echo {1}; fi\n",
        kOrchFolder, kLegacyOrchFolder);
    return s;
}

void read_probe(std::string_view out, Probe& p) {
    const auto s = sections(out);
    if (auto u = probe_text(s, "uname")) {
        std::string_view rest = *u;
        auto first = text::trim_ascii(rest.substr(0, rest.find_first_of(" \t")));
        if (!first.empty()) p.os = std::string(first);
        auto after = rest.find_first_of(" \t");
        if (after != std::string_view::npos) {
            auto second = text::trim_ascii(rest.substr(after));
            second = second.substr(0, second.find_first_of(" \t"));
            if (!second.empty()) p.arch = std::string(second);
        }
    }
    if (auto os = probe_text(s, "os")) p.os = os;
    p.home = probe_text(s, "home");
    p.claude = probe_text(s, "claude");
    p.corvex = probe_text(s, "corvex");
    p.tmux = probe_text(s, "tmux");
    p.git = probe_text(s, "git");
    if (auto c = probe_text(s, "cpus")) p.cpus = probe_u32(*c);
    p.survives = probe_text(s, "persist") == "yes";
    p.daemon = probe_text(s, "daemon") == "running";
    p.orch = orch_of(probe_text(s, "orch"));
    auto agents = s.find("agents");
    p.agents = remote_agents::parse_probe(agents == s.end() ? std::string_view() : std::string_view(agents->second));
    if (auto g = probe_text(s, "gov")) {
        auto n = probe_u32(*g);
        p.governor = n && *n != 0;
    }
    if (auto l = probe_text(s, "load")) p.load = probe_float(*l);
    if (auto mem = s.find("mem"); mem != s.end()) {
        std::string_view rest = mem->second;
        while (!rest.empty()) {
            auto nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            line = text::trim_ascii(line);
            auto sp = line.find_first_of(" \t");
            auto key = line.substr(0, sp);
            auto value = sp == std::string_view::npos ? std::string_view() : text::trim_ascii(line.substr(sp));
            value = value.substr(0, value.find_first_of(" \t"));
            std::optional<std::uint64_t> bytes;
            if (auto kib = text::parse_u64(value); kib && *kib <= UINT64_MAX / 1024) bytes = *kib * 1024;
            if (key == "MemTotal:") p.mem_total = bytes;
            if (key == "MemAvailable:") p.mem_available = bytes;
        }
    }
    if (auto auth = probe_text(s, "auth")) {
        if (auto doc = parse_json(*auth); doc && doc->is_object()) {
            auto in = doc->find("loggedIn");
            p.signed_in = (in != doc->end() && in->is_boolean()) ? (in->get<bool>() ? "signed_in" : "signed_out")
                                                                  : "unknown";
            auto method = doc->find("authMethod");
            p.auth_method = (method != doc->end() && method->is_string())
                                ? std::optional<std::string>(method->get<std::string>())
                                : std::nullopt;
        }
    }
}

Json Probe::to_json() const {
    Json j = Json::object();
    j["alias"] = alias;
    j["reachable"] = reachable;
    j["error"] = probe_opt(error);
    j["os"] = probe_opt(os);
    j["arch"] = probe_opt(arch);
    j["claude"] = probe_opt(claude);
    j["corvex"] = probe_opt(corvex);
    j["tmux"] = probe_opt(tmux);
    j["git"] = probe_opt(git);
    j["signed_in"] = signed_in;
    j["auth_method"] = probe_opt(auth_method);
    j["cpus"] = probe_num(cpus);
    j["load"] = load && std::isfinite(*load) ? Json(*load) : Json(nullptr);
    j["mem_total"] = probe_num(mem_total);
    j["mem_available"] = probe_num(mem_available);
    j["home"] = probe_opt(home);
    j["ms"] = ms;
    j["ready"] = ready;
    j["governor"] = governor;
    j["survives"] = survives;
    j["daemon"] = daemon;
    j["orch"] = probe_opt(orch);
    j["agents"] = agents ? Json(*agents) : Json(nullptr);
    return j;
}

Probe probe(const std::string& alias) {
    const auto start = Clock::now();
    Probe p;
    p.alias = alias;
    const std::string script = probe_script();
    auto ran = run(alias, script, 25s);
    if (!ran || ran->code == 255) {
        std::chrono::milliseconds pause;
        {
            std::lock_guard lock(g_probe_mutex);
            pause = g_probe_pause;
        }
        std::this_thread::sleep_for(pause);
        ran = run(alias, script, 25s);
    }
    if (!ran) {
        p.error = ran.error();
    } else if (ran->code == 255) {
        p.error = explain(alias, ran->err);
    } else {
        p.reachable = true;
        read_probe(ran->out, p);
    }
    p.ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    p.ready = p.reachable && p.claude && p.corvex && p.tmux && p.signed_in == "signed_in";
    const auto finished = probe_now();
    std::lock_guard lock(g_probe_mutex);
    g_probes[alias] = {finished, p};
    return p;
}

std::optional<Probe> cached(const std::string& alias, std::chrono::milliseconds max_age) {
    std::lock_guard lock(g_probe_mutex);
    auto it = g_probes.find(alias);
    if (it == g_probes.end()) return std::nullopt;
    if (g_probe_now() - it->second.first >= max_age) return std::nullopt;
    return it->second.second;
}

namespace testing {

void set_probe_timing(std::function<Clock::time_point()> now, std::chrono::milliseconds pause) {
    std::lock_guard lock(g_probe_mutex);
    g_probe_now = now ? std::move(now) : [] { return Clock::now(); };
    g_probe_pause = pause;
}

void reset_probes() {
    std::lock_guard lock(g_probe_mutex);
    g_probes.clear();
}

}  // namespace testing

}  // namespace corvex::remote
