#include "companion/instance_http.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"

namespace corvex::instance {

using SteadyClock = std::chrono::steady_clock;

namespace {

// True when the peer of the connected socket runs as this user.
bool peer_is_us(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    return cred.uid == ::geteuid();
}

bool header_name_ok(std::string_view name) {
    return !name.empty() && name.find_first_of("\r\n:") == std::string_view::npos;
}

// An unsigned decimal number with an optional leading "+", digits only.
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    T value = 0;
    for (char c : s) {
        if (!text::is_ascii_digit(c)) return std::nullopt;
        T digit = static_cast<T>(c - '0');
        if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

// A hexadecimal chunk size of at most 64 bits with an optional leading "+".
std::optional<std::uint64_t> parse_hex(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        if (value > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    return value;
}

std::string_view trim_end(std::string_view s) {
    while (!s.empty() && text::is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

// A chunk-size line and the line end after a chunk are short; a longer one is
// no chunk framing at all.
constexpr std::size_t kMaxChunkLine = 4096;

// Makes room for `extra` more bytes of a body: capacities double from 64 KiB,
// so a 64 MiB body ends in one buffer of exactly that size and the largest
// move copies 32 MiB (the default growth would end in a 120 MiB buffer).
void reserve_for(std::string& out, std::size_t extra) {
    const std::size_t needed = out.size() + extra;
    if (needed <= out.capacity()) return;
    std::size_t grown = std::max<std::size_t>(65'536, out.capacity());
    while (grown < needed) grown *= 2;
    out.reserve(std::max<std::size_t>(needed, std::min<std::size_t>(grown, kMaxBody)));
}

}  // namespace

Conn::Conn(std::optional<platform::UnixStream> stream, std::chrono::milliseconds limit)
    : m_stream(std::move(stream)), m_limit(limit) {}

Conn Conn::over(std::string bytes) {
    // Moved in: a list of one would copy the whole answer.
    std::vector<std::string> pieces;
    pieces.push_back(std::move(bytes));
    return over_pieces(std::move(pieces));
}

Conn Conn::over_pieces(std::vector<std::string> pieces) {
    Conn conn(std::nullopt, std::chrono::milliseconds(0));
    conn.m_canned = std::move(pieces);
    return conn;
}

std::optional<Conn> Conn::open(const fs::path& socket, std::chrono::milliseconds limit) {
    auto stream = platform::UnixStream::connect(socket);
    if (!stream) return std::nullopt;
    if (!peer_is_us(stream->fd())) return std::nullopt;
    stream->set_read_timeout(limit);
    return Conn(std::optional<platform::UnixStream>(std::move(*stream)), limit);
}

std::optional<Conn> connect(const fs::path& socket, std::chrono::milliseconds limit) { return Conn::open(socket, limit); }

std::expected<void, std::string> Conn::write_all(std::string_view bytes) {
    if (!m_stream) return {};
    while (!bytes.empty()) {
        auto n = m_stream->write(bytes);
        if (!n) return std::unexpected(n.error().text);
        bytes.remove_prefix(*n);
    }
    return {};
}

std::expected<std::size_t, std::string> Conn::fill() {
    if (m_pos < m_buf.size()) return m_buf.size() - m_pos;
    m_buf.resize(kReadBuffer);
    m_pos = 0;
    if (!m_stream) {
        while (m_canned_piece < m_canned.size() && m_canned_pos >= m_canned[m_canned_piece].size()) {
            ++m_canned_piece;
            m_canned_pos = 0;
        }
        if (m_canned_piece >= m_canned.size()) {
            m_buf.clear();
            return 0;
        }
        const std::string& piece = m_canned[m_canned_piece];
        const std::size_t n = std::min(m_buf.size(), piece.size() - m_canned_pos);
        m_buf.replace(0, n, piece, m_canned_pos, n);
        m_buf.resize(n);
        m_canned_pos += n;
        return n;
    }
    auto wait = m_limit;
    bool deadline_bound = false;
    if (m_deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*m_deadline - SteadyClock::now());
        if (left <= std::chrono::milliseconds(0)) {
            m_buf.clear();
            return std::unexpected(std::string(kWholeAnswerLate));
        }
        if (left < wait) {
            wait = left;
            deadline_bound = true;
        }
    }
    // A watched reader waits in slices, so that a cleared flag ends the wait
    // soon; the slices add up to the same limit.
    constexpr std::chrono::milliseconds kSlice{250};
    const auto wait_end = SteadyClock::now() + wait;
    auto n = [&] {
        for (;;) {
            if (m_running && !m_running->load()) {
                return platform::IoResult<std::size_t>(
                    std::unexpected(platform::IoError{platform::IoKind::Os, 0, std::string(kStopped)}));
            }
            auto slice = wait;
            if (m_running) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(wait_end - SteadyClock::now());
                slice = std::clamp(left, std::chrono::milliseconds(1), kSlice);
            }
            m_stream->set_read_timeout(slice);
            auto got = m_stream->read(std::span<char>(m_buf.data(), m_buf.size()));
            if (got || !m_running || got.error().kind != platform::IoKind::TimedOut) return got;
            if (SteadyClock::now() >= wait_end) return got;
        }
    }();
    if (!n) {
        m_buf.clear();
        if (n.error().kind == platform::IoKind::TimedOut && deadline_bound) {
            return std::unexpected(std::string(kWholeAnswerLate));
        }
        return std::unexpected(n.error().text);
    }
    m_buf.resize(*n);
    return *n;
}

std::expected<void, std::string> Conn::read_line(std::string& line, std::size_t cap, std::string_view too_long) {
    std::size_t taken = 0;
    for (;;) {
        auto got = fill();
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return {};
        std::string_view avail(m_buf.data() + m_pos, m_buf.size() - m_pos);
        auto nl = avail.find('\n');
        std::size_t take = nl == std::string_view::npos ? avail.size() : nl + 1;
        if (taken + take > cap) return std::unexpected(std::string(too_long));
        line.append(avail.substr(0, take));
        taken += take;
        m_pos += take;
        if (nl != std::string_view::npos) return {};
    }
}

std::expected<void, std::string> Conn::read_exact(std::size_t n, std::string& out) {
    while (n > 0) {
        auto got = fill();
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return std::unexpected(std::string(kEndOfStream));
        std::size_t take = std::min(n, *got);
        out.append(m_buf.data() + m_pos, take);
        m_pos += take;
        n -= take;
    }
    return {};
}

std::expected<bool, std::string> Conn::read_to_end(std::string& out, std::size_t cap) {
    std::size_t taken = 0;
    for (;;) {
        auto got = fill();
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return true;
        if (taken + *got > cap) {
            std::size_t take = cap - taken;
            out.append(m_buf.data() + m_pos, take);
            m_pos += take;
            return false;
        }
        reserve_for(out, *got);
        out.append(m_buf.data() + m_pos, *got);
        taken += *got;
        m_pos += *got;
    }
}

std::string request_bytes_with(std::string_view method, std::string_view target, const Headers& extra,
                               const std::optional<std::string>& body, std::string_view accept) {
    std::string out;
    out.reserve(160 + target.size() + (body ? body->size() : 0));
    out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: localhost\r\nAccept: ");
    out.append(accept).append("\r\nUser-Agent: corvex-cloud-desktop\r\nConnection: close\r\n");
    for (const auto& [name, value] : extra) {
        if (!header_name_ok(name) || value.find_first_of("\r\n") != std::string::npos) continue;
        out.append(name).append(": ").append(value).append("\r\n");
    }
    if (body) {
        out.append("Content-Type: application/json\r\nContent-Length: ");
        out.append(std::to_string(body->size())).append("\r\n");
    }
    out.append("\r\n");
    if (body) out.append(*body);
    return out;
}

std::expected<Head, std::string> head(Conn& conn) {
    constexpr std::string_view too_large = "answer head too large";
    std::string line;
    if (auto r = conn.read_line(line, kMaxHead, too_large); !r) return std::unexpected(r.error());
    std::size_t used = line.size();

    Head out;
    {
        std::string_view rest = line;
        auto skip_space = [&] {
            while (!rest.empty() && text::is_ascii_space(rest.front())) rest.remove_prefix(1);
        };
        auto word = [&] {
            skip_space();
            std::size_t end = 0;
            while (end < rest.size() && !text::is_ascii_space(rest[end])) ++end;
            std::string_view w = rest.substr(0, end);
            rest.remove_prefix(end);
            return w;
        };
        word();  // the protocol version is not looked at
        auto status = parse_decimal<std::uint16_t>(word());
        if (!status) return std::unexpected("bad status line: " + std::string(text::trim_ascii(line)));
        out.status = *status;
    }

    for (;;) {
        line.clear();
        if (auto r = conn.read_line(line, kMaxHead - used, too_large); !r) return std::unexpected(r.error());
        if (line.empty()) return std::unexpected(std::string("connection closed in headers"));
        used += line.size();
        std::string_view l = trim_end(line);
        if (l.empty()) return out;
        auto colon = l.find(':');
        if (colon == std::string_view::npos) continue;
        out.headers[text::lower_ascii(text::trim_ascii(l.substr(0, colon)))] =
            std::string(text::trim_ascii(l.substr(colon + 1)));
    }
}

std::expected<std::string, std::string> body(Conn& conn, const Head& head) {
    std::string out;
    auto header = [&](const char* name) -> const std::string* {
        auto it = head.headers.find(name);
        return it == head.headers.end() ? nullptr : &it->second;
    };

    if (const auto* te = header("transfer-encoding"); te && text::lower_ascii(*te).find("chunked") != std::string::npos) {
        for (;;) {
            std::string line;
            if (auto r = conn.read_line(line, kMaxChunkLine, "bad chunk size"); !r) return std::unexpected(r.error());
            std::string_view size_text = text::trim_ascii(line);
            if (auto semi = size_text.find(';'); semi != std::string_view::npos) size_text = size_text.substr(0, semi);
            auto size = parse_hex(size_text);
            if (!size) return std::unexpected(std::string("bad chunk size"));
            if (*size == 0) return out;
            if (*size > kMaxBody - out.size()) return std::unexpected(std::string("answer too large"));
            reserve_for(out, static_cast<std::size_t>(*size));
            if (auto r = conn.read_exact(static_cast<std::size_t>(*size), out); !r) return std::unexpected(r.error());
            std::string rest;
            if (auto r = conn.read_line(rest, kMaxChunkLine, "bad chunk size"); !r) return std::unexpected(r.error());
        }
    }
    if (const auto* cl = header("content-length")) {
        if (auto length = parse_decimal<std::uint64_t>(*cl)) {
            if (*length > kMaxBody) return std::unexpected(std::string("answer too large"));
            out.reserve(static_cast<std::size_t>(*length));
            if (auto r = conn.read_exact(static_cast<std::size_t>(*length), out); !r) return std::unexpected(r.error());
            return out;
        }
    }
    // Until the service closes. A body cut at the cap is not the answer the
    // service sent, so it is a failure, not a shorter success.
    auto ended = conn.read_to_end(out, kMaxBody);
    if (!ended) return std::unexpected(ended.error());
    if (!*ended) return std::unexpected(std::string("answer too large"));
    return out;
}

Exchange http_with(const fs::path& socket, std::string_view method, std::string_view target,
                   const std::optional<std::string>& request_body, std::chrono::milliseconds limit,
                   const Headers& extra) {
    auto conn = Conn::open(socket, limit);
    if (!conn) return std::unexpected(Fail::connect());
    conn->set_deadline(SteadyClock::now() + limit * kWholeAnswerFactor);
    if (auto w = conn->write_all(request_bytes_with(method, target, extra, request_body, "application/json")); !w) {
        return std::unexpected(Fail::exchange(w.error()));
    }
    auto h = head(*conn);
    if (!h) return std::unexpected(Fail::exchange(h.error()));
    auto b = body(*conn, *h);
    if (!b) return std::unexpected(Fail::exchange(b.error()));
    return Answer{.status = h->status, .body = std::move(*b)};
}

}  // namespace corvex::instance
