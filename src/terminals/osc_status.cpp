#include "terminals/osc_status.hpp"

#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "command/call.hpp"

namespace corvex::osc_status {

namespace {

constexpr char kEsc = 0x1B;
constexpr char kBel = 0x07;
constexpr char kCan = 0x18;
constexpr char kSub = 0x1A;
constexpr size_t kMaxBody = 1024;
constexpr size_t kMaxNumber = 8;
constexpr size_t kMaxMessageChars = 200;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 1 to `max_digits` ASCII digits; their value.
std::optional<unsigned> small_number(std::string_view s, size_t max_digits) {
    if (s.empty() || s.size() > max_digits) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
}


std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]);
            int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// Characters that print as nothing and could hide text in a status line.
bool is_invisible(char32_t c) {
    struct Range { char32_t lo, hi; };
    static constexpr Range kRanges[] = {
        {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},
        {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
        {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},
        {0x202A, 0x202E},   {0x2060, 0x206F},   {0x2800, 0x2800},   {0x3164, 0x3164},
        {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF9, 0xFFFB},
        {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
        {0x1D173, 0x1D17A}, {0xE0000, 0xE007F}, {0xE0100, 0xE01EF},
    };
    for (const auto& r : kRanges)
        if (c >= r.lo && c <= r.hi) return true;
    return false;
}

}  // namespace

std::expected<OscState, std::string> state_from_json(const Json& v) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (auto st = parse_state_word(s)) return *st;
        return std::unexpected(fmt::format(
            "unknown variant `{}`, expected one of `working`, `waiting`, `done`, `error`", s));
    }
    if (v.is_number_unsigned() || v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i >= 0 && i < 4) return static_cast<OscState>(i);
        return std::unexpected(
            fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 4", i));
    }
    return std::unexpected(std::string("expected a state name or a variant index"));
}

std::string clean_message(std::string_view raw) {
    const std::string text = utf8::lossy(percent_decode(raw));
    std::string out;
    size_t written = 0;
    bool pending_space = false;
    size_t pos = 0;
    while (auto next = utf8::next(text, pos)) {
        const char32_t c = *next;
        if (written >= kMaxMessageChars) break;
        if (utf8::is_space(c)) {
            pending_space = true;
            continue;
        }
        if (utf8::is_control(c) || is_invisible(c)) continue;
        if (pending_space && written > 0) {
            out.push_back(' ');
            if (++written >= kMaxMessageChars) break;
        }
        pending_space = false;
        utf8::append(out, c);
        ++written;
    }
    return out;
}

std::optional<Report> parse(std::string_view body) {
    Report r;
    size_t start = 0;
    while (start <= body.size()) {
        size_t end = body.find(';', start);
        if (end == std::string_view::npos) end = body.size();
        std::string_view field = body.substr(start, end - start);
        start = end + 1;
        size_t eq = field.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = field.substr(0, eq);
        std::string_view value = field.substr(eq + 1);
        if (key.empty() || key.size() > 8) continue;
        if (key == "v") {
            auto v = small_number(value, 4);
            if (!v || *v != 1) return std::nullopt;
        } else if (key == "state") {
            auto st = parse_state_word(value);
            if (!st) return std::nullopt;
            r.state = st;
        } else if (key == "msg") {
            std::string m = clean_message(value);
            if (m.empty()) r.msg.reset(); else r.msg = std::move(m);
        } else if (key == "progress") {
            auto p = small_number(value, 3);
            if (p && *p <= 100) r.progress = static_cast<std::uint8_t>(*p); else r.progress.reset();
        }
    }
    if (!r.state && !r.msg && !r.progress) return std::nullopt;
    return r;
}

void Scanner::finish_body(std::vector<Report>& out) {
    if (auto r = parse(m_body)) out.push_back(std::move(*r));
    m_body.clear();
    m_state = S::Ground;
}

std::vector<Report> Scanner::feed(std::string_view bytes) {
    std::vector<Report> out;
    const char* data = bytes.data();
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const char b = data[i];
        switch (m_state) {
        case S::Ground: {
            // Outside a sequence only ESC matters: find it in one pass.
            const void* esc = std::memchr(data + i, kEsc, n - i);
            if (!esc) return out;
            i = static_cast<size_t>(static_cast<const char*>(esc) - data) + 1;
            m_state = S::Escape;
            continue;
        }
        case S::Escape:
            if (b == ']') {
                m_number.clear();
                m_state = S::Number;
            } else if (b != kEsc) {
                m_state = S::Ground;
            }
            break;
        case S::Number:
            if (is_digit(b) && m_number.size() < kMaxNumber) {
                m_number.push_back(b);
            } else if (b == ';' && m_number == "7501") {
                m_body.clear();
                m_state = S::Body;
            } else if (b == kEsc) {
                m_state = S::Escape;
            } else {
                m_state = S::Ground;
            }
            break;
        case S::Body: {
            const auto u = static_cast<unsigned char>(b);
            if (b == kBel) {
                finish_body(out);
            } else if (b == kCan || b == kSub) {
                m_body.clear();
                m_state = S::Ground;
            } else if (b == kEsc) {
                m_state = S::BodyEscape;
            } else if (u < 0x20 || u == 0x7F) {
                // ignored inside a body
            } else if (m_body.size() < kMaxBody) {
                m_body.push_back(b);
            } else {
                m_body.clear();
                m_state = S::Overlong;
            }
            break;
        }
        case S::BodyEscape:
            if (b == '\\') {
                finish_body(out);
                break;
            }
            m_body.clear();
            m_state = S::Escape;
            continue;  // the same byte again, as the byte after a fresh ESC
        case S::Overlong:
            if (b == kBel || b == kCan || b == kSub) {
                m_body.clear();
                m_state = S::Ground;
            } else if (b == kEsc) {
                m_state = S::OverlongEscape;
            }
            break;
        case S::OverlongEscape:
            if (b == '\\') {
                m_body.clear();
                m_state = S::Ground;
                break;
            }
            m_state = S::Escape;
            continue;
        }
        ++i;
    }
    return out;
}

