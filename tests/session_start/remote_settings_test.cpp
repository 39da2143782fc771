/*
 * Checks what is changed in a session's settings and MCP config before they go to a remote host,
 * and that the files placed there work. The rewriting tests are pure text in, text or refusal out:
 * local paths and addresses of the app's channel become paths in the run folder, and a text that
 * still names the local channel afterwards is refused. The last test writes the run folder's files
 * to disk and sends real requests with curl and the Python bridge through a Unix socket to a small
 * server, whose log shows what arrived.
 */
#include "session_start/remote_settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "platform/off_main.hpp"
#include "remote/remote.hpp"
#include "support/fixtures.hpp"

namespace corvex::session_start {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Lies under a home, /home/u, from which the additional directories are derived; "/srv/run" in the
// cases below has no such home.
constexpr std::string_view kRun = "/home/u/.local/share/cloud-remote/run";

TEST(RemoteSettings, TmuxConfigurationIsExact) {
    const std::string_view conf = host_tmux_conf();
    // Length, line count, start and end are pinned, so an edit that changes the size of the
    // configuration has to change these numbers too.
    EXPECT_EQ(conf.size(), 473u);
    EXPECT_EQ(std::count(conf.begin(), conf.end(), '\n'), 17);
    EXPECT_TRUE(conf.starts_with("set -g status off\nset -g prefix None\nunbind-key -a\n"));
    EXPECT_TRUE(conf.ends_with("set -g exit-empty on\nset -g detach-on-destroy on\n"));
}

TEST(RemoteSettings, SettingsForRemote) {
    const std::string local = "/data/corvex";
    const std::string hook_local = "curl -s -K '/data/corvex/hook.curl'; exit 0";
    const std::string hook_remote = "curl -s -K '/home/u/.local/share/cloud-remote/run/hook.curl'; exit 0";
    struct Case {
        std::string text;
        std::string run;
        std::expected<std::string, std::string> want;
    };
    const std::string refused = "the session's settings still name this computer's channel";
    // All cases use port 4000 and token ab12. What is rewritten is a single-quoted -K with a known
    // curl file, and the permit address with that port and token. If the token, the port's address
    // or the local folder is still in the text after that, the whole text is refused: the
    // double-quoted path and the unknown extra.curl both fail this way.
    const Case cases[] = {
        // A text that is no JSON is rewritten in place, not reformatted.
        {"x " + hook_local + " y", std::string(kRun), "x " + hook_remote + " y"},
        {"a http://127.0.0.1:4000/permit/ab12 b", std::string(kRun),
         "a -K '/home/u/.local/share/cloud-remote/run/permit.curl' b"},
        // Another port and token stay; only the given ones are refused.
        {"http://127.0.0.1:4001/hook/ffff", "/srv/run", "http://127.0.0.1:4001/hook/ffff"},
        {"X-Token: ab12", "/srv/run", std::unexpected(refused)},
        {"http://127.0.0.1:4000/other", "/srv/run", std::unexpected(refused)},
        {"curl -K \"/data/corvex/hook.curl\"", "/srv/run", std::unexpected(refused)},
        {"curl -K '/data/corvex/extra.curl'", "/srv/run", std::unexpected(refused)},
        // No home in the run folder: no additional directories, no reformatting.
        {R"({"a":"-K '/data/corvex/overlap.curl'"})", "/srv/run", R"({"a":"-K '/srv/run/overlap.curl'"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(settings_for_remote(c.text, 4000, "ab12", local, c.run, "corvex-orchestrator"), c.want) << c.text;

    // A JSON text is also parsed: the hook is rewritten, and the orchestrator folder under /home/u
    // joins the list, while /home/u/src, already there, is not added twice.
    auto doc = settings_for_remote(R"({"hooks":{"Stop":")" + hook_local + R"("},"permissions":{"additionalDirectories":["/home/u/src"]}})",
                                   4000, "ab12", local, kRun, "corvex-orchestrator");
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(*doc, "{\n  \"hooks\": {\n    \"Stop\": \"" + hook_remote +
                        "\"\n  },\n  \"permissions\": {\n    \"additionalDirectories\": [\n      \"/home/u/src\",\n"
                        "      \"/home/u/corvex-orchestrator\"\n    ]\n  }\n}");
    // A second pass over its own result changes nothing, so settings can be converted again
    // without growing the list.
    EXPECT_EQ(settings_for_remote(*doc, 4000, "ab12", local, kRun, "corvex-orchestrator"), *doc);
    // Permissions that are no object are left as they are; the text is only laid out anew.
    EXPECT_EQ(settings_for_remote(R"({"permissions":"x"})", 4000, "ab12", local, kRun, "o"),
              "{\n  \"permissions\": \"x\"\n}");
    // With no permissions at all, both folders are created, the second one from the name in the
    // last argument.
    EXPECT_EQ(settings_for_remote("{}", 4000, "ab12", local, kRun, "cloud-orchestrator"),
              "{\n  \"permissions\": {\n    \"additionalDirectories\": [\n      \"/home/u/src\",\n"
              "      \"/home/u/cloud-orchestrator\"\n    ]\n  }\n}");
}

TEST(RemoteSettings, PluginsOffAndMcpServersBridged) {
    Json s = Json::object();
    // Even with no plugin to switch off, the enabledPlugins object is made.
    lsp_off_remote(s, {});
    EXPECT_EQ(s.dump(), R"({"enabledPlugins":{}})");
    s = Json::parse(R"({"enabledPlugins":{"a@m":true,"b@m":true}})");
    // b@m is turned off, c@m is added as off although it was not listed, and a@m keeps its value.
    lsp_off_remote(s, {"b@m", "c@m"});
    EXPECT_EQ(s.dump(), R"({"enabledPlugins":{"a@m":true,"b@m":false,"c@m":false}})");
    Json text = "x";
    // A value that is no object stays untouched.
    lsp_off_remote(text, {"a"});
    EXPECT_EQ(text, "x");

    // Two servers at the app's own port, one with a session header and one with a token in its
    // path, and one elsewhere.
    const std::string cfg = R"({"mcpServers":{
        "own":{"type":"http","url":"http://127.0.0.1:4000/agent","headers":{"X-WS-Session":"s-1"}},
        "gw":{"type":"http","url":"http://127.0.0.1:4000/mcp/tok"},
        "far":{"type":"http","url":"https://example.net/mcp"}}})";
    auto out = mcp_for_remote(cfg, 4000, "/r");
    ASSERT_TRUE(out) << out.error();
    const Json doc = Json::parse(*out);
    // The address becomes a local command: the first part of its path is the bridge's argument,
    // and the session header's value moves into the environment.
    EXPECT_EQ(doc["mcpServers"]["own"].dump(),
              R"({"type":"stdio","command":"python3","args":["-I","/r/bridge.py","agent"],"env":{"CORVEX_CLOUD_SESSION":"s-1"}})");
    // From "/mcp/tok" only "mcp" is passed on; the token does not reach the arguments.
    EXPECT_EQ(doc["mcpServers"]["gw"]["args"][2], "mcp");
    // Without a session header the variable is still set, but empty.
    EXPECT_EQ(doc["mcpServers"]["gw"]["env"]["CORVEX_CLOUD_SESSION"], "");
    EXPECT_EQ(doc["mcpServers"]["far"]["url"], "https://example.net/mcp");
    // One endpoint the bridge does not know refuses the whole config, even though server "a" could
    // be converted. The sentence names "/hook" without the token after it.
    EXPECT_EQ(mcp_for_remote(R"({"mcpServers":{"a":{"url":"http://127.0.0.1:4000/agent"},"h":{"url":"http://127.0.0.1:4000/hook/t"}}})", 4000, "/r"),
              std::unexpected(std::string("unknown app endpoint /hook")));
    // Addresses are converted only inside mcpServers; one that stands elsewhere is caught by the
    // final check.
    EXPECT_EQ(mcp_for_remote(R"({"x":"http://127.0.0.1:4000/mcp"})", 4000, "/r"),
              std::unexpected(std::string("the MCP config still names this computer's channel")));
    EXPECT_EQ(mcp_for_remote(R"({"a":1})", 4000, "/r"), "{\n  \"a\": 1\n}");
    EXPECT_FALSE(mcp_for_remote("{", 4000, "/r"));
}

// The run folder's files work: curl reaches the route through the socket
// with the remote token, and the bridge carries MCP messages both ways.
class RunFiles : public test::TempHomeTest {};

TEST_F(RunFiles, CurlFilesAndBridgeReachTheChannel) {
    // The space in the name makes the curl files, the shell command and the bridge prove that they
    // cope with such a path.
    const fs::path run = root() / "run dir";
    fs::create_directories(run);
    for (const auto& [name, content] : run_files(run.string(), "rt-1")) test::write_file(run / name, content);
    // A stand-in for the channel: records each request, answers an MCP
    // request with JSON and a second one as an event stream. "proved": the
    // connection carrying the request is bound to the name the host's check
    // looks for, derived from a proof not seen before and this very body.
    const std::string server = R"PY(import hashlib, http.server, json, socketserver, sys
class H(http.server.BaseHTTPRequestHandler):
    n = 0
    seen = set()
    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        body = raw.decode()
        proof = self.headers.get("X-WS-Proof", "")
        want = "\0cloud-proof-" + hashlib.sha256((proof + hashlib.sha256(raw).hexdigest()).encode()).hexdigest()
        peer = self.connection.getpeername()
        peer = peer.decode() if isinstance(peer, bytes) else peer
        fresh = len(proof) == 64 and proof not in H.seen and all(c in "0123456789abcdef" for c in proof)
        H.seen.add(proof)
        mark = "proved" if fresh and peer == want else "unproved"
        with open(sys.argv[2], "a") as f:
            f.write(self.path + " " + self.headers.get("X-WS-Session", "-") + " " + mark + " " + body + "\n")
        H.n += 1
        msg = json.loads(body) if body.startswith("{") else {}
        if "id" not in msg:
            self.send_response(202); self.send_header("Content-Length", "0"); self.end_headers(); return
        answer = json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": {"n": H.n}})
        if msg["id"] == 1:
            data, kind = answer, "application/json"
        else:
            data, kind = "event: message\ndata: " + answer + "\n\n", "text/event-stream"
        self.send_response(200); self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data))); self.end_headers(); self.wfile.write(data.encode())
    def log_message(self, *a): pass
    def address_string(self): return "-"
