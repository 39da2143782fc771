#include "remote/precheck.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "remote/runner.hpp"

namespace corvex::remote {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTrustPy = R"PY(import glob, json, os, sys
d = sys.argv[1]
mark = sys.argv[2] == "1"
p = os.path.expanduser("~/.claude.json")
raw = None
doc = None
try:
    with open(p, "rb") as f:
        raw = f.read()
except FileNotFoundError:
    doc = {}
except Exception as e:
    print("unparsable " + str(e).replace("\n", " "))
if raw is not None:
    try:
        doc = json.loads(raw)
    except Exception as e:
        print("unparsable " + str(e).replace("\n", " "))
if not isinstance(doc, dict):
    print("skipped")
else:
    changed = False
    if mark:
        projects = doc.setdefault("projects", {})
        if isinstance(projects, dict):
            entry = projects.setdefault(d, {})
            if isinstance(entry, dict) and entry.get("hasTrustDialogAccepted") is not True:
                entry["hasTrustDialogAccepted"] = True
                changed = True
    if doc.get("lspRecommendationDisabled") is not True:
        doc["lspRecommendationDisabled"] = True
        changed = True
    if changed:
        tmp = "%s.cloud-%d-%s.tmp" % (p, os.getpid(), os.urandom(6).hex())
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(doc, f, indent=2)
        try:
            with open(p, "rb") as f:
                now = f.read()
        except FileNotFoundError:
            now = None
        if now != raw:
            os.unlink(tmp)
            print("kept: changed while it was read")
        else:
            os.rename(tmp, p)
            print("written")
    else:
        print("kept")
ids = set()
base = os.path.expanduser("~/.claude/plugins")
for m in glob.glob(base + "/marketplaces/*/.claude-plugin/marketplace.json"):
    market = os.path.basename(os.path.dirname(os.path.dirname(m)))
    try:
        with open(m) as f:
            for pl in json.load(f).get("plugins", []):
                n = pl.get("name") or ""
                if n and ("-lsp" in n or "lspServers" in pl):
                    ids.add(n + "@" + market)
    except Exception:
        pass
try:
    with open(base + "/installed_plugins.json") as f:
        for k in json.load(f).get("plugins", {}):
            if "-lsp" in k.split("@")[0]:
                ids.add(k)
except Exception:
    pass
print("@@lsp")
for i in sorted(ids):
    print(i)
)PY";

constexpr std::string_view kProxyPy = R"PY(import json, os, shutil, subprocess, time, urllib.request
def say(port, verified, why, retry=False):
    print(json.dumps({"port": port, "verified": verified, "why": why, "retry": retry}))
try:
    caps = json.loads(os.environ.get("CLOUD_CAPS", "") or "{}")
    proxy = caps.get("proxy") if isinstance(caps, dict) else None
    if not isinstance(proxy, dict):
        proxy = {}
except Exception:
    proxy = {}
