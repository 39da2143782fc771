// The event-stream reader against the reader it replaced, kept here as the
// reference: the same events in the same order, and the same end of the
// stream, for awkward streams whole, a byte at a time, split at every byte,
// in pieces around the read buffer, and with the caller's flag cleared after
// every event.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_fast.hpp"
#include "base/json_raw.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "companion/events.hpp"

// Named apart: the test files are compiled in batches.
namespace corvex::instance::equivalence_test {
namespace {

// ---------------------------------------------------------------------------
// The reference: the reader as it was, one line copied out of the
// connection per read and each block's text in a fresh string.
namespace reference {

// Reads the size line of a chunk: what follows a semicolon is cut off, one leading plus is
// dropped, and the rest must be hexadecimal digits. "1a;x=1\r\n" gives 26 and "+A" gives 10. An
// empty rest or a foreign character gives nullopt, which Body takes as the sign that the stream
// isn't chunked after all.
std::optional<std::uint64_t> chunk_size(std::string_view line) {
    std::string_view s = text::trim_ascii(line);
    if (auto semi = s.find(';'); semi != std::string_view::npos) s = text::trim_ascii(s.substr(0, semi));
    if (s.starts_with('+')) s.remove_prefix(1);
    // Sixteen hexadecimal digits fill 64 bits exactly, so the shift below can't push out a set
    // bit. The limit counts digits, not value: seventeen digits are refused even when they are
    // zeros and a one.
    if (s.empty() || s.size() > 16) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        // Each digit moves the earlier ones up by four bits: "1a" goes from 0 to 1, then to 16 |
        // 10 = 26.
        value = (value << 4) | static_cast<std::uint64_t>(d);
    }
    return value;
}

// Holds the block being built between calls, since a block comes in line by line. Nothing is given
// out until an empty line closes it, so a block still open when the stream ends is lost.
class Parser {
public:
    // Gives an event only for the empty line that closes a block with data; other lines change the
    // state or are ignored. All trailing CRs and LFs are stripped first, while a CR inside the
    // line stays. too_long is only ever set to true here, so the caller must clear it before each
    // call.
    std::optional<Event> line(std::string_view l, bool* too_long) {
        while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
        if (l.empty()) {
            // The state is moved out and then reset, because a moved-from optional still holds a
            // value. Without the resets the next block's first data line would be appended to an
            // old string behind a newline.
            std::optional<std::string> data = std::move(m_data);
            std::optional<std::string> name = std::move(m_name);
            m_data.reset();
            m_name.reset();
            // The name has been cleared by now too, so a block without data can't pass its name on
            // to the next block.
            if (!data) return std::nullopt;
            // Text that doesn't parse still makes an event, with null as its data.
            auto parsed = parse_json_fast(*data);
            // The default name stands in only for a missing event field. A field with an empty
            // value, such as "event:", gives an event whose name is empty.
            return Event{.name = name ? std::move(*name) : std::string("message"),
                         .data = parsed ? std::move(*parsed) : Json()};
        }
        if (l.front() == ':') return std::nullopt;
        // A line without a colon is a field name with an empty value, so a bare "data" starts an
        // empty data text and its block does become an event.
        std::string_view field = l;
        std::string_view value;
        if (auto colon = l.find(':'); colon != std::string_view::npos) {
            field = l.substr(0, colon);
            value = l.substr(colon + 1);
            // Just one space belongs to the framing: "data:  two spaces" keeps the second one as
            // part of its value.
            if (value.starts_with(' ')) value.remove_prefix(1);
        }
        if (field == "data") {
            // Data lines are joined with a newline: "[1," and "2]" become "[1,\n2]", which parses
            // as one array.
            if (m_data) {
                m_data->push_back('\n');
                m_data->append(value);
            } else {
                m_data = std::string(value);
            }
            // The joining newlines count towards the limit, and a text of exactly kMaxEventText
            // still passes. The text is kept either way; ending the stream is left to read_events.
            if (too_long && m_data->size() > kMaxEventText) *too_long = true;
        } else if (field == "event") {
            m_name = std::string(value);
        }
        return std::nullopt;
    }

private:
    std::optional<std::string> m_name;
    std::optional<std::string> m_data;
};

// Undoes the chunk framing and cuts the bytes into lines. read_more appends to m_bytes and
// next_line takes lines from m_pos on, so every whole line should be taken before more is read.
class Body {
public:
    Body(Conn& conn, bool chunked) : m_conn(conn), m_chunked(chunked) {}