class S(socketserver.UnixStreamServer):
    pass
S(sys.argv[1], H).serve_forever()
)PY";
    test::write_file(root() / "server.py", server);
    const fs::path log = root() / "requests";
    // The server takes the socket path first and the log path second, as its sys.argv[1] and
    // sys.argv[2].
    auto srv = process::Child::start(process::Command("python3", {(root() / "server.py").string(), (run / "app.sock").string(), log.string()}));
    ASSERT_TRUE(srv);
    // The socket file appears when the server binds it, so nothing may be sent before that; the
    // wait is at most about 30 s.
    for (int i = 0; i < 1500 && !fs::exists(run / "app.sock"); ++i) std::this_thread::sleep_for(20ms);

    // The address, socket and token come from permit.curl alone; the command line adds only the
    // session header and the body.
    auto curl = off_main::output_within(process::Command("bash", {"-c", "printf '{}' | curl -s -X POST -H 'X-WS-Session: s-9' --data-binary @- -K " +
                                                                        remote::sq((run / "permit.curl").string())}),
                                        10s);
    ASSERT_TRUE(curl);
    // Python's -I ignores PYTHON* variables and the user's own packages, yet the script can still
    // read the session from its environment.
    process::Command bridge("python3", {"-I", (run / "bridge.py").string(), "mcp"});
    bridge.env["CORVEX_CLOUD_SESSION"] = "s-9";
    // One message per line: a request, a notification without an id, and a second request.
    auto b = off_main::output_within(std::move(bridge), 10s,
                                     off_main::Options{.input = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"a\"}\n"
                                                                "{\"jsonrpc\":\"2.0\",\"method\":\"note\"}\n"
                                                                "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"b\"}\n"});
    ASSERT_TRUE(b);
    // The server numbers every POST. Curl's was 1, so the first request gets 2, the notification
    // takes 3 and prints nothing, and the second request gets 4. That last answer came as an event
    // stream, but is printed as a plain line like the first.
    EXPECT_EQ(b->out, "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {\"n\": 2}}\n"
                      "{\"jsonrpc\": \"2.0\", \"id\": 2, \"result\": {\"n\": 4}}\n") << b->err;
    const std::string seen = test::read_file(log);
    // The log keeps the order of arrival and shows the remote token in each path. The three bridge
    // messages must all be "proved", which takes a new proof for each one, the notification
    // included; the curl request is expected as "unproved".
    EXPECT_EQ(seen, "/permit/rt-1 s-9 unproved {}\n"
                    "/mcp/rt-1 s-9 proved {\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"a\"}\n"
                    "/mcp/rt-1 s-9 proved {\"jsonrpc\":\"2.0\",\"method\":\"note\"}\n"
                    "/mcp/rt-1 s-9 proved {\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"b\"}\n");
    // The server loops forever, so it has to be stopped here.
    off_main::stop(*srv);
}

}  // namespace
}  // namespace corvex::session_start
