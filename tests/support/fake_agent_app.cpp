/*
 * Answers JSON-RPC posts the way an MCP server does, from a handler that ScriptServer calls for
 * each request. A client must send "initialize" first and then repeat the session id it was given;
 * without a known id it gets a 404. The set of live sessions is shared between the handler and
 * restart(), and m_mutex guards it.
 */
#include "support/fake_agent_app.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fixtures.hpp"

namespace corvex::test {

namespace {

using nlohmann::ordered_json;

std::string rpc_error(const ordered_json& id, int code, const std::string& message) {
    ordered_json e = {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
    return e.dump();
}

std::string rpc_result(const ordered_json& id, const ordered_json& result) {
    ordered_json r = {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
    return r.dump();
}

}  // namespace

FakeAgentApp::FakeAgentApp(std::string token) : m_token(std::move(token)) {
    // Created last because the handler captures `this` and reads the other members. m_server is
    // also declared last, so it is destroyed before the state its handler uses.
    m_server = std::make_unique<ScriptServer>([this](const HttpRequest& r) { return answer(r); });
}

void FakeAgentApp::write_endpoint(const std::filesystem::path& folder) const {
    // The pid is the test program's own, so it names a live process for as long as the test runs.
    ordered_json doc = {{"port", port()}, {"path", path()}, {"pid", ::getpid()}};
    write_file(folder / "agent-endpoint.json", doc.dump());
}

void FakeAgentApp::restart() {
    std::lock_guard lock(m_mutex);
    // m_next_session keeps counting, so an id from before the restart is not handed out again and
    // its holder is refused until it initializes anew.
    m_sessions.clear();
}

std::string FakeAgentApp::answer(const HttpRequest& req) {
    const std::string refused =
        "This connection's token is not one the app gave out, or its session has ended. Start the connection again.";
    // A wrong token changes the path, so it is refused here with the same text as an ended
    // session. The body is not parsed yet, hence the null id.
    if (req.method != "POST" || req.target != path()) return ScriptServer::response(404, rpc_error(nullptr, -32001, refused));
    // With exceptions turned off, malformed JSON comes back as a discarded value and is answered
    // with a parse error.
    ordered_json msg = ordered_json::parse(req.body, nullptr, false);
    if (msg.is_discarded()) return ScriptServer::response(200, rpc_error(nullptr, -32700, "Parse error"));
    const ordered_json id = msg.contains("id") ? msg["id"] : ordered_json(nullptr);
    const std::string method = msg.value("method", "");

    std::lock_guard lock(m_mutex);
    if (method == "initialize") {
        // The counter is raised first and padded to four hex digits, so the first session is
        // "5e550001".
        std::string session = fmt::format("5e55{:04x}", ++m_next_session);
        m_sessions.insert(session);
        ordered_json result = {{"protocolVersion", "2025-06-18"},
                               {"capabilities", {{"tools", ordered_json::object()}}},
                               {"serverInfo", {{"name", "cloud"}, {"version", "test"}}}};
        return ScriptServer::response(200, rpc_result(id, result), {{"Mcp-Session-Id", session}});
    }
    auto session = req.header("Mcp-Session-Id");
    if (!session || !m_sessions.count(*session)) return ScriptServer::response(404, rpc_error(id, -32001, refused));
    // A message without an id is a notification, which gets no JSON-RPC reply. The session check
    // comes first, so a notification for an ended session still gets the 404.
    if (!msg.contains("id")) return "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

    if (method == "tools/list") {
        ordered_json tools = ordered_json::array();
        tools.push_back({{"name", "echo"}, {"description", "Echoes."}, {"inputSchema", {{"type", "object"}}}});
        tools.push_back({{"name", "boom"}, {"description", "Fails."}, {"inputSchema", {{"type", "object"}}}});
        tools.push_back({{"description", "no name"}});
        tools.push_back({{"name", "picture"}, {"description", "Draws."}, {"inputSchema", {{"type", "object"}}}});
        return ScriptServer::response(200, rpc_result(id, {{"tools", tools}}));
    }
    if (method == "tools/call") {
        const std::string name = msg["params"].value("name", "");
        const ordered_json args = msg["params"].value("arguments", ordered_json::object());
        if (name == "echo") {
            // array() is spelled out because a bare brace list of string-keyed pairs would become
            // an object. Arguments {"a":1} come back as a string holding that JSON, not as a
            // nested object.
            ordered_json content = ordered_json::array({{{"type", "text"}, {"text", args.dump()}}});
            return ScriptServer::response(200, rpc_result(id, {{"content", content}}));
        }
        if (name == "boom") {
            ordered_json result = {{"isError", true}};
            // The mere presence of "silent" counts, even with the value false: the result then has
            // no "content" at all.
            if (!args.contains("silent")) {
                result["content"] = ordered_json::array({{{"type", "text"}, {"text", "it broke"}}});
            }
            return ScriptServer::response(200, rpc_result(id, result));
        }
        if (name == "picture") {
            ordered_json content = ordered_json::array(
                {{{"type", "text"}, {"text", "here it is"}},
                 {{"type", "image"}, {"data", "iVBORw0KGgo="}, {"mimeType", "image/png"}}});
            return ScriptServer::response(200, rpc_result(id, {{"content", content}}));
        }
        // Reached by every name not handled above. Unlike "boom", whose failure sits inside a
        // result, this is a JSON-RPC error, still under HTTP status 200.
        return ScriptServer::response(200, rpc_error(id, -32000, "Outside agents may not call " + name + "."));
    }
    return ScriptServer::response(200, rpc_error(id, -32601, "Method not found"));
}

}  // namespace corvex::test