    // Makes one step: a whole chunk, or one line when unchunked. False ends the stream, and the
    // caller then leaves without looking at bytes a failed read may have added. It may move or
    // erase the buffer, so views from next_line are dead after this call.
    bool read_more() {
        // Taken bytes are erased only once they make up at least half the buffer: with 10 bytes, 4
        // taken ones stay and 5 are removed. That keeps the copying in proportion to what is read.
        if (m_pos > 0 && m_pos * 2 >= m_bytes.size()) {
            m_bytes.erase(0, m_pos);
            m_pos = 0;
        }
        // Limits what waits without a line end, not the length of a line. Exactly the cap may
        // still wait, and one more read can then take the buffer beyond it.
        if (m_bytes.size() - m_pos > kMaxEventText) return false;
        std::string line;
        if (m_chunked) {
            // Stays set after a switch to plain lines, because the buffer may still hold half a
            // line that came from a chunk and was never checked.
            m_unchecked = true;
            if (!m_conn.read_line(line, kMaxEventText, "too long")) return false;
            if (line.empty()) return false;
            auto size = chunk_size(line);
            // A line that is no size counts as text, and chunked reading is over for good. The
            // line is appended to whatever half line waits, so "zz\r\n" can finish a line begun in
            // the last chunk.
            if (!size) {
                m_chunked = false;
                m_bytes.append(line);
                return true;
            }
            // The zero chunk ends the stream at once; lines after it are not read.
            if (*size == 0) return false;
            // Refused on the announced size alone, before any of the chunk is read or room is made
            // for it.
            if (*size > kMaxEventText) return false;
            if (!m_conn.read_exact(static_cast<std::size_t>(*size), m_bytes)) return false;
            // Reads away the line end behind the chunk without looking at what it holds. With "xx"
            // in its place and a chunk after it, this line is "xx9\r\n"; the next one, "data:
            // 3\n", is then no size and turns the rest into lines.
            std::string rest;
            return m_conn.read_line(rest, kMaxEventText, "too long").has_value();
        }
        // An offset rather than a pointer, as the read may move the buffer. Only the bytes from
        // here on are checked below.
        const std::size_t start = m_bytes.size();
        if (!m_conn.read_line(m_bytes, kMaxEventText, "too long")) return false;
        const std::string_view added = std::string_view(m_bytes).substr(start);
        // A last line without its line end is not given out. The UTF-8 check comes before any
        // parsing, so bad bytes end the stream even in a comment that would have been ignored.
        return !added.empty() && added.back() == '\n' && utf8::valid(added);
    }

