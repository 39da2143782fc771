/*
 * Turns a tools or call command line into one session with the running app and prints the answer.
 * run settles the command, the tool name and the arguments text first, so a mistake in them ends
 * with code 2 before a Client exists. The client then sends initialize, the initialized note and
 * one request, in that order, through the single connection it holds. The result goes out as
 * indented JSON or as plain text, and both pass through print, which filters them for the
 * terminal. Failures before that point go through fail_line to the error stream.
 */
#include "endpoint/agent_cli.hpp"

#include <csignal>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "endpoint/agent_help.hpp"
#include "base/json_parse.hpp"
#include "base/utf8.hpp"

namespace corvex::agent_cli {

const std::string_view kUsage =
    "usage: <binary> tools [--json]\n"
    "       <binary> call <tool> [<arguments as a JSON object> | -] [--json]\n"
    "  - reads the arguments from stdin (at most 1 MiB).";

namespace {

// 1024 * 1024 bytes. Both tests against it use "greater than", so arguments of exactly this size
// still pass.
constexpr std::size_t kMaxArguments = 1'048'576;

// Accepts 1 to 64 ASCII letters, digits, underscores and hyphens. The ranges are compared by hand,
// so the locale plays no part and a byte of a non-ASCII character fails.
bool valid_tool_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string trim_end(std::string_view text) {
    // Trailing Unicode white space only; the start stays as it is.
    std::size_t pos = 0;
    std::size_t end = 0;
    // Decodes forward, since UTF-8 characters vary in length, and keeps in end the offset just
    // behind the last character that is no white space. "a b" followed by two spaces leaves end at
    // 3. The loop needs next to move pos on each turn, also when it yields no character.
    while (pos < text.size()) {
        auto c = utf8::next(text, pos);
        if (c && !utf8::is_space(*c)) end = pos;
    }
    return std::string(text.substr(0, end));
}

// The replace handler puts U+FFFD where a string holds invalid UTF-8; with the library's default
// handler dump would throw there. An indent of -1 keeps everything on one line.
std::string dump_compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_pretty(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }

// Everything printed may hold the server's text: its control characters are
// dropped so that it cannot drive the terminal.
void print(std::FILE* to, const std::string& text, bool even_empty) {
    // Filtering comes before trimming, so white space that stood in front of a dropped control
    // character at the end is trimmed too.
    std::string t = trim_end(utf8::for_terminal(text));
    if (t.empty() && !even_empty) return;
    t.push_back('\n');
    std::fwrite(t.data(), 1, t.size(), to);
}

// Joins the items of a tool result's content array, one after another with line breaks between
// them. Text items go in as they are, items with a string in data go in with a size note in its
// place, and the rest as compact JSON. A result of another shape gives an empty string.
std::string content_text(const Json& result) {
    if (!result.is_object()) return {};
    auto content = result.find("content");
    if (content == result.end() || !content->is_array()) return {};
    std::string out;
    bool first = true;
    for (const auto& item : *content) {
        // The separator depends on the item's position and not on whether out is empty, so an
        // empty text item keeps its line: "" and "b" give a line break and then "b".
        if (!first) out += "\n";
        first = false;
        if (item.is_object()) {
            auto type = item.find("type");
            auto text = item.find("text");
            if (type != item.end() && type->is_string() && type->get<std::string>() == "text" &&
                text != item.end() && text->is_string()) {
                out += text->get<std::string>();
                continue;
            }
            auto data = item.find("data");
            if (data != item.end() && data->is_string()) {
                // Works on a copy because the result is const. The size is that of the string as
                // it was sent: data of "QUJD" shows as "(4 bytes; --json shows them)".
                Json shown = item;
                shown["data"] = fmt::format("({} bytes; --json shows them)", data->get<std::string>().size());
                out += dump_compact(shown);
                continue;
            }
        }
        out += dump_compact(item);
    }
    return out;
}

// A missing isError, or one that is not a boolean, counts as success.
bool is_error(const Json& result) {
    if (!result.is_object()) return false;
    auto it = result.find("isError");
    return it != result.end() && it->is_boolean() && it->get<bool>();
}

// The arguments object of a call, or the message for standard error.
std::expected<Json, std::string> read_arguments(const std::optional<std::string>& given, std::FILE* in) {
    std::string text;
    if (!given) {
        // Without an argument standard input is left alone, so a call typed at a terminal does not
        // wait for input.
        return Json::object();
    } else if (*given == "-") {
        char buf[65536];
        for (;;) {
            std::size_t n = std::fread(buf, 1, sizeof buf, in);
            text.append(buf, n);
            // Tested after each block, so endless input stops early: text grows to at most
            // 1,048,576 + 65,536 = 1,114,112 bytes.
            if (text.size() > kMaxArguments) return std::unexpected("the arguments are larger than 1 MiB");
            // fread gives fewer bytes than asked for only at the end of the input or on an error,
            // and ferror tells the two apart.
            if (n < sizeof buf) {
                if (std::ferror(in)) {
                    return std::unexpected("could not read the arguments: " + os_error_text(errno));
                }
                break;
            }
        }
        if (!utf8::valid(text)) return std::unexpected("the arguments are not UTF-8 text");
    } else {
        if (given->size() > kMaxArguments) return std::unexpected("the arguments are larger than 1 MiB");
        text = *given;
    }
    // trimmed is a view into text, so text has to stay unchanged until the parsing is done. Blank
    // input counts as an empty object, the same as no argument.
    std::string_view trimmed = utf8::trim(text);
    if (trimmed.empty()) return Json::object();
    auto parsed = parse_json(trimmed);
    if (!parsed) return std::unexpected("the arguments are no JSON: " + parsed.error().message);
    if (!parsed->is_object()) return std::unexpected("the arguments must be a JSON object");
    return std::move(*parsed);
}

}  // namespace

// Escapes line breaks and other control characters, so a rejected name stays on one line of the
// error message and shows what it holds.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    std::size_t pos = 0;
    while (auto c = utf8::next(text, pos)) {
        switch (*c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (utf8::is_control(*c)) {
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*c));
            } else {
                utf8::append(out, *c);
            }
        }
    }
    out += "\"";
    return out;
}