def main():
    if proxy.get("enabled") is False:
        return say(None, False, "the Corvex proxy is turned off there")
    try:
        port = int(proxy.get("port", 4444))
    except Exception:
        port = 4444
    path = proxy.get("health_path") or "/health"
    service = proxy.get("health_service") or "cor-vex-proxy"
    def ask():
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=1.5) as r:
                return json.loads(r.read(16384))
        except Exception:
            return None
    answer = ask()
    bin_ = shutil.which("cor-vex")
    if answer is None and bin_:
        try:
            subprocess.run([bin_, "proxy", "start", "--detach", "--port=%d" % port], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True, timeout=5)
        except Exception:
            pass
        for _ in range(25):
            answer = ask()
            if answer is not None:
                break
            time.sleep(0.2)
        if answer is None:
            return say(None, False, "no Corvex proxy answers on 127.0.0.1:%d, and starting it failed" % port, True)
    if answer is None:
        return say(None, False, "no Corvex proxy answers on 127.0.0.1:%d" % port)
    if not isinstance(answer, dict) or answer.get("service") != service or not isinstance(answer.get("pid"), int) \
            or isinstance(answer.get("pid"), bool):
        return say(None, False, "what answers on port %d is not the Corvex proxy" % port)
    inodes = set()
    for t in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(t) as f:
                for row in f.readlines()[1:]:
                    c = row.split()
                    if len(c) > 9 and c[3] == "0A" and int(c[1].rsplit(":", 1)[1], 16) == port:
                        inodes.add(c[9])
        except Exception:
            pass
    holders = set()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            for fd in os.listdir("/proc/%s/fd" % pid):
                try:
                    link = os.readlink("/proc/%s/fd/%s" % (pid, fd))
                except Exception:
                    continue
                if link.startswith("socket:[") and link[8:-1] in inodes:
                    holders.add(int(pid))
        except Exception:
            pass
    if not inodes or holders != {answer["pid"]}:
        return say(None, False, "the process listening on port %d is not the one that answers as the Corvex proxy" % port)
    try:
        same = os.path.realpath("/proc/%d/exe" % answer["pid"]) == os.path.realpath(bin_ or "")
    except Exception:
        same = False
    if not bin_ or not same:
        return say(None, False, "the proxy on port %d does not run this host's cor-vex" % port)
    say(port, True, "")
main()
)PY";

std::string pc_clean(std::string_view text, std::size_t max) {
    std::string out;
    std::size_t pos = 0;
    while (auto c = utf8::next(text, pos)) {
        if (!utf8::is_control(*c)) utf8::append(out, *c);
    }
    return utf8::first_chars(out, max);
}