    // Gives the next whole line without its LF; a CR before it is left for Parser to strip. The
    // view points into m_bytes or m_decoded, so it must be used before the next call of either
    // method.
    std::optional<std::string_view> next_line() {
        auto nl = m_bytes.find('\n', m_pos);
        if (nl == std::string::npos) return std::nullopt;
        std::string_view raw(m_bytes.data() + m_pos, nl - m_pos);
        m_pos = nl + 1;
        // Plain lines were checked as they were read, so valid ones are not checked twice. Once
        // chunks have been seen each line is judged here, when it is whole, so a character split
        // between two chunks is put together first.
        if (!m_unchecked || utf8::valid(raw)) return raw;
        // The repaired text is kept in a member because the returned view must outlive this call.
        m_decoded = utf8::lossy(raw);
        return std::string_view(m_decoded);
    }

private:
    Conn& m_conn;
    bool m_chunked;
    std::string m_bytes;
    std::size_t m_pos = 0;
    bool m_unchecked = false;
    std::string m_decoded;
};

// The flag is looked at only before a read, so lines already in the buffer are still told after it
// is cleared. Two events in one chunk both arrive even if the first clears the flag; on plain
// lines, read one at a time, nothing follows.
void read_events(Conn& conn, bool chunked, const std::atomic<bool>& running,
                 const std::function<void(Event&&)>& on_event) {
    Body body(conn, chunked);
    Parser parser;
    while (running.load()) {
        if (!body.read_more()) return;
        while (auto line = body.next_line()) {
            bool too_long = false;
            if (auto ev = parser.line(*line, &too_long)) on_event(std::move(*ev));
            // The line that goes over the limit is a data line and makes no event itself, so its
            // block is dropped whole.
            if (too_long) return;
        }
    }
}

}  // namespace reference

// ---------------------------------------------------------------------------

using Reader = void (*)(Conn&, bool, const std::atomic<bool>&, const std::function<void(Event&&)>&);

// A Reader takes four arguments, while read_events can take a fifth. This wrapper gives it the
// type that the table and run need.
void reading(Conn& conn, bool chunked, const std::atomic<bool>& running, const std::function<void(Event&&)>& on_event) {
    read_events(conn, chunked, running, on_event);
}

// Every event told to be only passed on: its data may come as written text,
// which must be the reference's value as it dumps.
void passing_on(Conn& conn, bool chunked, const std::atomic<bool>& running,
                const std::function<void(Event&&)>& on_event) {
    read_events(conn, chunked, running, on_event, [](std::string_view) { return true; });
}

// Each test below goes through both, so the built and the written form of the data are held to the
// same reference.
constexpr Reader kReaders[] = {reading, passing_on};

// The events as text, and how many there were; the flag is cleared after
// event number `stop_after` (none: never).
std::string run(Reader reader, std::vector<std::string> pieces, bool chunked,
                std::optional<std::size_t> stop_after = std::nullopt) {
    std::atomic<bool> running{true};
    std::string out;
    std::size_t n = 0;
    auto conn = Conn::over_pieces(std::move(pieces));
    reader(conn, chunked, running, [&](Event&& ev) {
        // Written text is used as it stands and a built value is dumped, so both come out as
        // comparable strings and differences in spacing or number form show up.
        const auto written = json_raw::written_text(ev.data);
        out += "[" + ev.name + " " + (written ? std::string(*written) : ev.data.dump()) + "]";
        // Numbers count from zero: with stop_after 0 the first event makes n 1, which is more than
        // 0, and clears the flag.
        if (stop_after && ++n > *stop_after) running = false;
    });
    return out;
}

// The size must not be zero, or the loop would never move on. Empty bytes give no pieces at all.
std::vector<std::string> in_pieces(const std::string& bytes, std::size_t size) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < bytes.size(); at += size) out.push_back(bytes.substr(at, size));
    return out;
}

// The size counts the bytes alone, not the line end after them: "data: 1\n" becomes "8\r\ndata:
// 1\n\r\n". Empty bytes would give a zero chunk, which ends a stream.
std::string chunk(std::string_view bytes) { return fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes); }

// Cuts by bytes alone, so a chunk may end within a line or a character, and closes with the zero
// chunk.
std::string chunked(const std::string& body, std::size_t size) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += size) out += chunk(std::string_view(body).substr(at, size));
    return out + "0\r\n\r\n";
}

struct Stream {
    const char* what;
    std::string bytes;
    bool chunked;
};

