/*
 * Turns hook settings and an MCP config written for this computer into ones that work on a host,
 * and builds the files they point to. The two rewriters put paths inside the run folder into the
 * texts; run_files makes the contents for those same paths, and run_files_script wraps them in a
 * shell script. They agree only when given the same run folder, the one run_folder derives from
 * the host's home. Hooks and bridge both reach the app through app.sock in that folder. No state
 * is kept and no command is run here: the results are text, except that lsp_off_remote edits its
 * argument.
 */
#include "session_start/remote_settings.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "remote/remote.hpp"

namespace corvex::session_start {
namespace {

// Read by both settings_for_remote and run_files, so a route rewritten to a curl file also gets
// that file written. A route used in the settings but absent here keeps its local address and
// makes the rewrite fail.
constexpr std::array<std::string_view, 3> kRemoteRoutes{"hook", "permit", "overlap"};

// Makes tmux invisible to the program in it: no status line, no prefix key, and Escape passed on
// without a delay. Cancelling smcup and rmcup keeps the outer terminal on its normal screen. With
// destroy-unattached off the session outlives a dropped ssh link, which a reconnect relies on,
// while remain-on-exit off and exit-empty on let the server end once its last program has ended.
constexpr std::string_view kTmuxConf =
    "set -g status off\n"
    "set -g prefix None\n"
    "unbind-key -a\n"
    "set -g escape-time 0\n"
    "set -g mouse off\n"
    "set -g history-limit 2000\n"
    "set -g window-size latest\n"
    "set -g default-terminal tmux-256color\n"
    "set -ga terminal-overrides ',xterm-256color:RGB'\n"
    "set -ga terminal-overrides ',xterm-256color:smcup@:rmcup@:indn@'\n"
    "set -g set-clipboard on\n"
    "set -g allow-passthrough on\n"
    "set -g focus-events on\n"
    "set -g remain-on-exit off\n"
    "set -g destroy-unattached off\n"
    "set -g exit-empty on\n"
    "set -g detach-on-destroy on\n";

// MCP on standard input and output, each message posted to the app through
// the forwarded channel socket; answers (plain JSON or an event stream) go
// back one per line. Token and socket are filled in per start.
//
// The app cannot see a process on the host, so every request carries a
// fresh proof in X-WS-Proof, and the connection that carries it is bound
// to the abstract name "cloud-proof-" + the challenge (the proof, then the
// body's SHA-256) until the answer is read: the host's check finds this
// process by that name and confirms it runs in the session's pane.
constexpr std::string_view kBridge = R"PY(import hashlib, http.client, json, os, socket, sys

SOCK = @SOCK@
TOKEN = @TOKEN@
KIND = sys.argv[1] if len(sys.argv) > 1 else ""
SESSION = os.environ.get("CORVEX_CLOUD_SESSION", "")


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, challenge):
        super().__init__("localhost", timeout=600)
        self.challenge = challenge

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(600)
        s.bind("\0cloud-proof-" + self.challenge)
        s.connect(SOCK)
        self.sock = s


def proof_for(body):
    proof = os.urandom(32).hex()
    challenge = hashlib.sha256((proof + hashlib.sha256(body).hexdigest()).encode()).hexdigest()
    return proof, challenge


def emit(doc):
    sys.stdout.write(json.dumps(doc, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def fail(msg_id, text):
    if msg_id is not None:
        emit({"jsonrpc": "2.0", "id": msg_id, "error": {"code": -32000, "message": text}})


def main():
    if KIND not in ("agent", "mcp"):
        sys.stderr.write("bridge: unknown endpoint\n")
        return 2
    mcp_session = None
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            msg_id = json.loads(line).get("id")
        except Exception:
            msg_id = None
        headers = {"Content-Type": "application/json",
                   "Accept": "application/json, text/event-stream",
                   "X-WS-Session": SESSION}
        if mcp_session:
            headers["Mcp-Session-Id"] = mcp_session
        payload = line.encode()
        proof, challenge = proof_for(payload)
        headers["X-WS-Proof"] = proof
        c = None
        try:
            c = UnixConnection(challenge)
            c.request("POST", "/" + KIND + "/" + TOKEN, body=payload, headers=headers)
            r = c.getresponse()
            body = r.read().decode("utf-8", "replace")
            mcp_session = r.getheader("Mcp-Session-Id") or mcp_session
        except Exception as e:
            fail(msg_id, "Corvex cannot be reached from this host: " + str(e))
            continue
        finally:
            if c is not None:
                c.close()
        if r.status >= 400:
            fail(msg_id, "Corvex answered HTTP %d" % r.status)
            continue
        if "text/event-stream" in (r.getheader("Content-Type") or ""):
            data = []
            for ev in body.splitlines() + [""]:
                if ev.startswith("data:"):
                    data.append(ev[5:].lstrip())
                elif not ev and data:
                    sys.stdout.write("\n".join(data) + "\n")
                    sys.stdout.flush()
                    data = []
        elif body.strip():
            sys.stdout.write(body.strip().replace("\n", " ") + "\n")
            sys.stdout.flush()
    return 0


sys.exit(main())
)PY";

// A value in a curl configuration file: double-quoted, backslash and quote escaped.
std::string rs_curl_value(std::string_view v) {
    std::string out = "\"";
    for (char c : v) {
        // The backslash must be escaped as well as the quote, or a value ending in one would
        // swallow the closing quote. For example a"b becomes "a\"b".
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// A Python string literal for the bridge (JSON strings are valid Python).
std::string rs_py_string(std::string_view v) { return Json(std::string(v)).dump(); }

void rs_replace_all(std::string& text, std::string_view from, std::string_view to) {
    // An empty search text is found at every position, so the loop below would never end.
    if (from.empty()) return;
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Continues behind the inserted text, so a replacement that itself contains the searched
        // text is not replaced again.
        pos += to.size();
    }
}

// Must give the same name that run_files uses for the route: folder "/h/run" and route "hook" give
// "/h/run/hook.curl".
std::string rs_curl_path(std::string_view folder, std::string_view route) {
    return std::string(folder) + "/" + std::string(route) + ".curl";
}

}  // namespace

std::string_view host_tmux_conf() { return kTmuxConf; }

std::expected<std::string, std::string> settings_for_remote(std::string_view text, std::uint16_t port,
                                                            std::string_view token, std::string_view local_curls,
                                                            std::string_view run, std::string_view orch) {
    // The replacement works on the raw text, before any JSON parsing, so a command is rewritten
    // wherever it stands and text that is not JSON is handled too.
    std::string out(text);
    const std::string port_s = std::to_string(port);
    for (auto route : kRemoteRoutes) {
        const std::string to = "-K " + remote::sq(rs_curl_path(run, route));
        // The address form and the curl file form both end as the same -K option, so the host's
        // command line shows a file path and no token.
        rs_replace_all(out, "http://127.0.0.1:" + port_s + "/" + std::string(route) + "/" + std::string(token), to);
        if (!local_curls.empty()) rs_replace_all(out, "-K " + remote::sq(rs_curl_path(local_curls, route)), to);
    }
    // The empty token is left out because searching for an empty text always succeeds and would
    // refuse every settings text.
    bool left = (!token.empty() && out.find(token) != std::string::npos) ||
                out.find("127.0.0.1:" + port_s) != std::string::npos;
    // A curl file of this computer left anywhere (another quoting, another
    // route) would send the host's hooks nowhere, or to this computer's files.
    if (!local_curls.empty() && out.find(std::string(local_curls) + "/") != std::string::npos) left = true;
    if (left) return std::unexpected(std::string("the session's settings still name this computer's channel"));

    // The home is what stands before the marker: "/home/u/.local/share/cloud-remote/run" gives
    // "/home/u". Without the marker, or when the text is no JSON object, the rewritten text is
    // returned with no folders granted.
    const auto share = run.find("/.local/share/");
    if (share == std::string_view::npos) return out;
    const std::string home(run.substr(0, share));
    Json doc = Json::parse(out, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return out;
    if (!doc.contains("permissions")) doc["permissions"] = Json::object();
    Json& perms = doc["permissions"];
    // A "permissions" or "additionalDirectories" value of an unexpected type is left as it is, not
    // overwritten.
    if (perms.is_object()) {
        if (!perms.contains("additionalDirectories")) perms["additionalDirectories"] = Json::array();
        Json& dirs = perms["additionalDirectories"];
        if (dirs.is_array()) {
            for (const std::string& want : {home + "/src", home + "/" + std::string(orch)}) {
                bool has = false;
                // Folders already listed are not added twice, so running this on its own result
                // leaves the list unchanged.
                for (const auto& d : dirs) has = has || (d.is_string() && d.get<std::string>() == want);
                if (!has) dirs.push_back(want);
            }
        }
    }
    // dump throws on a string that is not valid UTF-8, which the home or the orch name could bring
    // in after parsing; the exception becomes the error text.
    try {
        return doc.dump(2);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Ids not yet listed are added as false, and entries for other plugins keep their value. Settings
// that are no object, or an "enabledPlugins" that is none, stay untouched.
void lsp_off_remote(Json& settings, const std::vector<std::string>& ids) {
    if (!settings.is_object()) return;
    if (!settings.contains("enabledPlugins")) settings["enabledPlugins"] = Json::object();
    Json& plugins = settings["enabledPlugins"];
    if (!plugins.is_object()) return;
    for (const auto& id : ids) plugins[id] = false;
}

std::expected<std::string, std::string> mcp_for_remote(std::string_view text, std::uint16_t port,
                                                       std::string_view run) {
    Json doc;
    try {
        doc = Json::parse(text);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    const std::string prefix = "http://127.0.0.1:" + std::to_string(port) + "/";
    if (doc.is_object() && doc.contains("mcpServers") && doc["mcpServers"].is_object()) {
        for (auto& [name, entry] : doc["mcpServers"].items()) {
            if (!entry.is_object()) continue;
            auto url = entry.find("url");
            // Servers without a URL, or with one elsewhere, are not the app's and keep their
            // entry.
            if (url == entry.end() || !url->is_string() || !url->get<std::string>().starts_with(prefix)) continue;
            const std::string rest = url->get<std::string>().substr(prefix.size());
            const std::string kind = rest.substr(0, rest.find('/'));
            // The bridge exits on any other kind, so an unknown one is refused here, before the
            // session starts.
            if (kind != "agent" && kind != "mcp") return std::unexpected("unknown app endpoint /" + kind);
            // A stdio server has no HTTP headers, so the session id travels in the environment and
            // the bridge sends it as X-WS-Session again. It stays empty when the entry has no such
            // header.
            std::string session;
            if (auto h = entry.find("headers"); h != entry.end() && h->is_object()) {
                if (auto s = h->find("X-WS-Session"); s != h->end() && s->is_string()) session = s->get<std::string>();
            }
            Json stdio = Json::object();
            stdio["type"] = "stdio";
            stdio["command"] = "python3";
            // Python's -I ignores PYTHON* variables and the user's site folder, so neither can
            // change what the bridge imports. The script still reads CORVEX_CLOUD_SESSION through
            // os.environ.
            stdio["args"] = Json::array({"-I", std::string(run) + "/bridge.py", kind});
            stdio["env"] = Json::object({{"CORVEX_CLOUD_SESSION", session}});
            // Replaces the whole entry, so the old URL and headers disappear with it; kind and
            // session are copies taken before.
            entry = std::move(stdio);
        }
    }
    std::string out = doc.dump(2);
    // Catches the app's address anywhere else in the document, such as in another server's
    // arguments.
    if (out.find(prefix) != std::string::npos)
        return std::unexpected(std::string("the MCP config still names this computer's channel"));
    return out;
}

std::vector<std::pair<std::string, std::string>> run_files(std::string_view run, std::string_view remote_token) {
    std::vector<std::pair<std::string, std::string>> files;
    const std::string sock = std::string(run) + "/app.sock";
    for (auto route : kRemoteRoutes) {
        // curl connects to the socket, so "localhost" only fills the host part of the URL; the
        // path selects route and token.
        files.emplace_back(std::string(route) + ".curl",
                           "unix-socket = " + rs_curl_value(sock) + "\nurl = " +
                               rs_curl_value("http://localhost/" + std::string(route) + "/" +
                                             std::string(remote_token)) +
                               "\n");
    }
    // Both placeholders stand unquoted in the template, so each value must arrive as a complete
    // string literal.
    std::string bridge(kBridge);
    rs_replace_all(bridge, "@SOCK@", rs_py_string(sock));
    rs_replace_all(bridge, "@TOKEN@", rs_py_string(remote_token));
    files.emplace_back("bridge.py", std::move(bridge));
    return files;
}

// Has to keep "/.local/share/" in the path, because settings_for_remote finds the home by it.
std::string run_folder(std::string_view home) { return std::string(home) + "/.local/share/cloud-remote/run"; }

std::string run_files_script(std::string_view home, const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string run = run_folder(home);
    // mkdir -p leaves the mode of an existing folder alone, hence the separate chmod. With set -e
    // a failed step ends the script before later files are touched.
    std::string s = "set -e\numask 077\nmkdir -p " + remote::sq(run) + "\nchmod 700 " + remote::sq(run) + "\n";
    for (const auto& [name, content] : files) {
        const std::string target = run + "/" + name;
        // The temporary file lies beside its target, so the final mv is a rename and a reader sees
        // the old or the new file, not half of one. The X's stay outside the quoted part but join
        // it as one shell word.
        s += "__t=$(mktemp " + remote::sq(target + ".cloud-") + "XXXXXXXXXX)\n";
        // Base64 keeps quotes, dollar signs and line breaks of the content away from the shell.
        s += "base64 -d > \"$__t\" <<'CLOUD_EOF'\n" + base64::encode(content) + "\nCLOUD_EOF\n";
        s += "chmod 600 \"$__t\"\nmv -f \"$__t\" " + remote::sq(target) + "\n";
    }
    return s;
}

}  // namespace corvex::session_start