Clock::time_point Tap::deadline(Clock::time_point now) const {
    return last_at ? *last_at + kInterval : now;
}

Report Tap::pass(Report report, Clock::time_point now) {
    last = report;
    last_at = now;
    if (report.state) last_state = report.state;
    return report;
}

std::optional<Report> Tap::take_due(Clock::time_point now) {
    if (!held || now < deadline(now)) return std::nullopt;
    Report r = std::move(*held);
    held.reset();
    return pass(std::move(r), now);
}

std::optional<Report> Tap::offer(std::optional<Report> report, Clock::time_point now) {
    if (!report) return take_due(now);
    if (last && *report == *last) {
        held.reset();
        return std::nullopt;
    }
    const bool same_state = !report->state || report->state == last_state;
    if (same_state && last_at && now - *last_at < kInterval) {
        held = std::move(report);
        return std::nullopt;
    }
    held.reset();
    return pass(std::move(*report), now);
}

agents::AgentEnvelope envelope(const std::string& id, const Report& report) {
    return agents::AgentEnvelope{
        .ws_session = id,
        .agent_session_id = std::nullopt,
        .agent = "",
        .driver = "osc",
        .event = agents::ev::Status{.state = report.state, .msg = report.msg, .progress = report.progress},
        .raw = std::nullopt,
    };
}

void emit(command::Host* host, const std::string& id, const Report& report) {
    // The timer thread may run on after the terminal's host has retired.
    (void)command::with_live_host(host, [&](command::Host& h) { agents::emit(&h, envelope(id, report)); });
}

std::shared_ptr<Timer> steady_timer() {
    class Steady final : public Timer {
    public:
        Clock::time_point now() override { return Clock::now(); }
        void sleep_until(Clock::time_point deadline) override { std::this_thread::sleep_until(deadline); }
    };
    static const std::shared_ptr<Timer> timer = std::make_shared<Steady>();
    return timer;
}

struct Pump::Shared {
    command::Host* host;
    std::string id;
    std::shared_ptr<Timer> timer;
    std::mutex mutex;
    Scanner scanner;
    Tap tap;
    std::atomic<bool> armed{false};
};

Pump::Pump(command::Host* host, std::string id, std::shared_ptr<Timer> timer) : m_shared(std::make_shared<Shared>()) {
    m_shared->host = host;
    m_shared->id = std::move(id);
    m_shared->timer = timer ? std::move(timer) : steady_timer();
}

Pump::~Pump() {
    // The timer thread may outlive the pump by one sleep; with nothing held it
    // ends without emitting.
    std::lock_guard lock(m_shared->mutex);
    m_shared->tap.held.reset();
}

void Pump::feed(std::string_view bytes) {
    Shared& s = *m_shared;
    bool held;
    {
        std::lock_guard lock(s.mutex);
        auto now = s.timer->now();
        auto reports = s.scanner.feed(bytes);
        std::optional<Report> last;
        if (!reports.empty()) last = std::move(reports.back());
        if (auto due = s.tap.offer(std::move(last), now)) emit(s.host, s.id, *due);
        held = s.tap.held.has_value();
    }
    if (held && !s.armed.exchange(true)) arm(m_shared);
}

void Pump::arm(std::shared_ptr<Shared> shared) {
    try {
        std::thread([shared] {
            Shared& s = *shared;
            for (;;) {
                Clock::time_point deadline;
                {
                    std::lock_guard lock(s.mutex);
                    if (!s.tap.held) {
                        s.armed = false;
                        return;
                    }
                    deadline = s.tap.deadline(s.timer->now());
                }
                s.timer->sleep_until(deadline);
                std::lock_guard lock(s.mutex);
                if (auto due = s.tap.take_due(s.timer->now())) emit(s.host, s.id, *due);
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread: the held report goes out with the next chunk instead.
        shared->armed = false;
    }
}

}  // namespace corvex::osc_status