// Small enough to split at every byte.
std::vector<Stream> awkward_streams() {
    const std::string blocks =
        "event: a\r\ndata: {\"x\":1}\r\n\r\n"
        ": comment\n:\n\nid: 3\nretry: 10\nevent\ndata\n\n"
        "data: [1,\ndata: 2]\ndata:\n\n"
        "event: b\rc\ndata: \"\xc3\xa9\"\r\r\n\n"
        "event: x\n\n"
        "data: not json\n\n"
        "data: {\"a\":1,\"a\":2,\"b\":{\"c\":[true,null,-0,1e400,123456789012345678901234]}}\n\n"
        "data: \"nul \0 inside\"\n\n"
        "data:  two spaces\n\n"
        "event:\ndata: {}\n\n"
        "event: j\ndata: {\"s\":\"\\u0001\\u00e9\\ud83d\\ude00\\\"\\\\\\/ \xc3\xa9\x7f\",\"d\":[0.1,1E2,-0.0,1e-7],\n"
        "data: \"n\":[0,18446744073709551615,-9223372036854775808],\"o\":{\"\\u0041\":{},\"e\":[]}}\n\n"
        "data: {\"k\":1,\"k\":{\"x\":2}}\n\n"
        "data: 1\n";
    // Two well-formed blocks to stand after the bytes under test: a reader that goes on shows it
    // by their events, one that stops shows none of them.
    const std::string bad = "data: 1\n\ndata: 2\n\n";
    std::vector<Stream> out = {
        {"blocks", std::string(blocks.data(), blocks.size()), false},
        {"blocks in chunks of 7", chunked(blocks, 7), true},
        {"blocks in one chunk", chunked(blocks, blocks.size()), true},
        {"empty", "", false},
        {"empty, chunked", "", true},
        {"only line ends", "\n\n\r\n\n", false},
        {"a last line without its line end", "data: 1\n\ndata: 2\n\ndata: 3", false},
        {"a last block without its empty line", "data: 1\n\ndata: 2\n", false},
        {"a zero chunk with lines after it", chunk("data: 1\n\n") + "0\r\n\r\ndata: 2\n\n", true},
        {"a chunk cut short", chunk("data: 1\n\n") + "10\r\ndata: 2\n", true},
        {"a chunk without its line end", chunk("data: 1\n\n") + "9\r\ndata: 2\n\nxx" + chunk("data: 3\n\n"), true},
        {"extensions, a plus and capitals",
         "1a;x=1\r\ndata: {\"n\":123456789012}\n\n\r\n+A\r\ndata: 22\n\n\r\n0\r\n\r\n", true},
        {"no size: lines from there on", chunk("data: 1\n\n") + "zz\r\ndata: 5\n\n5\r\n\ndata: 6\n\n", true},
        {"no size after half a line with bad bytes",
         chunk("data: \"a\xff") + "zz\"\r\n\ndata: \"\xfe\"\n\ndata: 7\n\n", true},
        {"no size that is itself bad bytes", chunk("data: 1\n") + "\xff\xfe\n\ndata: 2\n\n", true},
        {"seventeen digits are no size", "00000000000000001\r\ndata: 7\n\n", true},
        {"bad bytes in a chunk are replaced", chunk("data: \"a\xff\xc0\xaf\xed\xa0\x80\"\n\n") + "0\r\n\r\n", true},
        {"a character split between chunks", chunk("data: \"\xe2\x82") + chunk("\xac\"\n\n") + "0\r\n\r\n", true},
    };
    // Unchunked lines that are not UTF-8 end the stream where they stand.
    for (const char* seq : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80",
                            "\xe2\x82", "\x80", "\xf0\x9f\x98"}) {
        // The reference gives only the event before the bad line here, as the check fails before
        // the quoted bytes are parsed.
        out.push_back({"a line that is not UTF-8", "data: 1\n\nevent: \"" + std::string(seq) + "\"\n" + bad, false});
        // The bad line comes first, so not one event is expected, although a comment would
        // otherwise be ignored.
        out.push_back({"a comment that is not UTF-8", ": " + std::string(seq) + "\n" + bad, false});
    }
    // Well-formed characters, among them the neighbours of what is forbidden: U+D7FF and U+E000 on
    // either side of the surrogates, U+10FFFF as the last code point and U+0080 as the first of
    // two bytes.
    for (const char* seq : {"\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xed\x9f\xbf", "\xee\x80\x80", "\xf4\x8f\xbf\xbf",
                            "\xc2\x80"}) {
        out.push_back({"a line that is UTF-8", "data: \"" + std::string(seq) + "\"\n\n" + bad, false});
    }
    return out;
}

