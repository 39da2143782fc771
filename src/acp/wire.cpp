/*
 * Carries messages between bytes and JSON values. On the way in, `LineSplitter` cuts the stream
 * and passes each line to its callback, `read_message` sorts one line, and `answer_outcome` opens
 * an answer, using `error_text` for a failed one. On the way out, `request_message` and
 * `reply_message` build the objects. Only the splitter keeps state between calls; the lookups
 * through `find_pointer` lend pointers into the value they are given.
 */
#include "acp/wire.hpp"

#include <array>

#include "agents/classify.hpp"
#include "base/json_fast.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace corvex::acp {

namespace {

const Json* at(const Json& v, const char* pointer) { return find_pointer(v, pointer); }

const std::string* text_at(const Json& v, const char* pointer) {
    const Json* x = at(v, pointer);
    return x && x->is_string() ? x->get_ptr<const std::string*>() : nullptr;
}

// The integer `n` as a JSON integer, or its decimal text.
bool is_status(const Json* v, std::int64_t n) {
    // Callers pass 401 and 429, so the cast of `n` to unsigned changes nothing. The number 429 and
    // the text "429" both match; "429 " does not.
    if (!v) return false;
    if (v->is_number_integer() || v->is_number_unsigned()) {
        if (v->is_number_unsigned()) return v->get<std::uint64_t>() == static_cast<std::uint64_t>(n);
        return v->get<std::int64_t>() == n;
    }
    return v->is_string() && v->get<std::string>() == std::to_string(n);
}

// One match is enough: {"data":{"statusCode":"401"}} matches 401 at the second pointer. The
// error's own "code" is not among these places.
bool any_status(const Json& error, std::int64_t n) {
    for (const char* p : {"/data/status", "/data/statusCode", "/data/httpStatus", "/data/error/status"}) {
        if (is_status(at(error, p), n)) return true;
    }
    return false;
}

// The lower-cased texts of the error's type and code fields.
std::array<std::string, 4> code_words(const Json& error) {
    // Each pointer has its own slot, left empty when there is no text there; `any_word` passes
    // over empty slots.
    std::array<std::string, 4> out;
    std::size_t i = 0;
    for (const char* p : {"/data/code", "/data/type", "/data/error/type", "/data/error/code"}) {
        if (const std::string* s = text_at(error, p)) out[i] = text::lower_ascii(*s);
        ++i;
    }
    return out;
}

// Compares whole words, and `words` are already lower case, so `wanted` must be given in lower
// case.
bool any_word(const std::array<std::string, 4>& words, std::initializer_list<std::string_view> wanted) {
    for (const auto& w : words) {
        if (w.empty()) continue;
        for (auto x : wanted) {
            if (w == x) return true;
        }
    }
    return false;
}

}  // namespace

// Takes one step per turn; an empty pointer gives the value itself. The token is cut at the next
// slash before its escapes are decoded, so an escaped slash cannot split a key.
const Json* find_pointer(const Json& value, std::string_view pointer) {
    const Json* cur = &value;
    while (!pointer.empty()) {
        if (pointer.front() != '/') return nullptr;
        pointer.remove_prefix(1);
        const std::size_t end = pointer.find('/');
        const std::string_view raw = pointer.substr(0, end);
        pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
        std::string token;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // Decoding both escapes in a single pass makes "~01" the key "~1" and not a slash. A
            // "~" before any other character stays as it is.
            if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
                token.push_back(raw[i + 1] == '0' ? '~' : '/');
                ++i;
            } else {
                token.push_back(raw[i]);
            }
        }
        if (cur->is_object()) {
            auto it = cur->find(token);
            if (it == cur->end()) return nullptr;
            cur = &*it;
        } else if (cur->is_array()) {
            // At most 9 digits keep the index below 1000000000, so the sum below cannot overflow.
            if (token.empty() || token.size() > 9) return nullptr;
            std::size_t index = 0;
            for (char c : token) {
                if (!text::is_ascii_digit(c)) return nullptr;
                index = index * 10 + static_cast<std::size_t>(c - '0');
            }
            // One spelling per index: "0" is accepted, "01" is not.
            if (token.size() > 1 && token.front() == '0') return nullptr;
            if (index >= cur->size()) return nullptr;
            cur = &(*cur)[index];
        } else {
            return nullptr;
        }
    }
    return cur;
}

const std::string* find_text(const Json& value, std::string_view pointer) {
    const Json* v = find_pointer(value, pointer);
    return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// The view handed to `on_line` points into `bytes` or `m_line`, so it is good only during the
// call. Empty lines are not reported.
void LineSplitter::feed(std::string_view bytes, const OnLine& on_line) {
    while (!bytes.empty()) {
        const std::size_t nl = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, nl);
        if (!m_skipping) {
            // Tested before appending, so `m_line` never grows past the limit; a line of exactly
            // `m_max` bytes is still kept.
            if (m_line.size() + piece.size() > m_max) {
                m_skipping = true;
                m_line = std::string();  // give the memory back
            } else if (nl != std::string_view::npos && m_line.empty()) {
                if (!piece.empty()) on_line(piece);  // the common case: a whole line inside one read
            } else {
                m_line.append(piece);
            }
        }
        // `m_line` and `m_skipping` carry over to the next call, so a line split over two reads is
        // joined, and the rest of one that is too long is still dropped.
        if (nl == std::string_view::npos) return;
        if (!m_skipping && !m_line.empty()) on_line(m_line);
        m_line.clear();
        m_skipping = false;
        bytes.remove_prefix(nl + 1);
    }
}

