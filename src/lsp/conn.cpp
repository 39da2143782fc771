/*
 * Carries JSON-RPC messages between the application and a language server, which is either a local
 * child process behind pipes or a server reached through host service calls. Outgoing messages are
 * built by Srv and handed to its Pipe: the local one adds the Content-Length framing, the host one
 * sends the JSON as the body of a call. Incoming messages arrive on a detached reader thread and
 * go to Srv::on_message, which answers the server's own requests, passes diagnostics to the sink,
 * or fills the ReplySlot that a blocked Srv::request waits on. When the stream ends, the reader
 * calls Srv::ended, which releases the waiters before it collects the process.
 */
#include "lsp/conn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/fd_io.hpp"
#include "base/json_parse.hpp"
#include "base/utf8.hpp"
#include "command/call.hpp"
#include "hostfs/link.hpp"

namespace corvex::lsp {

using namespace std::chrono_literals;

namespace {

// Milliseconds a local send may take for its whole message. Atomic, like the pause below, because
// sending and reading threads load it while a setter may store.
std::atomic<std::int64_t> g_write_limit_ms{10'000};
std::atomic<std::int64_t> g_poll_pause_ms{1'000};
std::mutex g_host_call_lock;
testing::HostCall g_host_call;

// One host service call, memoising off.
std::expected<std::pair<Json, std::string>, std::string> host_call(const std::string& alias, const Json& head,
                                                                   std::string_view body) {
    testing::HostCall replaced;
    {
        // The replacement is copied out and called without the lock; otherwise a long poll for one
        // server would hold up sends to all the others.
        std::lock_guard lock(g_host_call_lock);
        replaced = g_host_call;
    }
    if (replaced) return replaced(alias, head, body);
    auto r = hostfs::call(alias, head, body, false);
    if (!r) return std::unexpected(r.error());
    return std::pair<Json, std::string>{std::move(r->head), std::move(r->body)};
}

// A Content-Length value: optional "+", digits only, within 64 bits.
std::optional<std::uint64_t> length_of(std::string_view v) {
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so `n` cannot wrap. With n = 1844674407370955161, a last
        // digit 5 gives exactly UINT64_MAX and passes; for 6 the bound drops to
        // 1844674407370955160 and the value is refused.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view trim_unicode_end(std::string_view s) {
    // The Unicode trim also removes the ASCII blanks the protocol uses.
    const std::string_view t = utf8::trim(s);
    if (t.empty()) return t;
    // The offset of `t` in `s` is the number of leading blank bytes, which stay. For two blanks,
    // "ab" and a line end, it is 2 + 2 = 4 bytes, so just the tail goes.
    return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

// A non-negative integer JSON value that fits 64 bits.
std::optional<std::int64_t> nonneg(const Json* v) {
    if (!v) return std::nullopt;
    // Unsigned comes first because the library counts unsigned values as integers too; read as
    // int64, one above INT64_MAX would turn negative.
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) {
        const auto i = v->get<std::int64_t>();
        if (i < 0) return std::nullopt;
        return i;
    }
    return std::nullopt;
}

// The result points into `doc` and is valid no longer than it. A missing step gives null, and so
// does a library exception, so messages of unexpected shape can be probed without checks by the
// caller.
const Json* at_pointer(const Json& doc, const char* pointer) {
    try {
        const Json::json_pointer p(pointer);
        if (!doc.contains(p)) return nullptr;
        return &doc.at(p);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// The four range numbers are required, and an entry lacking one is dropped. The other members have
// fallbacks: severity 1, an empty message, a null source.
std::optional<Json> diagnostic_entry(const Json& d) {
    if (!d.is_object()) return std::nullopt;
    auto r = d.find("range");
    if (r == d.end()) return std::nullopt;
    auto line = nonneg(at_pointer(*r, "/start/line"));
    auto character = nonneg(at_pointer(*r, "/start/character"));
    auto end_line = nonneg(at_pointer(*r, "/end/line"));
    auto end_character = nonneg(at_pointer(*r, "/end/character"));
    if (!line || !character || !end_line || !end_character) return std::nullopt;
    std::int64_t severity = 1;
    if (auto s = d.find("severity"); s != d.end()) {
        if (auto n = nonneg(&*s)) severity = *n;
    }
    std::string message;
    if (auto m = d.find("message"); m != d.end() && m->is_string()) {
        message = utf8::first_chars(m->get_ref<const std::string&>(), kMessageChars);
    }
    Json source = nullptr;
    if (auto s = d.find("source"); s != d.end() && s->is_string()) source = *s;
    Json e = Json::object();
    e["line"] = *line;
    e["character"] = *character;
    e["end_line"] = *end_line;
    e["end_character"] = *end_character;
    e["severity"] = severity;
    e["message"] = std::move(message);
    e["source"] = std::move(source);
    return e;
}

}  // namespace

namespace testing {
// Takes effect with the next send, as a send under way has already worked out its deadline.
void set_write_limit(std::chrono::milliseconds limit) { g_write_limit_ms = limit.count(); }
void set_poll_pause(std::chrono::milliseconds pause) { g_poll_pause_ms = pause.count(); }
// An empty `call` brings the real host service back, since host_call tests the copy before using
// it.
void set_host_call(HostCall call) {
    std::lock_guard lock(g_host_call_lock);
    g_host_call = std::move(call);
}
}  // namespace testing

std::string_view describe(End end) {
    switch (end) {
        case End::Closed: return "its output closed";
        case End::NotText: return "it wrote a header that is not UTF-8";
        case End::LineTooLong: return "it wrote a header line over 8 KiB";
        case End::BlockTooLong: return "it wrote a header block over 64 KiB";
        case End::TooLarge: return "it announced a frame over 64 MiB";
        case End::Short: return "its output ended inside a frame";
    }
    return "its output ended";
}

// ---------------------------------------------------------------------------
// Framing

FrameReader::FrameReader(Pull pull, std::size_t buffer) : m_pull(std::move(pull)), m_buf(buffer, '\0') {}

// To be called when the buffer is used up (m_pos == m_len), because new bytes overwrite it from
// the start. The end is remembered, so the source is not pulled again after it; the two positions
// then stay equal and the buffer still counts as empty.
bool FrameReader::fill() {
    if (m_eof) return false;
    const long n = m_pull(m_buf.data(), m_buf.size());
    if (n <= 0) {
        // The end of the stream and a read error both end it.
        m_eof = true;
        return false;
    }
    m_pos = 0;
    m_len = static_cast<std::size_t>(n);
    return true;
}

// Returns the line with its line feed. Closed means the stream ended before the first byte of a
// line, Short that it ended within one.
std::expected<std::string, End> FrameReader::line(std::size_t max) {
    std::string out;
    for (;;) {
        if (m_pos == m_len && !fill()) return std::unexpected(out.empty() ? End::Closed : End::Short);
        const char* start = m_buf.data() + m_pos;
        const std::size_t avail = m_len - m_pos;
        const void* nl = std::memchr(start, '\n', avail);
        // For a buffer holding "ab\ncd" the line feed is at 2, so `take` is 3 while the cap counts
        // 2; "cd" stays buffered for the next line or the body.
        const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
        // The cap counts the bytes before the line feed; the check comes
        // before the append, so a line without one never grows past it.
        if (out.size() + take - (nl ? 1 : 0) > max) return std::unexpected(End::LineTooLong);
        out.append(start, take);
        m_pos += take;
        if (nl) return out;
    }
}

std::expected<std::string, End> FrameReader::next() {
    std::optional<std::uint64_t> length;
    std::size_t block = 0;
    for (;;) {
        auto got = line(kHeaderLineMax);
        if (!got) {
            // The stream closing between frames is a plain end.
            if (got.error() == End::Short && block == 0) return std::unexpected(End::Closed);
            // Short therefore stands for a header line cut after earlier lines of the block, or
            // for a cut body; an end right after a complete line comes through as Closed.
            return std::unexpected(got.error());
        }
        // Blank lines and lines without a colon count too, so a stream made of nothing else still
        // ends at the cap.
        block += got->size();
        if (block > kHeaderBlockMax) return std::unexpected(End::BlockTooLong);
        if (!utf8::valid(*got)) return std::unexpected(End::NotText);
        const std::string_view l = trim_unicode_end(*got);
        if (l.empty()) {
            // A blank line closes the block once a length is known; before that it is skipped,
            // which tolerates stray blank lines between frames.
            if (length) break;
            continue;
        }
        const auto colon = l.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = utf8::trim(l.substr(0, colon));
        const std::string_view value = utf8::trim(l.substr(colon + 1));
        // The last Content-Length decides. One that does not parse empties `length` again, so the
        // next blank line does not end the block. Other headers are ignored.
        if (ascii_iequal(name, "content-length")) length = length_of(value);
    }
    // Checked before the resize, so an announced size over the cap allocates nothing. The loop
    // above is left only with `length` set, which makes the dereference valid.
    if (*length > kFrameMax) return std::unexpected(End::TooLarge);
    std::string body;
    body.resize(static_cast<std::size_t>(*length));
    std::size_t have = 0;
    while (have < body.size()) {
        if (m_pos == m_len && !fill()) return std::unexpected(End::Short);
        // With a 10-byte buffer holding 4 bytes and a body of 30, these 4 are copied first and the
        // remaining 26 are pulled directly until fewer than 10 are missing. That rest comes
        // through the buffer, which may pick up the start of the next frame.
        const std::size_t take = std::min(m_len - m_pos, body.size() - have);
        std::memcpy(body.data() + have, m_buf.data() + m_pos, take);
        m_pos += take;
        have += take;
        // Large bodies go straight from the stream into the body.
        while (body.size() - have >= m_buf.size() && !m_eof) {
            // The buffer is empty here: had it held more than was taken, the body would be
            // complete. The pull asks for no more than the body lacks, so bytes of the next frame
            // stay in the stream.
            const long n = m_pull(body.data() + have, body.size() - have);
            if (n <= 0) {
                m_eof = true;
                return std::unexpected(End::Short);
            }
            have += static_cast<std::size_t>(n);
        }
    }
    return body;
}

// The length counts bytes, not characters: a body of one "é" in UTF-8 is announced as 2.
std::string frame(std::string_view body) {
    std::string out = fmt::format("Content-Length: {}\r\n\r\n", body.size());
    out.append(body);
    return out;
}

namespace {

// The escape of each byte JSON does not allow bare, padded to eight bytes
// so that it is written with one store whatever its length.
struct Escape {
    char bytes[8];
    std::uint8_t size;
};

constexpr std::array<Escape, 256> kEscapes = [] {
    constexpr char hex[] = "0123456789abcdef";
    // Bytes that need no escape keep size 0. escape_byte would drop such a byte without a trace,
    // so callers test first.
    std::array<Escape, 256> t{};
    for (std::size_t c = 0; c < 0x20; ++c) t[c] = {{'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]}, 6};
    t['"'] = {{'\\', '"'}, 2};
    t['\\'] = {{'\\', '\\'}, 2};
    t['\n'] = {{'\\', 'n'}, 2};
    t['\r'] = {{'\\', 'r'}, 2};
    t['\t'] = {{'\\', 't'}, 2};
    return t;
}();

// Writes the escape of `c`; up to eight bytes at `p` are written over.
char* escape_byte(char* p, unsigned char c) {
    std::memcpy(p, kEscapes[c].bytes, 8);
    return p + kEscapes[c].size;
}

// Bytes from 0x80 up pass unchanged, which keeps multi-byte characters whole; the text must
// already be UTF-8 for the output to be valid JSON.
bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    // Room for the worst case (every byte six, the quotes, and one 16-byte
    // store past the end) without filling it: pages the escapes never reach
    // are never touched. One pass then copies clean 16-byte blocks whole and
    // stops only at the bytes that need escaping.
    out.resize_and_overwrite(start + text.size() * 6 + 2 + 16, [&](char* base, std::size_t) {
        char* p = base + start;
        *p++ = '"';
        const auto* in = reinterpret_cast<const unsigned char*>(text.data());
        const auto* const end = in + text.size();
#if defined(__SSE2__)
        // The compare is signed, so the top bit is flipped on both sides. 0x1f becomes -97, below
        // the limit of -96, and counts as a control byte; 0xc3 becomes 67 and does not, whereas
        // unflipped it would be -61 and pass for one.
        const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
        const __m128i below_space = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        while (end - in >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
            // Unsigned c < 0x20 as a signed compare of the biased bytes.
            const __m128i ctrl = _mm_cmplt_epi8(_mm_xor_si128(v, bias), below_space);
            const __m128i special = _mm_or_si128(ctrl, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
            // Bit i stands for byte i of the block. With a quote at 2 and a line feed at 9 the
            // mask is 4 + 512 = 516, and the runs copied are 0 to 2, 3 to 9 and 10 to 16.
            const int mask = _mm_movemask_epi8(special);
            if (mask == 0) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
                p += 16;
                in += 16;
                continue;
            }
            // Each clean run of the block, then its escape. A run is copied
            // as 16 bytes (what follows it is written over next) unless that
            // would read past the text.
            auto copy_run = [&](int from, int to) {
                // The test guards the read. A full store may write beyond the run, which the spare
                // room at the end of the output allows, and `p` moves on by the run's length
                // alone.
                if (end - (in + from) >= 16) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + from)));
                } else {
                    std::memcpy(p, in + from, static_cast<std::size_t>(to - from));
                }
                p += to - from;
            };
            int from = 0;
            // `bits & (bits - 1)` clears the lowest set bit, so the special bytes are met in text
            // order.
            for (unsigned bits = static_cast<unsigned>(mask); bits != 0; bits &= bits - 1) {
                const int at = __builtin_ctz(bits);
                copy_run(from, at);
                p = escape_byte(p, in[at]);
                from = at + 1;
            }
            // The run after the last escape. If byte 15 was itself escaped, `from` is 16, the run
            // is empty and `p` stays put.
            copy_run(from, 16);
            in += 16;
        }
#endif
        // Handles the last 15 bytes at most, or the whole text where SSE2 is absent, with the same
        // output.
        for (; in < end; ++in) {
            if (needs_escape(*in)) p = escape_byte(p, *in);
            else *p++ = static_cast<char>(*in);
        }
        *p++ = '"';
        // Counted from `base`, so it includes the `start` bytes that were in `out` before; the
        // unused reserve is cut off.
        return static_cast<std::size_t>(p - base);
    });
}

// ---------------------------------------------------------------------------
// URIs

std::optional<std::string> path_of(std::string_view uri) {
    constexpr std::string_view scheme = "file://";
    if (!uri.starts_with(scheme)) return std::nullopt;
    std::string_view rest = uri.substr(scheme.size());
    if (rest.starts_with("localhost")) rest.remove_prefix(9);
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // A percent sign with fewer than two bytes after it is kept as a plain character, while
        // two bytes that are not hex digits refuse the whole URI.
        if (rest[i] == '%' && i + 2 < rest.size()) {
            const int hi = hex(rest[i + 1]), lo = hex(rest[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(rest[i]);
        }
    }
    // UTF-8 is tested after decoding because escapes can produce arbitrary bytes; "/%FF" is
    // refused here.
    if (out.empty() || out.front() != '/' || !utf8::valid(out)) return std::nullopt;
    return out;
}

// Compares text and does not touch the file system; `root` must come without a trailing slash.
// Under "/w/app", "/w/app/src/a.c" gives "src/a.c", but "/w/application/a.c" fails because the
// byte after the root is not a slash.
std::optional<std::string> inside(std::string_view root, std::string_view path) {
    if (path.size() <= root.size() || !path.starts_with(root) || path[root.size()] != '/') return std::nullopt;
    const std::string_view rest = path.substr(root.size() + 1);
    if (rest.empty()) return std::nullopt;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = rest.find('/', start);
        const std::string_view part = rest.substr(start, slash == std::string_view::npos ? rest.npos : slash - start);
        // Refusing ".." keeps the path from climbing out of the root. The empty part also rules
        // out doubled and trailing slashes.
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::string(rest);
}

Sink app_sink(command::Host* host) {
    // A reader may outlive the window: the host is reached only while alive.
    return [host](command::Event name, const Json& payload) {
        if (!host) return;
        command::with_live_host(host, [&](command::Host& h) {
            try {
                h.emit(name, payload);
            } catch (...) {
                // A failed emit is dropped.
            }
        });
    };
}

// ---------------------------------------------------------------------------
// Local pipe

LocalPipe::LocalPipe(process::Child child) : m_pid(child.pid()) {
    // Taken out before the child moves into m_child, so writing depends on m_write while
    // signalling and collecting use m_child_lock.
    m_stdin = std::move(child.stdin_fd());
    // Our end only: the server's end of the pipe stays blocking.
    if (m_stdin) {
        // Non-blocking mode makes a full pipe return EAGAIN, which lets send keep its deadline; a
        // blocking write could wait without end.
        const int fl = ::fcntl(m_stdin.get(), F_GETFL);
        if (fl >= 0) (void)::fcntl(m_stdin.get(), F_SETFL, fl | O_NONBLOCK);
        // A larger pipe takes a whole document in a few writes rather than
        // one wake-up per page (best effort: the system may cap it).
        (void)::fcntl(m_stdin.get(), F_SETPIPE_SZ, 1 << 20);
    }
    m_child.emplace(std::move(child));
}

LocalPipe::~LocalPipe() { finish(); }

std::expected<void, std::string> LocalPipe::send(std::string_view body) {
    // Held for the whole message, waits included, so the bytes of two senders cannot mix within a
    // frame.
    std::lock_guard lock(m_write);
    if (m_broken || !m_stdin) return std::unexpected(std::string(kEnded));
    // The header and the body go out together without copying the body.
    const std::string head = fmt::format("Content-Length: {}\r\n\r\n", body.size());
    const std::size_t total = head.size() + body.size();
    // One deadline for the whole message: a server that drains a few bytes at a time does not
    // extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_write_limit_ms.load());
    std::size_t done = 0;
    // A server that has ended is EPIPE here, not a SIGPIPE that ends the app.
    fd_io::SigpipeHold hold;
    while (done < total) {
        iovec parts[2];
        int count = 0;
        // Resumes after a partial write. A 5-byte body has a 21-byte header: after 10 bytes, 11 of
        // the header and the whole body remain; after 23, the body goes on at offset 2 with 3
        // bytes left.
        if (done < head.size()) {
            parts[count++] = {const_cast<char*>(head.data()) + done, head.size() - done};
            parts[count++] = {const_cast<char*>(body.data()), body.size()};
        } else {
            const std::size_t at = done - head.size();
            parts[count++] = {const_cast<char*>(body.data()) + at, body.size() - at};
        }
        const ssize_t n = ::writev(m_stdin.get(), parts, count);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EPIPE comes with a SIGPIPE, so the hold is told before the error return below ends its
        // scope.
        if (n < 0 && errno == EPIPE) hold.raised();
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error_text(errno));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Part of a frame may already be in the pipe, and the server would take a later message
        // for the rest of it; m_broken therefore turns away the sends that follow.
        if (left.count() <= 0) {
            // The server stopped reading: it is ended so that no other
            // writer waits behind this one, and its reader sees the end.
            m_broken = true;
            {
                std::lock_guard w(m_why_lock);
                m_why = "it did not read its input";
            }
            kill_now();
            return std::unexpected(std::string(kNoAnswer));
        }
        // Waits at most a second at a time, then tries the write again. The poll result is ignored
        // because the next writev shows the state of the pipe.
        pollfd p{m_stdin.get(), POLLOUT, 0};
        (void)::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    }
    return {};
}

void LocalPipe::kill_now() {
    // Called from send with m_write held. finish lets go of this lock before it takes m_write, so
    // the two cannot block each other. Collecting the killed process is left to finish.
    std::lock_guard lock(m_child_lock);
    if (m_child && m_child->running()) m_child->signal_group(SIGKILL);
}

void LocalPipe::finish() {
    // Swapping the child out under the lock lets one caller do the collecting. A later or
    // concurrent call, such as the destructor's after stop, finds nothing and returns at once,
    // even if the first is still waiting.
    std::optional<process::Child> child;
    {
        std::lock_guard lock(m_child_lock);
        child.swap(m_child);
    }
    if (!child) return;
    // Up to 2 s for the server to end by itself, asked every 50 ms.
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
        auto st = child->try_wait();
        if (st && *st) break;
        std::this_thread::sleep_for(50ms);
    }
    // Then TERM to its group, KILL after 2 s, and reaped; its helpers go
    // with the group even when the server itself has ended.
    const process::ExitStatus st = child->terminate(2s);
    {
        std::lock_guard w(m_why_lock);
        // A reason noted earlier stays: after a send timed out, the exit status would merely show
        // the kill that followed from it.
        if (m_why.empty()) {
            m_why = st.signal ? fmt::format("it was ended by signal {}", st.signal)
                              : fmt::format("it exited with status {}", st.code);
        }
    }
    // Waits for a send still using the descriptor, so its number cannot be reused under that
    // write. Later sends find m_stdin empty and answer kEnded.
    std::lock_guard lock(m_write);
    m_stdin.reset();
}

void LocalPipe::stop() { finish(); }
void LocalPipe::reap() { finish(); }

std::string LocalPipe::why() const {
    std::lock_guard w(m_why_lock);
    return m_why;
}

// ---------------------------------------------------------------------------
// Host pipe

std::expected<void, std::string> HostPipe::send(std::string_view body) {
    // No Content-Length header is added: the JSON travels as the body of the call, and `sid` goes
    // with it as in the stop and receive operations.
    Json head = Json::object();
    head["op"] = "lsp_send";
    head["sid"] = sid;
    auto r = host_call(host, head, body);
    if (!r) return std::unexpected(r.error());
    return {};
}

void HostPipe::stop() {
    Json head = Json::object();
    head["op"] = "lsp_stop";
    head["sid"] = sid;
    (void)host_call(host, head, "");
}

// ---------------------------------------------------------------------------
// The server

void ReplySlot::put(Json value) {
    std::lock_guard lock(m);
    // The first reply stays, and one that comes after close is dropped.
    if (closed || reply) return;
    reply = std::move(value);
    cv.notify_all();
}

void ReplySlot::close() {
    std::lock_guard lock(m);
    // A reply already in the slot is left there, and request still returns it, because it looks at
    // `reply` and not at `closed` after waking.
    closed = true;
    cv.notify_all();
}

Srv::Srv(Key k, std::string r, std::unique_ptr<Pipe> p, Sink s, OnEnd e)
    : key(std::move(k)), root(std::move(r)), pipe(std::move(p)), sink(std::move(s)), on_end(std::move(e)) {}

std::expected<Json, std::string> Srv::request(const std::string& method, Json params, int seconds) {
    if (!alive.load()) return std::unexpected(std::string(kEnded));
    const std::int64_t id = next_id.fetch_add(1);
    auto slot = std::make_shared<ReplySlot>();
    {
        // The slot is entered before the message is sent: the reader may see the answer before
        // send returns, and without an entry it would be thrown away.
        auto table = pending.lock();
        if (!table) return std::unexpected(std::string("lock"));
        (**table)[id] = slot;
    }
    auto drop = [&] {
        if (auto table = pending.lock()) (*table)->erase(id);
    };
    Json msg = Json::object();
    msg["jsonrpc"] = "2.0";
    msg["id"] = id;
    msg["method"] = method;
    msg["params"] = std::move(params);
    if (auto sent = pipe->send(msg.dump()); !sent) {
        drop();
        return std::unexpected(sent.error());
    }
    std::optional<Json> reply;
    {
        std::unique_lock lock(slot->m);
        // `seconds` starts after the send, whose own limit comes on top. A timeout and a slot
        // closed by `ended` both leave `reply` empty and end as kNoAnswer.
        slot->cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return slot->reply.has_value() || slot->closed; });
        reply = std::move(slot->reply);
    }
    if (!reply) {
        // With the entry gone, on_message ignores an answer that arrives late; left in place,
        // entries would pile up with each timeout.
        drop();
        return std::unexpected(std::string(kNoAnswer));
    }
    // The slot holds the whole message, and on_message passes on objects alone, so `find` is valid
    // here. An error without a text message is reported as plain "error".
    if (auto e = reply->find("error"); e != reply->end()) {
        if (e->is_object()) {
            if (auto m = e->find("message"); m != e->end() && m->is_string()) return std::unexpected(m->get<std::string>());
        }
        return std::unexpected(std::string("error"));
    }
    if (auto r = reply->find("result"); r != reply->end()) return std::move(*r);
    return Json(nullptr);
}

