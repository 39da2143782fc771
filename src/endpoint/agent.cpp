/*
 * Carries JSON-RPC messages between a client on standard input and output and an app that answers
 * HTTP on the loopback address. `token` and `write_endpoint` store where the app can be reached,
 * and `endpoint` reads it back. `bridge` takes one line at a time, looks the endpoint up anew,
 * sends the line through `Conn::exchange_reply` and writes at most one line back before it reads
 * the next. `Conn` holds the session and the client's last initialize message between lines, so a
 * lost session can be reopened once initialize has passed through it.
 */
#include "endpoint/agent.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fd_io.hpp"
#include "base/json_parse.hpp"
#include "base/json_raw.hpp"
#include "base/random_token.hpp"
#include "base/state_file.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "platform/nofollow.hpp"
#include "platform/platform.hpp"

namespace corvex::agent {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTokenFile = "agent-token";
constexpr std::string_view kEndpointFile = "agent-endpoint.json";

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True for empty text too, so callers test the length themselves: `token` wants 32 digits,
// `parse_reply` at least one.
bool all_hex(std::string_view s) {
    for (char c : s) {
        if (!is_hex(c)) return false;
    }
    return true;
}

// Header values are tested with this, because a line break inside a value would start another
// header line in the request `send` builds.
bool has_control(std::string_view text) {
    std::size_t pos = 0;
    while (auto c = utf8::next(text, pos)) {
        if (utf8::is_control(*c)) return true;
    }
    return false;
}

using text::lower_ascii;

// A decimal u16 with an optional leading "+"; none for empty, sign-only,
// non-digit or out-of-range text.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps `v` at 655359 or less, so the sum cannot overflow however
        // long the text is. "65535" passes, "65536" fails at its last digit, and "+080" gives 80.
        if (v > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

// A hexadecimal u64 with an optional leading "+".
std::optional<std::uint64_t> parse_hex_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        // The next shift would push out the top four bits, so they must still be zero. Sixteen "f"
        // digits fit and a seventeenth is refused, while leading zeros cost nothing. "1a" goes
        // from 1 to 16 + 10 = 26.
        if (v > (UINT64_MAX >> 4)) return std::nullopt;
        v = (v << 4) | d;
    }
    return v;
}

// An unset, blank or malformed variable means the header is left out; it does not stop the
// endpoint from being used.
std::optional<std::string> lead_header_value() {
    const char* raw = std::getenv("CORVEX_CLOUD_LEAD");
    if (!raw) return std::nullopt;
    std::string_view v = utf8::trim(raw);
    if (v.empty() || !utf8::valid(v) || has_control(v)) return std::nullopt;
    return std::string(v);
}

// An endpoint or configuration file is a few hundred bytes.
constexpr std::uintmax_t kMaxEndpointFileBytes = 1u << 20;
// A token file is a line of hexadecimal digits; anything longer is not one.
constexpr std::uintmax_t kMaxTokenFileBytes = 4096;

// A failed read, absent content and text that is not JSON all give none, so callers cannot tell
// them apart.
std::optional<Json> read_json_file(const fs::path& path, state_file::Links links) {
    auto bytes = state_file::read_bytes(path, kMaxEndpointFileBytes, links);
    if (!bytes || !*bytes) return std::nullopt;
    auto doc = parse_json(**bytes);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

Status write_all(int fd, std::string_view bytes) {
    if (auto w = fd_io::write_all(fd, bytes, fd_io::Sink::Socket); !w) return fail(Error::from_errno(w.error()));
    return {};
}

// Looks at a single object only, so a batch array that contains an initialize does not count as
// one.
bool is_initialize(std::string_view message) {
    auto doc = parse_json(message);
    if (!doc || !doc->is_object()) return false;
    auto it = doc->find("method");
    return it != doc->end() && it->is_string() && it->get<std::string>() == "initialize";
}

bool write_line(std::FILE* out, std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) return false;
    if (std::fputc('\n', out) == EOF) return false;
    // Standard output to a pipe is normally buffered in full, so without this flush the client
    // could wait for an answer that is still held here.
    return std::fflush(out) == 0;
}

}  // namespace

