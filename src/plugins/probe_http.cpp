#include "plugins/probe_http.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "companion/acp.hpp"
#include "plugins/mask.hpp"

namespace corvex::plugins {
namespace {

std::string http_trim_cr(std::string line) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

Pairs http_ask_headers(const Pairs& own, const std::optional<std::string>& session) {
    Pairs h = {{"Content-Type", "application/json"},
               {"Accept", "application/json, text/event-stream"},
               {"MCP-Protocol-Version", "2025-06-18"}};
    h.insert(h.end(), own.begin(), own.end());
    if (session) h.emplace_back("Mcp-Session-Id", *session);
    return h;
}

std::int64_t http_seconds_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count();
    return std::max<std::int64_t>(1, left);
}

std::optional<Json> http_info_of(const Json& answer) {
    Json info;
    if (auto res = answer.find("result"); res != answer.end() && res->is_object()) {
        if (auto si = res->find("serverInfo"); si != res->end()) info = *si;
    }
    return info;
}

std::string http_authority_end(std::string_view url, std::size_t& after_scheme) {
    after_scheme = url.find("://");
    after_scheme = after_scheme == std::string_view::npos ? 0 : after_scheme + 3;
    std::size_t end = url.find_first_of("/?#", after_scheme);
    return std::string(url.substr(0, end == std::string_view::npos ? url.size() : end));
}

}  // namespace

Result<Http> http_start(const std::string& url, std::string_view method, const Pairs& headers,
                        const std::optional<std::string>& body, std::int64_t seconds) {
    if (!url_ok(url)) return fail("The address is not an http:// or https:// address.");
    auto curl = acp::which("curl");
    if (!curl) return fail("curl was not found on the login PATH.");
    std::string config = "url = " + curl_q(url) + "\n";
    config += "request = " + std::string(method) + "\n";
    config += "proto = \"=http,https\"\nproto-redir = \"=http,https\"\nsilent\nshow-error\nno-buffer\ninclude\n";
    config += "max-time = " + std::to_string(std::max<std::int64_t>(1, seconds)) + "\n";
    for (const auto& [name, value] : headers) config += "header = " + curl_q(name + ": " + value) + "\n";
    if (body) config += "data-raw = " + curl_q(*body) + "\n";
    process::Command cmd(curl->string(), {"-q", "--config", "-"});
    cmd.in = process::Stdio::pipe();
    cmd.out = process::Stdio::pipe();
    cmd.err = process::Stdio::pipe();
    cmd.group = process::Group::NewGroup;
    auto child = process::Child::start(std::move(cmd));
    if (!child) return fail("curl did not start: " + child.error().message);
    Http http{Peer(std::move(*child), Peer::ErrKeep::Head)};
    if (auto w = http.peer.write_all_and_close(config); !w) {
        http.peer.stop_now();
        return std::unexpected(std::move(w).error());
    }
    return http;
}

Result<Head> http_head(Http& http, Clock::time_point deadline) {
    Head head;
    while (true) {
        bool ended = false;
        auto line = http.peer.next_line(deadline, ended);
        if (!line) {
            if (!ended) return fail("The server did not answer in time.");
            // curl's own words (a host that does not resolve, say) once it
            // has ended.
            http.peer.stop_now();
            std::string said(text::trim_ascii(http.peer.errors()));
            while (said.starts_with("curl: ")) said = std::string(text::trim_ascii(said.substr(6)));
            if (said.empty()) return fail("The server did not answer.");
            // curl's own time limit (its error 28) is the server not answering
            // in time, said as the person reads it everywhere else.
            if (said.starts_with("(28)")) return fail("The server did not answer in time.");
            return fail(said);
        }
        std::string l = http_trim_cr(std::move(*line));
        if (l.starts_with("HTTP/")) {
            head.headers.clear();
            head.status = 0;
            std::size_t sp = l.find_first_of(" \t");
            if (sp != std::string::npos) {
                std::size_t start = l.find_first_not_of(" \t", sp);
                std::size_t end = start == std::string::npos ? std::string::npos : l.find_first_of(" \t", start);
                std::string num = start == std::string::npos ? "" : l.substr(start, end - start);
                if (!num.empty() && num.size() <= 5 && std::all_of(num.begin(), num.end(), text::is_ascii_digit)) {
                    unsigned long v = std::stoul(num);
                    if (v <= 65535) head.status = static_cast<std::uint16_t>(v);
                }
            }
            continue;
        }
        if (l.empty()) {
            if (head.status < 200) {
                head.headers.clear();
                continue;
            }
            return head;
        }
        std::size_t colon = l.find(':');
        if (colon == std::string::npos) continue;
        std::string name = text::lower_ascii(text::trim_ascii(std::string_view(l).substr(0, colon)));
        if (!head.headers.contains(name) && head.headers.size() >= kHttpHeaderNames)
            return fail("The server sent too many headers.");
        head.headers[name] = std::string(text::trim_ascii(std::string_view(l).substr(colon + 1)));
    }
}