// Without an id the server owes no reply, so there is no slot and no wait; success means just that
// the pipe took the message.
std::expected<void, std::string> Srv::notify(Pipe& pipe, const std::string& method, Json params) {
    Json msg = Json::object();
    msg["jsonrpc"] = "2.0";
    msg["method"] = method;
    msg["params"] = std::move(params);
    return pipe.send(msg.dump());
}

// `method` and `id` together are a request from the server, `method` alone a notification, and
// `id` alone the reply to one of our requests. Runs on the reader thread, so whatever blocks here
// delays the messages behind it.
void Srv::on_message(const Json& message) {
    if (!message.is_object()) return;
    const auto m = message.find("method");
    const bool has_method = m != message.end() && m->is_string();
    const auto id = message.find("id");
    const bool has_id = id != message.end();
    if (has_method && has_id) {
        Json result = nullptr;
        if (m->get_ref<const std::string&>() == "workspace/configuration") {
            result = Json::array();
            // The protocol expects one result per requested item, in order, so three items are
            // answered with [null, null, null]. Other requests get a single null, which keeps the
            // server from waiting for an answer.
            if (const Json* items = at_pointer(message, "/params/items"); items && items->is_array()) {
                for (std::size_t i = 0; i < items->size(); ++i) result.push_back(nullptr);
            }
        }
        Json reply = Json::object();
        reply["jsonrpc"] = "2.0";
        // Echoed just as it came, since a server may use strings as ids.
        reply["id"] = *id;
        reply["result"] = std::move(result);
        (void)pipe->send(reply.dump());
        return;
    }
    if (has_method) {
        if (m->get_ref<const std::string&>() != "textDocument/publishDiagnostics") return;
        static const Json null_value = nullptr;
        const auto pit = message.find("params");
        const Json& params = pit == message.end() ? null_value : *pit;
        if (!params.is_object()) return;
        const auto uri = params.find("uri");
        if (uri == params.end() || !uri->is_string()) return;
        auto path = path_of(uri->get_ref<const std::string&>());
        if (!path) return;
        auto rel = inside(root, *path);
        if (!rel) return;
        // An empty list is passed on as well, because that is how a server withdraws the
        // diagnostics it published for a file before.
        Json list = Json::array();
        if (auto d = params.find("diagnostics"); d != params.end() && d->is_array()) {
            // The cap applies to the entries received, before malformed ones are dropped, so fewer
            // than kDiagnosticsMax may remain even from a longer list.
            const std::size_t n = std::min(d->size(), kDiagnosticsMax);
            for (std::size_t i = 0; i < n; ++i) {
                if (auto e = diagnostic_entry((*d)[i])) list.push_back(std::move(*e));
            }
        }
        Json payload = Json::object();
        payload["cwd"] = key.cwd;
        payload["host"] = key.host;
        payload["path"] = std::move(*rel);
        payload["diagnostics"] = std::move(list);
        if (sink) {
            // An exception that left the reader thread's function would terminate the process, so
            // a failing sink costs this one notification.
            try {
                sink("lsp-diagnostics", payload);
            } catch (...) {
            }
        }
        return;
    }
    if (has_id) {
        // request hands out int64 ids, so a string, a fraction or a number above INT64_MAX cannot
        // belong to a waiting request and is dropped.
        std::int64_t n;
        if (id->is_number_unsigned()) {
            const auto u = id->get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT64_MAX)) return;
            n = static_cast<std::int64_t>(u);
        } else if (id->is_number_integer()) {
            n = id->get<std::int64_t>();
        } else {
            return;
        }
        std::shared_ptr<ReplySlot> slot;
        {
            // The entry is removed under the table lock and filled after its release. A second
            // reply with the same id then finds nothing.
            auto table = pending.lock();
            if (!table) return;
            auto it = (*table)->find(n);
            if (it == (*table)->end()) return;
            slot = std::move(it->second);
            (*table)->erase(it);
        }
        slot->put(message);
    }
}