void fail_line(std::FILE* err, std::string_view message) {
    // Errors may quote the server (its status word, its error message).
    const std::string shown = utf8::for_terminal(message);
    std::fwrite(shown.data(), 1, shown.size(), err);
    std::fputc('\n', err);
    std::fflush(err);
}

Result<std::string> Client::send(const Json& message) {
    auto body = agent::Conn::exchange(m_conn, m_endpoint.port, m_endpoint.path, m_endpoint.headers,
                                      dump_compact(message));
    // The connection's error is recognised by its exact text. If that wording changes in
    // agent::Conn, this comparison has to change with it.
    if (!body && body.error().message == "not running") return fail(std::string(agent::kNotRunningSentence));
    return body;
}

Result<Json> Client::rpc(std::string_view method, Json params) {
    Json request = Json::object();
    request["jsonrpc"] = "2.0";
    // Only requests use up an id: in run, initialize gets 0 and the tool request 1, while the note
    // between them goes straight through send and has none.
    request["id"] = m_next_id++;
    request["method"] = method;
    request["params"] = std::move(params);
    TRY(std::string body, send(request));
    auto parsed = parse_json(body);
    if (!parsed) return fail(fmt::format("the app gave no answer to {}", method));
    Json answer = std::move(*parsed);
    if (answer.is_object()) {
        // Looked at before result, so an answer that holds both counts as failed.
        if (auto err = answer.find("error"); err != answer.end()) {
            if (err->is_object()) {
                auto msg = err->find("message");
                if (msg != err->end() && msg->is_string()) return fail(msg->get<std::string>());
            }
            return fail("the app refused it");
        }
        if (auto res = answer.find("result"); res != answer.end()) return std::move(*res);
    }
    // JSON with neither member is no failure. run then prints "null" with --json and nothing
    // without it, and returns 0.
    return Json(nullptr);
}