std::optional<Event> next_event(Http& http, Clock::time_point deadline) {
    std::string name;
    std::vector<std::string> data;
    std::size_t size = 0;
    while (true) {
        bool ended = false;
        auto line = http.peer.next_line(deadline, ended);
        if (!line) return std::nullopt;
        std::string l = http_trim_cr(std::move(*line));
        if (l.starts_with("event:")) {
            name = std::string(text::trim_ascii(std::string_view(l).substr(6)));
        } else if (l.starts_with("data:")) {
            std::string_view rest = std::string_view(l).substr(5);
            if (rest.starts_with(" ")) rest.remove_prefix(1);
            size += rest.size() + 1;
            if (size > kHttpBodyMax) return std::nullopt;
            data.emplace_back(rest);
        } else if (l.empty()) {
            if (data.empty()) {
                name.clear();
                continue;
            }
            Event e{name.empty() ? std::string("message") : name, {}};
            for (std::size_t i = 0; i < data.size(); ++i) {
                if (i) e.data += '\n';
                e.data += data[i];
            }
            return e;
        }
    }
}

std::string status_text(std::uint16_t status) {
    const std::string s = std::to_string(status);
    if (status == 401 || status == 403) return "The server refused the sign-in (HTTP " + s + ").";
    if (status == 404) return "Nothing answers at this address (HTTP 404).";
    if (status == 405) return "The address does not take MCP requests (HTTP 405).";
    return "The server answered HTTP " + s + ".";
}

Result<Asked> http_ask(const std::string& url, const Pairs& headers, const std::optional<std::string>& session,
                       const Json& request, bool want_answer, std::uint64_t id, Clock::time_point deadline) {
    TRY(Http http, http_start(url, "POST", http_ask_headers(headers, session),
                              request.dump(-1, ' ', false, Json::error_handler_t::replace), http_seconds_left(deadline)));
    auto done = [&](Result<Asked> r) {
        http.peer.stop_now();
        return r;
    };
    auto head = http_head(http, deadline);
    if (!head) return done(std::unexpected(std::move(head).error()));
    Asked asked;
    if (auto s = head->headers.find("mcp-session-id"); s != head->headers.end()) asked.session = s->second;
    if (head->status < 200 || head->status > 299) return done(fail(status_text(head->status)));
    if (!want_answer) return done(asked);
    auto ct = head->headers.find("content-type");
    if (ct != head->headers.end() && ct->second.starts_with("text/event-stream")) {
        while (auto e = next_event(http, deadline)) {
            if (auto answer = answer_to(e->data, id)) {
                asked.answer = std::move(*answer);
                return done(asked);
            }
        }
        return done(fail("The server's event stream ended without an answer."));
    }
    std::string body;
    while (true) {
        bool ended = false;
        auto line = http.peer.next_line(deadline, ended);
        if (!line) break;
        if (body.size() + line->size() + 1 > kHttpBodyMax) return done(fail("The server's answer is larger than 4 MB."));
        body += *line;
        body += '\n';
    }
    auto parsed = corvex::parse_json(utf8::trim(body));
    if (!parsed) return done(fail("The server did not answer in JSON."));
    asked.answer = std::move(*parsed);
    return done(asked);
}