std::optional<Json> pc_json(const std::map<std::string, std::string>& parts, const char* name) {
    auto it = parts.find(name);
    if (it == parts.end()) return std::nullopt;
    Json j = Json::parse(it->second, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

std::optional<std::string> pc_text(const std::map<std::string, std::string>& parts, const char* name) {
    auto it = parts.find(name);
    if (it == parts.end() || utf8::trim(it->second).empty()) return std::nullopt;
    return it->second;
}

}  // namespace

std::string setup_script(std::string_view folder, bool claude, bool trust) {
    std::string s = "d=" + rexpr(folder) + "\n" + jail_sh("d");
    s += "[ -d \"$d\" ] || { echo @@nodir; exit 8; }\n";
    s += "d=$(realpath -- \"$d\")\n";
    s += "echo @@home; echo \"$HOME\"\n";
    s += "echo @@cwd; echo \"$d\"\n";
    s += "echo @@bin; command -v cor-vex\n";
    // The script reaches bash on standard input: the companion gets none, so
    // it cannot swallow the lines after it.
    s += "printf '\\n@@caps\\n'; __caps=$(cor-vex capabilities --json 2>/dev/null </dev/null); printf '%s\\n' "
         "\"$__caps\"; cor-vex --version 2>/dev/null </dev/null\n";
    s += "printf '\\n@@user\\n'; cat ~/.claude/settings.json 2>/dev/null\n";
    s += "printf '\\n@@proj\\n'; cat \"$d/.claude/settings.json\" 2>/dev/null\n";
    s += "printf '\\n@@local\\n'; cat \"$d/.claude/settings.local.json\" 2>/dev/null\n";
    s += "printf '\\n@@mcp\\n'; cat \"$d/.mcp.json\" 2>/dev/null\n";
    s += "printf '\\n@@state\\n'; cat ~/.claude.json 2>/dev/null\n";
    if (claude) {
        s += std::string("printf '\\n@@trust\\n'; python3 - \"$d\" ") + (trust ? "1" : "0") + " <<'CLOUD_PY' 2>&1\n";
        s += std::string(kTrustPy) + "CLOUD_PY\n";
        s += "printf '\\n@@proxy\\n'; CLOUD_CAPS=\"$__caps\" python3 - <<'CLOUD_PY' 2>/dev/null || echo "
             "'{\"verified\":false,\"why\":\"python3 could not check it\"}'\n";
        s += std::string(kProxyPy) + "CLOUD_PY\n";
    }
    return s;
}

std::expected<RemoteSetup, std::string> read_setup(std::string_view alias, std::string_view folder,
                                                   const std::expected<Out, std::string>& ran) {
    if (!ran) return std::unexpected(ran.error());
    if (ran->code == 255) return std::unexpected(explain(alias, ran->err));
    const auto parts = sections(ran->out);
    if (parts.contains("jail")) return std::unexpected(jail_err(alias, folder));
    if (parts.contains("nodir")) return std::unexpected(fmt::format("{} is not a folder on {}.", utf8::shortened(folder), alias));
    RemoteSetup r;
    auto trimmed = [&](const char* name) {
        auto it = parts.find(name);
        return it == parts.end() ? std::string() : std::string(utf8::trim(it->second));
    };
    r.home = trimmed("home");
    if (r.home.empty() || !r.home.starts_with('/')) return std::unexpected(std::string("the remote home is unknown"));
    if (auto t = parts.find("trust"); t != parts.end() && t->second.find("unparsable") != std::string::npos)
        std::fprintf(stderr, "remote %.*s: ~/.claude.json was not changed (%s); the next start tries again\n",
                     static_cast<int>(alias.size()), alias.data(), std::string(utf8::trim(t->second)).c_str());
    r.cwd = trimmed("cwd");
    if (r.cwd.empty() || !r.cwd.starts_with('/')) return std::unexpected(std::string("the remote folder is unknown"));
    if (auto b = trimmed("bin"); !b.empty() && b.starts_with('/')) r.bin = b;
    if (auto c = parts.find("caps"); c != parts.end()) r.caps = c->second;

    r.proxy_why = "the host did not report its Corvex proxy";
    if (auto p = parts.find("proxy"); p != parts.end()) {
        std::string_view rest = p->second;
        while (!rest.empty()) {
            auto nl = rest.find('\n');
            std::string_view line = utf8::trim(rest.substr(0, nl));
            rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
            if (!line.starts_with('{')) continue;
            Json j = Json::parse(line, nullptr, false);
            if (j.is_discarded() || !j.is_object()) break;
            const Json port = j.value("port", Json());
            if (port.is_number_unsigned() && port.get<std::uint64_t>() > 0 && port.get<std::uint64_t>() < 65536 &&
                j.value("verified", Json()) == Json(true)) {
                r.proxy_port = static_cast<std::uint16_t>(port.get<std::uint64_t>());
                r.proxy_why.clear();
            } else {
                const Json why = j.value("why", Json());
                std::string w = why.is_string() ? pc_clean(why.get<std::string>(), 200) : std::string();
                if (utf8::trim(w).empty()) w = "the host's Corvex proxy could not be verified";
                r.proxy_why = w;
                const Json retry = j.value("retry", Json());
                r.proxy_retry = retry.is_boolean() && retry.get<bool>();
            }
            break;
        }
    }
    if (auto l = parts.find("lsp"); l != parts.end()) {
        std::string_view rest = l->second;
        while (!rest.empty()) {
            auto nl = rest.find('\n');
            std::string_view line = utf8::trim(rest.substr(0, nl));
            rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
            const bool ok = !line.empty() && line.size() <= 200 &&
                            std::all_of(line.begin(), line.end(), [](char c) {
                                return text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '@' || c == '_';
                            });
            if (ok) r.lsp.emplace_back(line);
        }
    }
    r.user = pc_json(parts, "user");
    r.proj = pc_json(parts, "proj");
    r.local = pc_json(parts, "local");
    r.mcp = pc_text(parts, "mcp");
    r.state = pc_text(parts, "state");
    return r;
}

std::expected<RemoteSetup, std::string> setup(const std::string& alias, std::string_view folder, bool claude,
                                              bool trust) {
    if (!jail_ok(folder)) return std::unexpected(jail_err(alias, folder));
    return read_setup(alias, folder, run(alias, setup_script(folder, claude, claude && trust), 25s));
}

}  // namespace corvex::remote