TEST(EventReaderEquivalence, AwkwardStreamsGiveTheSameEventsAsBefore) {
    for (Reader reader : kReaders) {
        for (const auto& s : awkward_streams()) {
            const std::string want = run(reference::read_events, {s.bytes}, s.chunked);
            EXPECT_EQ(run(reader, {s.bytes}, s.chunked), want) << s.what;
            EXPECT_EQ(run(reader, in_pieces(s.bytes, 1), s.chunked), run(reference::read_events, in_pieces(s.bytes, 1),
                                                                               s.chunked))
                << s.what << " (a byte at a time)";
            // Starts at 1 and stops before the size, so neither half is empty; an empty stream has
            // no split to try.
            for (std::size_t at = 1; at < s.bytes.size(); ++at) {
                std::vector<std::string> split = {s.bytes.substr(0, at), s.bytes.substr(at)};
                ASSERT_EQ(run(reader, split, s.chunked), run(reference::read_events, split, s.chunked))
                    << s.what << " split at " << at;
            }
        }
    }
}

TEST(EventReaderEquivalence, AClearedFlagStopsAtTheSameEvent) {
    for (Reader reader : kReaders) {
        for (const auto& s : awkward_streams()) {
            // One is added to the size so that the empty stream doesn't ask for pieces of zero
            // bytes, which in_pieces can't do.
            for (std::size_t piece : {std::size_t{1}, std::size_t{5}, s.bytes.size() + 1}) {
                const auto pieces = in_pieces(s.bytes, piece);
                // A k beyond the stream's last event never clears the flag, and the comparison is
                // then of the whole stream.
                for (std::size_t k = 0; k < 12; ++k) {
                    ASSERT_EQ(run(reader, pieces, s.chunked, k), run(reference::read_events, pieces, s.chunked, k))
                        << s.what << " in pieces of " << piece << ", cleared after event " << k;
                }
            }
        }
    }
}

TEST(EventReaderEquivalence, EveryShortSequenceIsJudgedAsBefore) {
    for (Reader reader : kReaders) {
        // Each one- and two-byte sequence, and three- and four-byte ones around
        // every boundary of the encoding, on an unchunked line and in a chunk.
        std::vector<std::string> seqs;
        for (int a = 0; a < 256; ++a) {
            seqs.emplace_back(1, static_cast<char>(a));
            // The braces build the string from its characters, so a zero byte is kept as a byte
            // and doesn't end the string.
            for (int b = 0; b < 256; ++b) seqs.push_back({static_cast<char>(a), static_cast<char>(b)});
        }
        // Values on both sides of the limits for later bytes: 80 to bf in general, from a0 after
        // e0, up to 9f after ed, from 90 after f0 and up to 8f after f4.
        const int edges[] = {0x00, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xff};
        // Three- and four-byte strings are tried after every lead, whatever length it announces,
        // which gives 12 * (100 + 1000) = 13200 sequences, too short and too long ones among them.
        for (int lead : {0xe0, 0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xf8}) {
            for (int b : edges) {
                for (int c : edges) {
                    seqs.push_back({static_cast<char>(lead), static_cast<char>(b), static_cast<char>(c)});
                    for (int d : edges)
                        seqs.push_back({static_cast<char>(lead), static_cast<char>(b), static_cast<char>(c),
                                        static_cast<char>(d)});
                }
            }
        }
        const auto hex = [](const std::string& seq) {
            std::string out;
            // Unsigned, so that bytes from 80 up print as two digits and not as negative numbers.
            for (unsigned char c : seq) out += fmt::format("{:02x}", c);
            return out;
        };
        for (const auto& seq : seqs) {
            // The block after the sequence shows whether the reader went on. Some sequences hold a
            // line end or a quote and so change the lines themselves; the readers must agree on
            // those too.
            const std::string line = "data: \"" + seq + "\"\n\ndata: 1\n\n";
            ASSERT_EQ(run(reader, {line}, false), run(reference::read_events, {line}, false)) << hex(seq);
            const std::string framed = chunk(line) + "0\r\n\r\n";
            ASSERT_EQ(run(reader, {framed}, true), run(reference::read_events, {framed}, true)) << hex(seq);
        }
    }
}

