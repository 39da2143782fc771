// Splitting a byte stream from an outside program into lines, with a cap on
// the length of one line.
//
// A line longer than the cap is never held whole: what was gathered of it is
// dropped the moment the cap would be passed, and the rest of it up to its
// line feed is read past. The owner then hears once that a line was skipped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvex::claude_stream {

// 64 MiB: the longest line Claude Code may write, the line feed not counted.
inline constexpr std::size_t kMaxLine = 67'108'864;

class LineSplitter {
public:
    explicit LineSplitter(std::size_t cap = kMaxLine) : m_cap(cap) {}

    // Feeds the next bytes. Calls `on_line(std::string_view)` for every line
    // completed by them (without its line feed) and `on_skipped()` at the end
    // of every line longer than the cap. The view is valid only during the call.
    template <class OnLine, class OnSkipped>
    void feed(std::string_view bytes, OnLine&& on_line, OnSkipped&& on_skipped) {
        while (!bytes.empty()) {
            const std::size_t lf = bytes.find('\n');
            const std::string_view piece = bytes.substr(0, lf);
            if (lf == std::string_view::npos) {
                take(piece);
                return;
            }
            if (!m_skipping && m_line.empty() && piece.size() <= m_cap) {
                // The whole line is in this chunk: no copy.
                on_line(piece);
            } else {
                take(piece);
                end_line(on_line, on_skipped);
            }
            bytes.remove_prefix(lf + 1);
        }
    }

    // The stream has ended: a last line without a line feed counts as a line.
    template <class OnLine, class OnSkipped>
    void finish(OnLine&& on_line, OnSkipped&& on_skipped) {
        if (m_skipping || !m_line.empty()) end_line(on_line, on_skipped);
    }

private:
    void take(std::string_view piece) {
        if (m_skipping) return;
        if (m_line.size() + piece.size() > m_cap) {
            // Dropped at once and its memory returned: the cap bounds what is held.
            std::string().swap(m_line);
            m_skipping = true;
            return;
        }
        m_line.append(piece);
    }

    template <class OnLine, class OnSkipped>
    void end_line(OnLine& on_line, OnSkipped& on_skipped) {
        if (m_skipping) {
            m_skipping = false;
            on_skipped();
        } else {
            on_line(std::string_view(m_line));
        }
        // A large buffer is not kept for the rest of the stream.
        if (m_line.capacity() > kKeptCapacity) std::string().swap(m_line);
        else m_line.clear();
    }

    static constexpr std::size_t kKeptCapacity = 1 << 20;

    std::size_t m_cap;
    std::string m_line;
    bool m_skipping = false;
};

}  // namespace corvex::claude_stream