void Srv::ended(std::string_view why) {
    // The exchange also tells who came first: if `alive` was already false, shutdown had run, and
    // the log names that instead of the reader's reason.
    const bool stopped = !alive.exchange(false);
    // Waiting requests fail at once, before the process is collected.
    std::map<std::int64_t, std::shared_ptr<ReplySlot>> waiting;
    // Swapped out so that the slots are closed without the table lock, which a woken request may
    // want for its own `drop`.
    if (auto table = pending.lock()) waiting.swap(**table);
    for (auto& [id, slot] : waiting) slot->close();
    pipe->reap();
    std::string reason = stopped ? std::string("it was stopped") : std::string(why);
    // Asked after reap, because for a local server it is the collecting that fills in the exit
    // status or signal.
    if (const std::string seen = pipe->why(); !seen.empty()) reason += "; " + seen;
    std::fprintf(stderr, "[lsp] the %s server for %s%s%s ended: %s\n", key.server.c_str(), key.cwd.c_str(),
                 key.host.empty() ? "" : " on ", key.host.c_str(), reason.c_str());
    if (on_end) on_end(*this);
}

void Srv::shutdown() {
    if (alive.load()) {
        (void)request("shutdown", nullptr, 2);
        (void)notify(*pipe, "exit", nullptr);
    }
    // Cleared after the two messages, since request refuses once `alive` is false. The protocol
    // wants "shutdown" before "exit"; their outcomes are ignored, and the pipe is stopped even if
    // the server did not answer within the 2 seconds.
    alive.store(false);
    pipe->stop();
}