TEST(EventReaderEquivalence, TheTextLimitsHoldAsBefore) {
    for (Reader reader : kReaders) {
        // Long texts that are no JSON, so that each reader's work is the framing.
        const std::string cap_line = "data: " + std::string(kMaxEventText - 7, 'x') + "\n";  // the cap with its end
        // Six bytes of "data: ", kMaxEventText - 6 of text and the line end make kMaxEventText +
        // 1.
        const std::string over_line = "data: " + std::string(kMaxEventText - 6, 'x') + "\n";  // one byte more
        // For an even cap, two of these join to half + 1 + half, one byte over. With half_less as
        // the second line the text is exactly the cap.
        const std::string half = "data: " + std::string(kMaxEventText / 2, 'y') + "\n";
        const std::string half_less = "data: " + std::string(kMaxEventText / 2 - 1, 'y') + "\n";
        const std::string three = "[message 1][message null][message 2]";
        const std::string one = "[message 1]";
        struct Limit {
            const char* what;
            std::string bytes;
            bool chunked;
            std::string want;
        };
        // In the switch to lines, the waiting kMaxEventText - 4 bytes and the four of "zz\r\n"
        // make one line of an unknown field, which is ignored. In the last stream a full cap may
        // wait, the single "q" takes it one over, and the next read is refused before the line end
        // comes.
        const std::vector<Limit> streams = {
            {"a line of the cap", "data: 1\n\n" + cap_line + "\ndata: 2\n\n", false, three},
            {"a line one byte over the cap", "data: 1\n\n" + over_line + "\ndata: 2\n\n", false, one},
            {"no line end at all", "data: 1\n\n" + std::string(kMaxEventText + 10, 'z'), false, one},
            {"one event's data at the cap", "data: 1\n\n" + half + half_less + "\ndata: 2\n\n", false, three},
            {"one event's data one byte over the cap", "data: 1\n\n" + half + half + "\ndata: 2\n\n", false, one},
            {"a line of the cap in chunks", chunked("data: 1\n\n" + cap_line + "\ndata: 2\n\n", 1 << 20), true, three},
            // Chunks limit what waits unread, not the line.
            {"a line over the cap in chunks", chunked("data: 1\n\n" + over_line + "\ndata: 2\n\n", 1 << 20), true,
             three},
            {"a chunk over the cap", fmt::format("{:x}\r\n", kMaxEventText + 1) + "data: 1\n\n", true, ""},
            {"a switch to lines after a long unfinished line",
             chunk("data: 1\n\n") + chunk(std::string(kMaxEventText - 4, 'q')) + "zz\r\n" + cap_line + "\ndata: 2\n\n",
             true, three},
            {"chunks over the cap without a line end",
             chunk("data: 1\n\n") + chunk(std::string(kMaxEventText, 'q')) + chunk("q") + chunk("\ndata: 2\n\n"), true,
             one},
        };
        for (const auto& s : streams) {
            for (std::size_t piece : {std::size_t{8193}, s.bytes.size()}) {
                const auto pieces = in_pieces(s.bytes, piece);
                const std::string got = run(reader, pieces, s.chunked);
                const std::string want = run(reference::read_events, pieces, s.chunked);
                ASSERT_EQ(got, want) << s.what << " in pieces of " << piece;
                // Checked against a fixed text as well, since two readers that were wrong in the
                // same way would still agree with each other.
                EXPECT_EQ(got, s.want) << s.what << " in pieces of " << piece;
            }
        }
    }
}