std::optional<Origin> origin(std::string_view url) {
    const std::size_t sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    Origin o;
    o.scheme = text::lower_ascii(url.substr(0, sep));
    if (o.scheme == "http") o.port = 80;
    else if (o.scheme == "https") o.port = 443;
    else return std::nullopt;
    std::string_view rest = url.substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('\\') != std::string_view::npos) return std::nullopt;
    if (std::count(authority.begin(), authority.end(), '@') > 1) return std::nullopt;
    std::string_view host = authority.substr(authority.find('@') == std::string_view::npos ? 0 : authority.find('@') + 1);
    std::optional<std::string_view> port;
    if (host.starts_with("[")) {
        std::size_t close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        o.host = "[" + text::lower_ascii(host.substr(1, close - 1)) + "]";
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') return std::nullopt;
            port = host.substr(close + 2);
        }
    } else {
        std::size_t colon = host.rfind(':');
        if (colon != std::string_view::npos) {
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
        }
        o.host = text::lower_ascii(host);
        while (!o.host.empty() && o.host.back() == '.') o.host.pop_back();
    }
    if (port && !port->empty()) {
        if (port->size() > 5 || !std::all_of(port->begin(), port->end(), text::is_ascii_digit)) return std::nullopt;
        unsigned long p = std::stoul(std::string(*port));
        if (p > 65535) return std::nullopt;
        o.port = static_cast<std::uint16_t>(p);
    }
    if (o.host.empty()) return std::nullopt;
    return o;
}