// Returns the stored token when it is usable, so the app's path stays the same from one start to
// the next. A file that is absent, unreadable, not UTF-8, shorter than 32 digits or not
// hexadecimal is replaced by a new token. If the new one cannot be saved, the error is returned
// and not the token, since a later call would not find it.
Result<std::string> token(const fs::path& folder) {
    if (auto made = nofollow::make_folders(folder); !made) {
        return fail(Error("The app's data folder could not be created.", made.error().message));
    }
    const fs::path file = folder / kTokenFile;
    if (auto read = state_file::read_bytes(file, kMaxTokenFileBytes); read && *read) {
        std::string_view text = **read;
        if (utf8::valid(text)) {
            std::string_view trimmed = utf8::trim(text);
            if (trimmed.size() >= 32 && all_hex(trimmed)) return std::string(trimmed);
        }
    }
    const std::string fresh = random_token();
    TRY_VOID(state_file::write_atomic(file, fresh, {.mode = 0600}));
    return fresh;
}

Status write_endpoint(const fs::path& folder, std::uint16_t port, std::string_view token_text) {
    Json doc = Json::object();
    doc["port"] = port;
    // The path carries the token, which is why the file gets mode 0600, readable by its owner
    // alone.
    doc["path"] = "/agent/" + std::string(token_text);
    doc["pid"] = static_cast<std::int64_t>(::getpid());
    return state_file::write_atomic(folder / kEndpointFile, doc.dump(), {.mode = 0600});
}

// None means that the file could not be read as JSON. A document without a usable port or path
// still gives an endpoint, with those fields left at their starting values.
std::optional<Endpoint> endpoint_in(const fs::path& data_folder) {
    auto doc = read_json_file(data_folder / kEndpointFile, state_file::Links::Refuse);
    if (!doc) return std::nullopt;
    Endpoint ep;
    if (doc->is_object()) {
        auto port = doc->find("port");
        if (port != doc->end() && port->is_number_integer() && !port->is_number_float()) {
            // A port that no socket can have is unreachable, like 0.
            if (port->is_number_unsigned() && port->get<std::uint64_t>() <= 65535) {
                ep.port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
            }
        }
        auto path = doc->find("path");
        if (path != doc->end() && path->is_string()) ep.path = path->get<std::string>();
    }
    if (auto lead = lead_header_value()) ep.headers.emplace_back("X-Cloud-Lead", *lead);
    return ep;
}

std::optional<Endpoint> endpoint_from_config(const fs::path& config) {
    // The person names this file, and may keep it behind a link.
    auto doc = read_json_file(config, state_file::Links::Follow);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto servers = doc->find("mcpServers");
    if (servers == doc->end() || !servers->is_object()) return std::nullopt;
    auto cloud = servers->find("cloud");
    if (cloud == servers->end() || !cloud->is_object()) return std::nullopt;
    auto url_it = cloud->find("url");
    if (url_it == cloud->end() || !url_it->is_string()) return std::nullopt;
    const std::string url = url_it->get<std::string>();
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (url.size() < prefix.size() || !url.starts_with(prefix)) return std::nullopt;
    std::string_view rest = std::string_view(url).substr(prefix.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto port = parse_port(rest.substr(0, slash));
    if (!port) return std::nullopt;
    Endpoint ep;
    ep.port = *port;
    ep.path = "/" + std::string(rest.substr(slash + 1));
    auto headers = cloud->find("headers");
    if (headers != cloud->end() && headers->is_object()) {
        // A header with a non-string value, an unusual name or a control character is dropped by
        // itself, and the others are kept. Names may hold letters, digits and "-", so one with a
        // space, colon or line break cannot alter the request.
        for (auto it = headers->begin(); it != headers->end(); ++it) {
            if (!it.value().is_string()) continue;
            const std::string& name = it.key();
            const std::string value = it.value().get<std::string>();
            if (name.empty()) continue;
            bool name_ok = true;
            for (char c : name) {
                bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
                if (!ok) name_ok = false;
            }
            if (!name_ok || has_control(value)) continue;
            ep.headers.emplace_back(name, value);
        }
    }
    return ep;
}

std::optional<Endpoint> endpoint(const std::optional<fs::path>& config) {
    // A named configuration is final: when it is unusable the answer is none, not the endpoint
    // from the app's data folder.
    if (config) return endpoint_from_config(*config);
    return endpoint_in(platform::app_data_dir());
}

// Joins the chunks of an HTTP body: size line "5", then "hello", then size line "0" gives "hello".
// Text that ends before the zero-size chunk is an error, so a cut answer is not passed on as a
// whole one.
Result<std::string> dechunk(std::string_view raw) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        auto nl = raw.find("\r\n", pos);
        if (nl == std::string_view::npos) return fail("bad chunk");
        std::string_view size_text = raw.substr(pos, nl - pos);
        if (auto semi = size_text.find(';'); semi != std::string_view::npos) {
            size_text = size_text.substr(0, semi);  // extensions are ignored
        }
        auto size = parse_hex_u64(utf8::trim(size_text));
        if (!size) return fail("bad chunk size");
        pos = nl + 2;
        if (*size == 0) break;  // any trailer is ignored
        // The size is compared with what remains and not added to `pos` first, because a huge size
        // could wrap the sum round and pass.
        if (raw.size() - pos < *size) return fail("short chunk");
        const std::size_t end = pos + static_cast<std::size_t>(*size);
        if (!utf8::is_boundary(raw, end)) return fail("short chunk");
        out.append(raw.substr(pos, end - pos));
        pos = end;
        if (raw.size() - pos < 2 || raw.substr(pos, 2) != "\r\n") return fail("bad chunk end");
        pos += 2;
    }
    return out;
}