// Streams of several read buffers, whose whole lines are read many at a
// time: lines across each buffer's end, a line that is not UTF-8 deep in a
// buffer, and the flag cleared in the middle of one.
TEST(EventReaderEquivalence, ManyLinesAcrossReadBuffersAsBefore) {
    std::string many;
    // The text grows with i up to 96 letters and then starts again, so line ends fall at ever
    // different offsets. Every fifth and seventh turn adds blocks of another shape; turn 0 adds
    // both.
    for (int i = 0; many.size() < 40'000; ++i) {
        many += fmt::format("event: e{}\r\ndata: {{\"i\":{},\"s\":\"{}\"}}\n\n", i % 3, i, std::string(i % 97, 'a'));
        if (i % 5 == 0) many += ": note\ndata: [1,\ndata:  2]\nid: 9\n\n";
        if (i % 7 == 0) many += "data: {\"d\":1.5, \"e\":\"\xc3\xa9\"}\n\n";
    }
    std::vector<std::pair<const char*, std::string>> streams = {{"many blocks", many}};
    for (std::size_t at : {std::size_t{3000}, std::size_t{8191}, std::size_t{8192}, std::size_t{20'000}}) {
        // Steps back to the start of a line, so that the insertion adds a line of its own and cuts
        // none in two.
        const std::size_t line_start = many.rfind('\n', at) + 1;
        std::string bad = many;
        bad.insert(line_start, ": \xff\n");
        streams.emplace_back("a line that is not UTF-8 deep in the stream", bad);
    }
    for (Reader reader : kReaders) {
        for (const auto& [what, bytes] : streams) {
            for (std::size_t piece : {std::size_t{1000}, std::size_t{8191}, std::size_t{8193}, bytes.size()}) {
                const auto pieces = in_pieces(bytes, piece);
                ASSERT_EQ(run(reader, pieces, false), run(reference::read_events, pieces, false))
                    << what << " in pieces of " << piece;
                for (std::size_t k : {std::size_t{40}, std::size_t{41}, std::size_t{150}}) {
                    ASSERT_EQ(run(reader, pieces, false, k), run(reference::read_events, pieces, false, k))
                        << what << " in pieces of " << piece << ", cleared after event " << k;
                }
            }
        }
    }
}

// The written route is taken for the events named, and only for them.
TEST(EventReaderPassing, OnlyTheNamedEventsComeWritten) {
    // The first two blocks hold the same value, but the second is spaced differently: its written
    // text is expected in the compact form of a dump, not as it was sent.
    auto conn = Conn::over("event: keep\ndata: {\"a\":[1,\"x\"]}\n\nevent: pass\ndata: {\"a\":[1, \"x\"]}\n\n"
                           "data: {\"a\":1,\"a\":2}\n\n");
    std::atomic<bool> running{true};
    std::vector<Event> got;
    // The unnamed third block goes by "message", so it is also named for passing on and still
    // comes as a built value.
    read_events(
        conn, false, running, [&](Event&& ev) { got.push_back(std::move(ev)); },
        [](std::string_view name) { return name != "keep"; });
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].data, Json::parse(R"({"a":[1,"x"]})"));
    EXPECT_EQ(json_raw::written_text(got[1].data), std::optional<std::string_view>(R"({"a":[1,"x"]})"));
    // A repeated key is settled by the parse: the built value comes instead.
    EXPECT_EQ(got[2].data, Json::parse(R"({"a":2})"));
}

}  // namespace
}  // namespace corvex::instance::equivalence_test