int run(const std::vector<std::string>& all_args, Streams io) {
    std::vector<std::string> args = all_args;
    bool json_out = false;
    // The flag counts only as the last argument and is taken off before the counting below, so
    // "call x --json" is a call without arguments. Anywhere else it is an ordinary argument.
    if (!args.empty() && args.back() == "--json") {
        json_out = true;
        args.pop_back();
    }
    Cmd cmd;
    if (args.size() == 1 && args[0] == "tools") {
        cmd.kind = Cmd::Kind::Tools;
    } else if ((args.size() == 2 || args.size() == 3) && args[0] == "call") {
        cmd.kind = Cmd::Kind::Call;
        cmd.tool = args[1];
        if (args.size() == 3) cmd.arguments = args[2];
    } else {
        fail_line(io.err, kUsage);
        return 2;
    }
    if (cmd.kind == Cmd::Kind::Call && !valid_tool_name(cmd.tool)) {
        fail_line(io.err, "not a tool name: " + agent_cli::quoted(cmd.tool));
        return 2;
    }

    auto ep = agent::endpoint(std::nullopt);

    Json arguments = Json::object();
    if (cmd.kind == Cmd::Kind::Call) {
        // Read before ep is tested, so invalid arguments end with code 2 even when the app is not
        // running.
        auto read = read_arguments(cmd.arguments, io.in);
        if (!read) {
            fail_line(io.err, read.error());
            return 2;
        }
        arguments = std::move(*read);
    }

    if (!ep) {
        fail_line(io.err, agent::kNotRunningSentence);
        return 1;
    }
    Client client(std::move(*ep));

    Json init = Json::object();
    init["protocolVersion"] = "2025-06-18";
    init["capabilities"] = Json::object();
    init["clientInfo"] = Json::object();
    init["clientInfo"]["name"] = "corvex-cli";
    init["clientInfo"]["version"] = CORVEX_VERSION;
    if (auto r = client.rpc("initialize", std::move(init)); !r) {
        fail_line(io.err, r.error().message);
        return 1;
    }
    // A JSON-RPC notification carries no id and gets no result, so it goes through send, and only
    // a failure to deliver it matters here.
    Json note = Json::object();
    note["jsonrpc"] = "2.0";
    note["method"] = "notifications/initialized";
    if (auto r = client.send(note); !r) {
        fail_line(io.err, r.error().message);
        return 1;
    }

    // The lambda runs on the spot and gives both branches the type Result<Json>. It moves
    // arguments away, so they must not be used after this.
    Result<Json> result = cmd.kind == Cmd::Kind::Tools
                              ? client.rpc("tools/list", Json::object())
                              : [&] {
                                    Json params = Json::object();
                                    params["name"] = cmd.tool;
                                    params["arguments"] = std::move(arguments);
                                    return client.rpc("tools/call", std::move(params));
                                }();
    if (!result) {
        fail_line(io.err, result.error().message);
        return 1;
    }

    int code = 0;
    if (json_out) {
        // With --json a failed tool's result also goes to standard output, whole; only the exit
        // code marks the failure.
        print(io.out, dump_pretty(*result), false);
        if (cmd.kind == Cmd::Kind::Call && is_error(*result)) code = 1;
    } else if (cmd.kind == Cmd::Kind::Tools) {
        std::string text;
        if (result->is_object()) {
            auto tools = result->find("tools");
            if (tools != result->end() && tools->is_array()) {
                bool first = true;
                for (const auto& entry : *tools) {
                    // Entries that are no object or have no string name are skipped without
                    // leaving an empty line, because first changes only once a name is written.
                    if (!entry.is_object()) continue;
                    auto name = entry.find("name");
                    if (name == entry.end() || !name->is_string()) continue;
                    if (!first) text += "\n";
                    first = false;
                    // The second column is worked out in this process from the caller rights; the
                    // app's answer supplies only the name.
                    text += name->get<std::string>() + "\t" + agent_help::access(name->get<std::string>(), io.authorize);
                }
            }
        }
        print(io.out, text, false);
    } else if (is_error(*result)) {
        // An error without any text still prints an empty line here, whereas an empty success
        // prints nothing.
        print(io.err, content_text(*result), true);
        code = 1;
    } else {
        print(io.out, content_text(*result), false);
    }
    std::fflush(io.out);
    std::fflush(io.err);
    return code;
}

int main(const std::vector<std::string>& args) {
    // Set before anything is written: a reader that goes away, as in a pipe to head, would
    // otherwise end the process by signal. With it ignored, the write fails with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    return run(args, Streams{});
}

}  // namespace corvex::agent_cli