// Splits at the first blank line into head and body. "HTTP/1.1 200 OK" gives the status "200",
// kept as text because callers compare it as text. A head with fewer than two words leaves the
// status empty, which callers treat as a failure.
Result<Reply> parse_reply(std::string_view raw) {
    auto split = raw.find("\r\n\r\n");
    if (split == std::string_view::npos) return fail("bad response");
    std::string_view head = raw.substr(0, split);
    std::string_view body = raw.substr(split + 4);
    Reply reply;

    // The status is the second white-space-separated word of the head.
    {
        std::size_t i = 0;
        int word = 0;
        auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
        while (i < head.size()) {
            while (i < head.size() && space(head[i])) ++i;
            std::size_t start = i;
            while (i < head.size() && !space(head[i])) ++i;
            // `word` goes up only when a word was really found, so runs of spaces do not shift the
            // count.
            if (i > start && ++word == 2) {
                reply.status = std::string(head.substr(start, i - start));
                break;
            }
        }
    }

    bool chunked = false;
    bool session_seen = false;
    std::size_t pos = 0;
    while (pos <= head.size()) {
        auto nl = head.find('\n', pos);
        std::string_view line = head.substr(pos, nl == std::string_view::npos ? head.size() - pos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Header names may come in any letter case, so the line is compared in lower case while
        // the original keeps the session value as sent.
        const std::string lower = lower_ascii(line);
        if (lower.starts_with("transfer-encoding:") && lower.find("chunked") != std::string::npos) chunked = true;
        if (!session_seen) {
            if (auto colon = line.find(':'); colon != std::string_view::npos) {
                if (lower_ascii(utf8::trim(line.substr(0, colon))) == "mcp-session-id") {
                    // The first session header decides, even when its value is unusable; later
                    // ones are not looked at. The value must be hexadecimal because `with_token`
                    // puts it into later requests as a header.
                    session_seen = true;
                    std::string_view value = utf8::trim(line.substr(colon + 1));
                    if (!value.empty() && all_hex(value)) reply.session = std::string(value);
                }
            }
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }

    if (chunked) {
        TRY(reply.body, dechunk(body));
    } else {
        reply.body = std::string(body);
    }
    return reply;
}

// Opens a new connection for each message. The request asks the app to close it afterwards, so the
// end of the stream marks the end of the answer and the reply's own length header is not needed.
Result<Reply> send(std::uint16_t port, std::string_view path, const Headers& headers,
                   std::string_view body, SendOptions options) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(Error::from_errno(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    // Port 0 and a failed connect give the same text, "not running". `bridge` compares against
    // exactly these words to choose its sentence, so both places must change together.
    if (rc != 0 || port == 0) return fail("not running");

    std::string request;
    request.reserve(256 + body.size());
    request += fmt::format("POST {} HTTP/1.1\r\n", path);
    request += "Host: 127.0.0.1\r\n";
    request += "Content-Type: application/json\r\n";
    request += "Accept: application/json\r\n";
    for (const auto& [name, value] : headers) request += fmt::format("{}: {}\r\n", name, value);
    request += fmt::format("Content-Length: {}\r\n", body.size());
    request += "Connection: close\r\n\r\n";
    request += body;
    TRY_VOID(write_all(fd.get(), request));

    // Each read waits at most the read limit, and all of them together at
    // most the deadline; the answer is held whole, so its size is capped.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + options.deadline;
    std::string raw;
    char buf[65536];
    for (;;) {
        // Rounded up, so that a last fraction of a millisecond counts as 1 and not as time run
        // out. With a read limit of 30 s and 5 s left, the wait is 5 s.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const auto wait = std::min(options.read_limit, left);
        if (wait.count() <= 0) return fail(std::string(kTooSlowSentence));
        pollfd pfd{fd.get(), POLLIN, 0};
        // `poll` takes an int and reads a negative one as "wait without limit", so the count is
        // capped before the cast.
        int ready = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(wait.count(), INT_MAX)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        if (ready == 0) return fail(std::string(kTooSlowSentence));
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return fail(Error::from_errno(errno));
        }
        if (n == 0) break;
        // Tested before the bytes are added, so `raw` stays within `max_bytes`; the head counts
        // towards it too.
        if (raw.size() + static_cast<std::size_t>(n) > options.max_bytes) return fail(std::string(kTooLargeSentence));
        raw.append(buf, static_cast<std::size_t>(n));
    }
    if (!utf8::valid(raw)) return fail("stream did not contain valid UTF-8");
    return parse_reply(raw);
}

// An initialize goes out without the session header, since its reply is what sets the session.
Headers Conn::with_token(const Headers& headers, const Conn& conn, bool is_init) {
    Headers out = headers;
    if (!is_init && conn.session) out.emplace_back("Mcp-Session-Id", *conn.session);
    return out;
}

Result<Reply> Conn::exchange_reply(Conn& conn, std::uint16_t port, std::string_view path, const Headers& headers,
                                   std::string_view message, SendOptions options) {
    const bool init = is_initialize(message);
    // Stored before sending, so the message is there for a later reopening even if this send
    // fails.
    if (init) conn.init = std::string(message);

    TRY(Reply reply, send(port, path, with_token(headers, conn, init), message, options));
    // Taken over even when the reply has no session, so an old id does not outlive a new
    // initialize.
    if (init) conn.session = reply.session;

    if (reply.status == "404" && !init && conn.init) {
        // The app no longer knows the session (typically it was restarted):
        // open a new one with the stored initialize and repeat the message once.
        TRY(Json again, parse_json(*conn.init));
        // The repeated initialize gets an id of its own, and its reply is used for the session
        // alone. The client gets the answer to its own message, not a second one to its
        // initialize.
        if (again.is_object()) again["id"] = "cloud-reinit";
        TRY(Reply reinit, send(port, path, headers, again.dump(), options));
        conn.session = reinit.session;
        // There is no loop: if the repeated message gets 404 again, that reply goes back to the
        // caller.
        TRY(reply, send(port, path, with_token(headers, conn, false), message, options));
    }
    return reply;
}

Result<std::string> Conn::exchange(Conn& conn, std::uint16_t port, std::string_view path,
                                   const Headers& headers, std::string_view message,
                                   SendOptions options) {
    TRY(Reply reply, exchange_reply(conn, port, path, headers, message, options));
    // A 404 body is handed on like a 200 one, while 202 means the message was accepted and there
    // is nothing to return.
    if (reply.status == "200" || reply.status == "404") return reply.body;
    if (reply.status == "202") return std::string();
    return fail("the app answered HTTP " + utf8::shortened(reply.status));
}

std::optional<fs::path> config_argument(const std::vector<std::string>& args) {
    // Stopping one short of the end means a final "--config" without a value is ignored. The first
    // pair wins.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--config") return fs::path(args[i + 1]);
    }
    return std::nullopt;
}

namespace {

// Finds the top-level "id" of a JSON object read in pieces, for a line too
// long to hold: it follows strings, escapes and nesting, and keeps the
// member's value as written (the last one, as a parser would) when it is
// short enough to give back. It does not check the rest of the grammar: a
// line that holds an id and closes its object counts as a request.
class IdScanner {
public:
    // What has been seen is held in members, so the result is the same wherever the text is cut
    // into pieces.
    void feed(std::string_view bytes) {
        for (char c : bytes) step(c);
    }
    // The id, once the top object has closed.
    std::optional<std::string> id() const { return m_done ? m_id : std::nullopt; }

private:
    static constexpr std::size_t kKeyMax = 16;
    static constexpr std::size_t kValueMax = 1024;

    void step(char c) {
        if (m_done || m_not_object) return;
        if (!m_started) {
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return;
            m_started = true;
            if (c != '{') {
                m_not_object = true;
                return;
            }
            m_depth = 1;
            m_expect_key = true;
            return;
        }
        // Runs before the structure is looked at, so strings, commas and braces inside the value
        // are kept as written. Capturing is switched on further down at the ":", which itself is
        // not recorded; the character that ends the value is recorded, and `end_value` takes it
        // off.
        if (m_capturing) {
            if (m_value.size() < kValueMax) m_value.push_back(c);
            else m_value_over = true;
        }
        if (m_in_string) {
            // An escaped quote must not end the string. The backslash itself goes into `m_key`, so
            // `end_key` can see that the key needs decoding.
            if (m_escaped) {
                m_escaped = false;
            } else if (c == '\\') {
                m_escaped = true;
            } else if (c == '"') {
                m_in_string = false;
                if (m_in_key) end_key();
                return;
            }
            if (m_in_key) {
                if (m_key.size() < kKeyMax) m_key.push_back(c);
                else m_key_over = true;
            }
            return;
        }
        switch (c) {
        case '"':
            m_in_string = true;
            // Depth 1 keeps out an "id" inside "params", and `m_expect_key` keeps out a string
            // value that happens to be "id".
            if (m_depth == 1 && m_expect_key) {
                m_in_key = true;
                m_key.clear();
                m_key_over = false;
            }
            break;
        case '{':
        case '[': ++m_depth; break;
        case '}':
        case ']':
            // At depth 1 the value is closed first and the scan then ends: "}" makes the id
            // available, while "]" means the text was no proper object and gives none. Deeper down
            // both brackets merely lower the depth.
            if (m_depth == 1) {
                end_value();
                m_done = c == '}';
                if (!m_done) m_not_object = true;
            }
            if (m_depth > 0) --m_depth;
            break;
        case ':':
            if (m_depth == 1) {
                m_expect_key = false;
                if (m_key_is_id) {
                    m_capturing = true;
                    m_value.clear();
                    m_value_over = false;
                }
            }
            break;
        case ',':
            if (m_depth == 1) {
                end_value();
                m_expect_key = true;
            }
            break;
        default: break;
        }
    }

    // Most keys need a plain comparison; the parser is called just for a key with a backslash in
    // it.
    void end_key() {
        m_in_key = false;
        m_key_is_id = false;
        if (m_key_over) return;
        if (m_key == "id") {
            m_key_is_id = true;
        } else if (m_key.find('\\') != std::string::npos) {
            auto decoded = parse_json("\"" + m_key + "\"");
            m_key_is_id = decoded && decoded->is_string() && decoded->get<std::string>() == "id";
        }
    }

    // In {"id":7,"method":"x"} the capture holds "7," at the comma, and dropping the last
    // character leaves 7. A later "id" overwrites an earlier one, but a value that is too long or
    // is not JSON leaves the earlier one standing.
    void end_value() {
        if (!m_capturing) return;
        m_capturing = false;
        m_key_is_id = false;
        if (!m_value.empty()) m_value.pop_back();  // the ',' or '}' that ended it
        if (m_value_over) return;  // too long to give back: as if the member were not there
        const std::string_view value = utf8::trim(m_value);
        if (!value.empty() && parse_json(value)) m_id = json_raw::compact(value);
    }

    bool m_started = false;
    bool m_not_object = false;
    bool m_done = false;
    std::size_t m_depth = 0;
    bool m_in_string = false;
    bool m_escaped = false;
    bool m_expect_key = false;
    bool m_in_key = false;
    std::string m_key;
    bool m_key_over = false;
    bool m_key_is_id = false;
    bool m_capturing = false;
    std::string m_value;
    bool m_value_over = false;
    std::optional<std::string> m_id;
};

// Checks UTF-8 over text read in pieces: a character cut by a piece's end is
// checked with the piece after it.
class Utf8Stream {
public:
    // `pending` holds the bytes still to check; what is checked leaves it.
    void check(std::string& pending, bool last) {
        // Unless this is the last piece, the final multi-byte character is held back, complete or
        // not. If the text ends in E2 82, the first two bytes of the three-byte euro sign, `back`
        // is 1, E2 is a lead byte, and both bytes wait for the next piece. At most four bytes stay
        // behind, and text ending in ASCII leaves none.
        std::size_t upto = pending.size();
        if (!last) {
            // Back over a character that may go on in the next piece.
            std::size_t back = 0;
            while (back < 3 && back < upto && (static_cast<unsigned char>(pending[upto - 1 - back]) & 0xC0) == 0x80)
                ++back;
            if (back < upto && static_cast<unsigned char>(pending[upto - 1 - back]) >= 0xC0) upto -= back + 1;
        }
        // One bad stretch settles the result: `m_ok` does not go back to true.
        if (!utf8::valid(std::string_view(pending).substr(0, upto))) m_ok = false;
        pending.erase(0, upto);
    }
    bool ok() const { return m_ok; }

private:
    bool m_ok = true;
};

struct InputLine {
    std::string text;                // the line without its "\n" (kept only when it fits)
    bool too_long = false;           // longer than the bridge forwards; `text` is then empty
    bool utf8 = true;                // the whole line is UTF-8
    std::optional<std::string> id;   // a too-long line's top-level id, as written
};

// Reads one line of at most `max` bytes (a "\r" before its "\n" dropped);
// a longer one is read to its end in pieces and only its id is kept. None at
// the end of the input.
std::optional<InputLine> read_line(std::FILE* in, std::size_t max) {
    InputLine line;
    bool any = false;
    int c = 0;
    ::flockfile(in);
    while ((c = ::getc_unlocked(in)) != EOF) {
        any = true;
        if (c == '\n') break;
        line.text.push_back(static_cast<char>(c));
        // For a `max` of 10, ten bytes and a "\r" make 11 and are still read as a normal line; the
        // twelfth byte shows that the line is too long.
        if (line.text.size() > max + 1) break;  // one more for a "\r" before the "\n"
    }
    if (line.text.size() > max + 1) {
        line.too_long = true;
        IdScanner ids;
        Utf8Stream check;
        std::string piece = std::move(line.text);
        line.text.clear();
        // The scanner must see the piece before `check` does, because checking removes the bytes
        // from it.
        ids.feed(piece);
        check.check(piece, false);
        while ((c = ::getc_unlocked(in)) != EOF && c != '\n') {
            const char ch = static_cast<char>(c);
            ids.feed(std::string_view(&ch, 1));
            piece.push_back(ch);
            // Emptying the piece every 65536 bytes keeps the rest of an endless line from filling
            // memory.
            if (piece.size() >= 65536) check.check(piece, false);
        }
        // Nothing follows now, so a character cut off at the end counts as invalid.
        check.check(piece, true);
        line.utf8 = check.ok();
        line.id = ids.id();
    }
    ::funlockfile(in);
    // None is given when the input ended before a single byte. A blank line is still a line, and
    // so is a last one without its "\n".
    if (!any) return std::nullopt;
    if (!line.too_long) {
        if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
        // Reached with `max` + 1 bytes that did not end in "\r". The line is all in memory, so it
        // is scanned in one go and then reported as too long like the others.
        if (line.text.size() > max) {
            line.too_long = true;
            line.utf8 = utf8::valid(line.text);
            IdScanner ids;
            ids.feed(line.text);
            line.id = ids.id();
            line.text.clear();
        } else {
            line.utf8 = utf8::valid(line.text);
        }
    }
    return line;
}

// `id` is pasted in as JSON text, so a string id must come with its quotes: 7 gives "id":7 and "a"
// gives "id":"a". The message is encoded here, with invalid UTF-8 replaced, since a strict dump
// would throw on it.
std::string error_answer(std::string_view id, std::string_view message) {
    return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"error":{"code":-32000,"message":)" +
           Json(std::string(message)).dump(-1, ' ', false, Json::error_handler_t::replace) + "}}";
}

// A JSON-RPC error answer of the app, which it sends with HTTP 400 for a
// message it cannot read: the client gets it as the app wrote it.
bool is_rpc_error(std::string_view body) {
    auto doc = parse_json(body);
    return doc && doc->is_object() && doc->contains("jsonrpc") && doc->contains("error");
}

}  // namespace

// Returns 0 whichever way it ends: end of input, a line that is not UTF-8, or an output that can
// no longer be written. A message the app could not answer does not end the loop.
int bridge(std::FILE* in, std::FILE* out, const std::optional<fs::path>& config) {
    Conn conn;
    for (;;) {
        auto read = read_line(in, kBridgeLineMax);
        if (!read) break;
        if (!read->utf8) break;
        if (read->too_long) {
            // Not forwarded: the app reads no more of a message than this.
            if (read->id && !write_line(out, error_answer(*read->id, kLineTooLargeSentence))) break;
            continue;
        }
        const std::string_view line = read->text;
        if (utf8::trim(line).empty()) continue;

        // The id as the client wrote it: parsing it would respell a number
        // such as 1e2 or one beyond 64 bits.
        const std::optional<std::string> id = json_raw::member(line, "id");

        // This starting value stands when no endpoint is found, which the client then sees the
        // same way as a refused connection.
        Result<std::string> answer = fail("not running");
        // Looked up for each message, so an app that comes back on another port is found without
        // restarting the bridge.
        if (auto ep = endpoint(config)) {
            auto reply = Conn::exchange_reply(conn, ep->port, ep->path, ep->headers, line);
            if (!reply) answer = std::unexpected(reply.error());
            else if (reply->status == "200" || reply->status == "404") answer = std::move(reply->body);
            else if (reply->status == "202") answer = std::string();
            else if (reply->status == "400" && is_rpc_error(reply->body)) answer = std::move(reply->body);
            else answer = fail("the app answered HTTP " + utf8::shortened(reply->status));
        }
        if (answer) {
            // One message, one line: an answer the app wrote over several
            // lines is written compact.
            std::string_view text = utf8::trim(*answer);
            // An empty answer, as after a 202, writes nothing; a blank line would not be a
            // message.
            if (!text.empty() && !write_line(out, json_raw::compact(text))) break;
            continue;
        }
        if (!id) continue;  // notifications and batches get no answer
        const std::string message =
            answer.error().message == "not running" ? std::string(kNotRunningSentence) : answer.error().message;
        if (!write_line(out, error_answer(*id, message))) break;
    }
    return 0;
}

int stdio_bridge() {
    // A client that closes our output ends the bridge quietly with 0, not by a signal.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args;
    std::string all;
    // The kernel lists the arguments here with a NUL after each one. If the read fails, `args`
    // stays empty and the bridge uses the app's data folder.
    if (auto read = state_file::read_bytes("/proc/self/cmdline"); read && *read) all = std::move(**read);
    std::size_t start = 0;
    // The NUL after the last argument puts `start` at the end of the text, so no extra empty word
    // is added, while an empty argument in the middle is kept.
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    return bridge(stdin, stdout, config_argument(args));
}

}  // namespace corvex::agent