// ---------------------------------------------------------------------------
// Readers

void start_local_reader(std::shared_ptr<Srv> srv, UniqueFd out, UniqueFd leader) {
    // The detached thread owns a share of `srv` and both descriptors, so they last until it
    // finishes, whoever else lets go of the server.
    std::thread([srv = std::move(srv), out = std::move(out), leader = std::move(leader)]() mutable {
        const int fd = out.get();
        const int pidfd = leader.get();
        // A helper of the server may keep its output open after the server
        // itself has exited: once the leader is gone, what is already in the
        // pipe is read and then the stream counts as ended.
        bool leader_gone = pidfd < 0;
        // Switches poll from waiting without limit to returning at once. It is set when the leader
        // exits, not when there was no pidfd to begin with; in that case the end of the output
        // alone ends the stream.
        bool exited = false;
        FrameReader reader([&](char* buf, std::size_t n) -> long {
            for (;;) {
                pollfd fds[2] = {{fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
                const nfds_t count = leader_gone ? 1 : 2;
                const int r = ::poll(fds, count, exited ? 0 : -1);
                if (r < 0 && errno == EINTR) continue;
                // Possible just with the zero timeout, after the leader's exit: the pipe has
                // nothing left, and 0 tells FrameReader that the stream is over.
                if (r == 0) return 0;
                // The output is looked at before the leader, so when both are ready the data is
                // read first. A hang-up also lands here, and read then returns 0.
                if (r > 0 && fds[0].revents != 0) {
                    const ssize_t got = ::read(fd, buf, n);
                    if (got < 0 && errno == EINTR) continue;
                    return static_cast<long>(got);
                }
                if (r > 0 && count == 2 && fds[1].revents != 0) {
                    // The pidfd of an exited process stays readable, so it is left out of later
                    // polls; otherwise they would keep reporting it and hide that the pipe is
                    // empty.
                    leader_gone = true;
                    exited = true;
                    continue;
                }
                if (r < 0) return -1;
            }
        });
        End end = End::Closed;
        for (;;) {
            auto body = reader.next();
            if (!body) {
                end = body.error();
                break;
            }
            auto msg = parse_json(*body);
            // The frame's length was already honoured, so a body that is not JSON costs one
            // message and the next header is still found.
            if (!msg) continue;
            srv->on_message(*msg);
        }
        // Called before the descriptors are closed: a server still writing on its way out keeps a
        // reading end and does not meet a broken pipe.
        srv->ended(describe(end));
        out.reset();
        leader.reset();
        srv.reset();
    }).detach();
}

void start_host_reader(std::shared_ptr<Srv> srv, std::string host, std::string sid) {
    std::thread([srv = std::move(srv), host = std::move(host), sid = std::move(sid)]() mutable {
        int failures = 0;
        std::string why = "the host reported it ended";
        while (srv->alive.load()) {
            Json head = Json::object();
            head["op"] = "lsp_recv";
            head["sid"] = sid;
            head["wait"] = 20;
            auto r = host_call(host, head, "");
            if (!r) {
                // Three failures in a row are each followed by a pause, and the fourth gives up.
                // With the default pause that is 3 seconds plus the time of the calls.
                if (++failures > 3) {
                    why = fmt::format("the host did not answer four times ({})", r.error());
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(g_poll_pause_ms.load()));
                continue;
            }
            // A body that is not an array is passed over, but the "exited" flag below is still
            // read; messages in the last batch are delivered before that flag ends the loop.
            if (auto batch = parse_json(r->second); batch && batch->is_array()) {
                for (const Json& m : *batch) srv->on_message(m);
            }
            if (auto e = r->first.find("exited"); e != r->first.end() && e->is_boolean() && e->get<bool>()) break;
            // Reset by an answered call, so just consecutive failures add up to the limit.
            failures = 0;
        }
        // Giving up leaves `failures` at 4, which keeps its own reason even if shutdown happened
        // meanwhile; at 3 or less a cleared `alive` means the server was stopped.
        if (!srv->alive.load() && failures <= 3) why = "it was stopped";
        srv->ended(why);
        srv.reset();
    }).detach();
}

}  // namespace corvex::lsp