std::string resolve_endpoint(std::string_view stream_url, std::string_view endpoint_in) {
    const std::string endpoint(utf8::trim(endpoint_in));
    if (std::size_t sep = endpoint.find("://"); sep != std::string::npos && sep > 0) {
        const std::string_view scheme = std::string_view(endpoint).substr(0, sep);
        if (std::all_of(scheme.begin(), scheme.end(),
                        [](char c) { return text::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.'; }))
            return endpoint;
    }
    if (endpoint.starts_with("//")) return std::string(stream_url.substr(0, stream_url.find(':') + 1)) + endpoint;
    std::size_t after_scheme = 0;
    const std::string base = http_authority_end(stream_url, after_scheme);
    if (endpoint.starts_with("/")) return base + endpoint;
    std::string_view kept = stream_url.substr(0, stream_url.find_first_of("?#"));
    std::size_t slash = kept.rfind('/');
    if (slash != std::string_view::npos && slash >= base.size()) kept = kept.substr(0, slash + 1);
    std::string out(kept);
    if (out.empty() || out.back() != '/') out += '/';
    return out + endpoint;
}

namespace {

void http_end_session(const std::string& url, const Pairs& headers, const std::string& session) {
    // The transport's rule: a client done with a session ends it, so a
    // server does not keep every test's session. Its own short bound; a
    // server that does not end sessions (405) or does not answer is left.
    constexpr std::int64_t kEndSeconds = 5;
    Pairs h = {{"MCP-Protocol-Version", "2025-06-18"}};
    h.insert(h.end(), headers.begin(), headers.end());
    h.emplace_back("Mcp-Session-Id", session);
    auto http = http_start(url, "DELETE", h, std::nullopt, kEndSeconds);
    if (!http) return;
    (void)http_head(*http, Clock::now() + std::chrono::seconds(kEndSeconds));
    http->peer.stop_now();
}

}  // namespace

Json test_http(const Entry& entry, const EnvMap& map) {
    const auto started = Clock::now();
    const auto deadline = started + kHttpLimit;
    const auto secrets = secrets_of(entry, map);
    auto target = expanded(entry, map);
    if (!target) return outcome(started, std::nullopt, std::unexpected(target.error().message), secrets);
    auto init = http_ask(target->url, target->headers, std::nullopt, init_msg(), true, 1, deadline);
    if (!init) return outcome(started, std::nullopt, std::unexpected(init.error().message), secrets);
    if (!init->answer) return outcome(started, std::nullopt, std::unexpected(std::string("No answer to initialize.")), secrets);
    if (auto err = rpc_error(*init->answer))
        return outcome(started, std::nullopt, std::unexpected("initialize: " + *err), secrets);
    const std::optional<Json> info = http_info_of(*init->answer);
    const std::optional<std::string> session = init->session;
    auto note = http_ask(target->url, target->headers, session, Json::parse(kInitialized), false, 1, deadline);
    if (!note) return outcome(started, info, std::unexpected(note.error().message), secrets);
    const Ask ask = [&](const Json& request, std::uint64_t id) -> std::expected<Json, std::string> {
        auto a = http_ask(target->url, target->headers, session, request, true, id, deadline);
        if (!a) return std::unexpected(a.error().message);
        if (!a->answer) return std::unexpected(std::string("No answer to tools/list."));
        return std::move(*a->answer);
    };
    Json out = outcome(started, info, list_tools(ask), secrets);
    if (session) http_end_session(target->url, target->headers, *session);
    return out;
}

Json test_sse(const Entry& entry, const EnvMap& map) {
    const auto started = Clock::now();
    const auto deadline = started + kHttpLimit;
    const auto secrets = secrets_of(entry, map);
    auto failed = [&](std::string sentence, const std::optional<Json>& info = std::nullopt) {
        return outcome(started, info, std::unexpected(std::move(sentence)), secrets);
    };
    auto target = expanded(entry, map);
    if (!target) return failed(target.error().message);
    Pairs stream_headers = {{"Accept", "text/event-stream"}};
    stream_headers.insert(stream_headers.end(), target->headers.begin(), target->headers.end());
    auto stream = http_start(target->url, "GET", stream_headers, std::nullopt, kHttpLimit.count());
    if (!stream) return failed(stream.error().message);
    // The stream's curl is stopped at the end, whatever happened.
    struct StopStream {
        Http& http;
        ~StopStream() { http.peer.stop_now(); }
    } stopper{*stream};
    auto head = http_head(*stream, deadline);
    if (!head) return failed(head.error().message);
    if (head->status < 200 || head->status > 299) return failed(status_text(head->status));
    std::optional<Event> endpoint;
    while ((endpoint = next_event(*stream, deadline))) {
        if (endpoint->name == "endpoint") break;
    }
    if (!endpoint) return failed("The server sent no endpoint event.");
    const std::string post_to = resolve_endpoint(target->url, endpoint->data);
    const auto a = origin(post_to);
    const auto b = origin(target->url);
    if (!url_ok(post_to) || post_to.find('\\') != std::string::npos || !a || !b || !(*a == *b))
        return failed("The server named another address to post to (" + mask_url(post_to) +
                      "); the test stopped and sent nothing there.");
    const Ask ask = [&](const Json& request, std::uint64_t id) -> std::expected<Json, std::string> {
        auto posted = http_ask(post_to, target->headers, std::nullopt, request, false, id, deadline);
        if (!posted) return std::unexpected(posted.error().message);
        while (auto e = next_event(*stream, deadline)) {
            if (auto answer = answer_to(e->data, id)) return std::move(*answer);
        }
        return std::unexpected("No answer within " + std::to_string(kHttpLimit.count()) + " s.");
    };
    auto init = ask(init_msg(), 1);
    if (!init) return failed(init.error());
    if (auto err = rpc_error(*init)) return failed("initialize: " + *err);
    const std::optional<Json> info = http_info_of(*init);
    auto note = http_ask(post_to, target->headers, std::nullopt, Json::parse(kInitialized), false, 1, deadline);
    if (!note) return failed(note.error().message, info);
    return outcome(started, info, list_tools(ask), secrets);
}

}  // namespace corvex::plugins