void LineSplitter::finish(const OnLine& on_line) {
    // A line over the limit is dropped at the end of the stream too. Clearing both members leaves
    // the splitter ready for another stream.
    if (!m_skipping && !m_line.empty()) on_line(m_line);
    m_line.clear();
    m_skipping = false;
}

Incoming read_message(std::string_view line) {
    // Declared at this level because `line` may come to view into it, and must stay good until the
    // parse is done.
    std::string decoded;
    if (!utf8::valid(line)) {
        decoded = utf8::lossy(line);
        line = decoded;
    }
    line = text::trim_ascii(line);
    if (line.empty()) return {};
    // What the sorting and the answer's outcome read; "jsonrpc" and any
    // extension member are checked but never built.
    static constexpr std::array<std::string_view, 5> kKept = {"id", "method", "params", "result", "error"};
    auto parsed = parse_json_kept(line, kKept);
    if (!parsed || !parsed->is_object()) return {};
    Json& msg = *parsed;

    std::optional<std::string> method;
    if (auto it = msg.find("method"); it != msg.end() && it->is_string()) method = it->get<std::string>();
    Json id(nullptr);
    if (auto it = msg.find("id"); it != msg.end()) id = std::move(it.value());
    const bool has_id = !id.is_null();

    // Moves the params out of `msg`, so it may run only once per message.
    auto take_params = [&] {
        auto it = msg.find("params");
        return it == msg.end() ? Json(nullptr) : std::move(*it);
    };

    // Without a method the message can only be an answer, and needs an id that fits the unsigned
    // ids of `request_message`: 7 is taken, while "7", 7.0 and -1 give nothing. With a method, the
    // id alone tells a request from a notification.
    if (!method) {
        if (!has_id) return {};
        std::uint64_t number = 0;
        if (id.is_number_unsigned()) {
            number = id.get<std::uint64_t>();
        } else if (id.is_number_integer() && id.get<std::int64_t>() >= 0) {
            number = static_cast<std::uint64_t>(id.get<std::int64_t>());
        } else {
            return {};
        }
        return AnswerMsg{number, std::move(msg)};
    }
    if (!has_id) return NotificationMsg{std::move(*method), take_params()};
    return RequestMsg{std::move(id), std::move(*method), take_params()};
}

std::expected<Json, std::string> answer_outcome(Json& message) {
    // Looked at first, so an error wins over a result in the same message. The result is moved out
    // below, and a second call would find null.
    if (auto err = message.find("error"); err != message.end()) return std::unexpected(error_text(*err));
    auto result = message.find("result");
    return result == message.end() ? Json(nullptr) : std::move(*result);
}

std::string error_text(const Json& error) {
    std::string text = "error";
    if (error.is_object()) {
        if (auto m = error.find("message"); m != error.end() && m->is_string()) text = m->get<std::string>();
    }
    // The details are the text at "details" inside "data", or "data" itself when that is a string.
    const std::string* details = text_at(error, "/data/details");
    if (!details) details = text_at(error, "/data");
    if (details && !details->empty()) text += ": " + *details;

    const auto words = code_words(error);
    std::optional<std::string_view> reason;
    if (any_status(error, 401)) {
        reason = "authentication_failed";
    } else if (any_word(words, {"invalid_api_key", "authentication_error", "authentication_failed"})) {
        reason = "authentication_failed";
    } else if (any_word(words, {"insufficient_quota", "billing_error"})) {
        reason = "billing_error";
    }
    // A message "Quota" with the data code "insufficient_quota" becomes "billing_error: Quota",
    // unless `access_reason` already finds a reason in the text. In that case the rate limit check
    // below still runs.
    if (reason && !agents::access_reason(text)) return std::string(*reason) + ": " + text;

    // Unlike the 401 test above, this one also accepts the status as the error's own "code".
    const bool rate_limited =
        is_status(at(error, "/code"), 429) || any_status(error, 429) ||
        any_word(words, {"rate_limit", "usage_limit", "rate_limit_error", "resource_exhausted", "rate_limit_exceeded"});
    if (rate_limited && !agents::limit_text(text)) return "Rate limit: " + text;
    return text;
}

Json request_message(std::uint64_t id, std::string_view method, Json params) {
    Json msg = Json::object();
    msg["jsonrpc"] = "2.0";
    msg["id"] = id;
    msg["method"] = method;
    msg["params"] = std::move(params);
    return msg;
}

// The id goes back as it was received, so a text id stays text. The reply holds either "result" or
// "error", never both.
Json reply_message(const Json& id, Outcome outcome) {
    Json msg = Json::object();
    msg["jsonrpc"] = "2.0";
    msg["id"] = id;
    if (outcome) {
        msg["result"] = std::move(*outcome);
    } else {
        Json err = Json::object();
        err["code"] = outcome.error().code;
        err["message"] = std::move(outcome.error().message);
        msg["error"] = std::move(err);
    }
    return msg;
}

}  // namespace corvex::acp
