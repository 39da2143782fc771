#include "knowledge/facts.hpp"

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace corvex::knowledge {
namespace {

constexpr std::string_view kConflicting = "[conflicting]";
constexpr std::size_t kStatementChars = 600;

const Json* member(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

const std::string* text_at(const Json& obj, const char* key) {
    const Json* v = member(obj, key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::string_view ltrim(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        auto c = utf8::next(text, next);
        if (!c || !utf8::is_space(*c)) break;
        pos = next;
    }
    return text.substr(pos);
}

// "session " and the first 12 characters, or the reference itself when it
// holds a colon.
std::string session_source(const std::string& ref) {
    if (ref.find(':') != std::string::npos) return ref;
    return "session " + utf8::first_chars(ref, 12);
}

std::optional<std::string> anchor_text(const Json& fact, bool file_too) {
    const Json* anchors = member(fact, "anchors");
    if (!anchors || !anchors->is_array() || anchors->empty()) return std::nullopt;
    const Json& first = anchors->front();
    auto path = nonblank(first, "path");
    if (!path && file_too) path = nonblank(first, "file");
    if (!path) return std::nullopt;
    if (auto symbol = nonblank(first, "symbol")) return *path + "#" + *symbol;
    return path;
}

bool trimmed_is(const Json& obj, const char* key, std::string_view word) {
    const std::string* t = text_at(obj, key);
    return t && utf8::trim(*t) == word;
}

Json record(const std::string& statement, const Json& fact, const char* status, std::optional<const char*> reason,
            const std::string& source, const char* source_kind, const std::string& updated, bool automatic) {
    Json r = Json::object();
    r["text"] = one_line(statement, kStatementChars);
    r["category"] = nonblank(fact, "category").value_or("fact");
    if (auto key = nonblank(fact, "key")) {
        r["key"] = *key;
    } else {
        r["key"] = nullptr;
    }
    r["status"] = status;
    if (reason) {
        r["reason"] = *reason;
    } else {
        r["reason"] = nullptr;
    }
    r["source"] = source;
    r["source_kind"] = source_kind;
    r["updated"] = updated;
    r["auto"] = automatic;
    return r;
}

}  // namespace

std::optional<std::string> nonblank(const Json& obj, const char* key) {
    const std::string* t = text_at(obj, key);
    if (!t) return std::nullopt;
    const std::string_view trimmed = utf8::trim(*t);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string one_line(std::string_view text, std::size_t max) {
    std::string out;
    bool gap = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        auto c = utf8::next(text, pos);
        if (c && utf8::is_space(*c)) {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out += ' ';
        gap = false;
        out.append(text.substr(start, pos - start));
    }
    if (utf8::count(out) <= max) return out;
    if (max == 0) return {};
    return utf8::first_chars(out, max - 1) + "\u2026";
}

std::string unwrap_foreign(std::string_view text) {
    const std::string_view trimmed = utf8::trim(text);
    if (trimmed.size() >= 14 && trimmed.starts_with("<<foreign-data")) {
        std::vector<std::string_view> lines;
        std::size_t from = 0;
        for (;;) {
            const std::size_t nl = trimmed.find('\n', from);
            lines.push_back(trimmed.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
            if (nl == std::string_view::npos) break;
            from = nl + 1;
        }
        if (lines.size() >= 3 && lines.back().starts_with("<<end-foreign-data")) {
            std::string inner;
            for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
                if (i > 2) inner += '\n';
                inner.append(lines[i]);
            }
            if (lines[1].starts_with("(Data from another party")) return std::string(utf8::trim(inner));
            std::string whole(lines[1]);
            whole += '\n';
            whole += inner;
            return std::string(utf8::trim(whole));
        }
    }
    return std::string(trimmed);
}

bool sourced(const Json& origin) {
    auto kind = nonblank(origin, "kind");
    if (!kind) return false;
    if (*kind == "provider") return true;
    if (*kind != "derived") return false;
    const Json* source = member(origin, "source");
    if (!source || !source->is_array() || source->empty()) return false;
    for (const Json& step : *source) {
        if (!sourced(step)) return false;
    }
    return true;
}

bool machine_derived(const Json& fact) {
    if (const std::string* c = text_at(fact, "category"); c && ltrim(*c).starts_with("auto:")) return true;
    if (const std::string* k = text_at(fact, "key"); k && ltrim(*k).starts_with("auto:")) return true;
    if (trimmed_is(fact, "source_session", "auto-capture")) return true;
    if (trimmed_is(fact, "category", "finding")) {
        const std::string* value = text_at(fact, "value");
        const std::string_view statement = value ? utf8::trim(*value) : std::string_view{};
        for (std::string_view verb : {"Read ", "Modified ", "Edited ", "Wrote ", "Created ", "Opened "}) {
            if (statement.starts_with(verb)) return true;
        }
    }
    return false;
}

std::optional<Json> service_fact(const Json& fact) {
    auto text = nonblank(fact, "text");
    if (!text) return std::nullopt;
    std::string statement = unwrap_foreign(*text);
    bool contradicted = false;
    if (statement.size() >= kConflicting.size() && statement.starts_with(kConflicting)) {
        statement = std::string(utf8::trim(std::string_view(statement).substr(kConflicting.size())));
        contradicted = true;
    }
    if (statement.empty()) return std::nullopt;

    std::optional<std::string> kind, ref;
    if (const Json* source = member(fact, "source"); source && source->is_object()) {
        kind = nonblank(*source, "kind");
        ref = nonblank(*source, "ref");
    }

    const auto status = nonblank(fact, "status");
    const auto review = nonblank(fact, "review");
    const auto origin = nonblank(fact, "origin");
    const char* st = "provisional";
    std::optional<const char*> reason = "no source";
    if (contradicted || trimmed_is(fact, "status", "conflicting")) {
        st = "conflicting", reason = "contradicted";
    } else if (review == "gone") {
        reason = "code gone";
    } else if (review == "to_verify") {
        reason = "to verify";
    } else if (status == "verified") {
        st = "verified", reason = std::nullopt;
    } else if (status == "outdated") {
        reason = "outdated";
    } else if (status == "provisional") {
        reason = "not observed";
    } else if (origin == "derived" || origin == "provider") {
        st = "verified", reason = std::nullopt;
    }

    std::string source = "unknown";
    const char* source_kind = "none";
    const auto anchor = anchor_text(fact, false);
    if (kind == "vault") {
        source = std::string(utf8::trim("Cloud " + ref.value_or(""))), source_kind = "cloud";
    } else if (kind == "provider" && ref) {
        source = *ref, source_kind = "provider";
    } else if (anchor) {
        source = *anchor, source_kind = "code";
    } else if (kind == "session" && ref) {
        source = session_source(*ref), source_kind = "session";
    } else if (kind == "import" && ref) {
        source = *ref, source_kind = "ref";
    }

    std::string updated;
    if (auto u = nonblank(fact, "updated")) {
        updated = *u;
    } else if (const std::string* created = text_at(fact, "created")) {
        updated = std::string(utf8::trim(*created));
    }
    const bool automatic =
        trimmed_is(fact, "category", "code_health") || (ref && ref->size() >= 7 && ref->starts_with("fabric:"));
    return record(statement, fact, st, reason, source, source_kind, updated, automatic);
}

std::optional<Json> export_fact(const Json& fact) {
    auto value = nonblank(fact, "value");
    if (!value) return std::nullopt;

    std::optional<std::string> vault;
    if (auto from = nonblank(fact, "imported_from"); from && from->size() >= 11) {
        std::optional<std::string_view> rest;
        if (from->starts_with("cloud-repo:")) {
            rest = std::string_view(*from).substr(11);
        } else if (from->size() > 11 && from->starts_with("cloud-vault:")) {
            rest = std::string_view(*from).substr(12);
        }
        if (rest) {
            const std::string_view r = utf8::trim(*rest);
            const std::size_t at = r.rfind("@r");
            if (r.empty()) {
                vault = "Shared vault";
            } else if (at != std::string_view::npos && at > 0) {
                vault = std::string(r.substr(0, at));
            } else {
                vault = std::string(r);
            }
        }
    }

    const std::string body = unwrap_foreign(*value);
    const bool marked = body.size() >= kConflicting.size() && body.starts_with(kConflicting);
    const Json* review = member(fact, "review");
    const std::string* review_state = review ? text_at(*review, "state") : nullptr;
    const auto status = nonblank(fact, "status");
    const char* st = "provisional";
    std::optional<const char*> reason;
    if (review_state && *review_state == "to_verify") {
        reason = "to verify";
    } else if (review_state && *review_state == "contradicted") {
        st = "conflicting", reason = "contradicted";
    } else if (marked) {
        st = "conflicting", reason = "contradicted";
    } else if (status == "verified") {
        st = "verified";
    } else if (status == "assumption") {
        reason = "assumption";
    } else if (!vault) {
        const Json* origin = member(fact, "origin");
        if (origin && sourced(*origin)) {
            st = "verified";
        } else {
            reason = "no source";
        }
    } else if (auto evidence = nonblank(fact, "evidence"); evidence && *evidence != "observed") {
        reason = "not observed";
    } else {
        st = "verified";
    }

    const std::string statement =
        marked ? std::string(utf8::trim(std::string_view(body).substr(kConflicting.size()))) : body;
    if (statement.empty()) return std::nullopt;

    std::optional<std::pair<std::string, const char*>> src;
    if (vault) src.emplace("Cloud " + *vault, "cloud");
    if (!src) {
        const Json* origin = member(fact, "origin");
        const Json* from = origin ? member(*origin, "source") : nullptr;
        if (origin && trimmed_is(*origin, "kind", "provider") && from && from->is_object()) {
            std::string joined;
            for (const char* part : {"provider", "resource", "item_id"}) {
                if (auto t = nonblank(*from, part)) {
                    if (!joined.empty()) joined += " \u00b7 ";
                    joined += *t;
                }
            }
            if (!joined.empty()) src.emplace(joined, "provider");
        }
    }
    if (!src) {
        if (const Json* refs = member(fact, "refs"); refs && refs->is_array()) {
            for (const Json& r : *refs) {
                if (!r.is_string()) continue;
                const std::string_view t = utf8::trim(r.get_ref<const std::string&>());
                if (!t.empty()) src.emplace(std::string(t), "ref");
                break;
            }
        }
    }
    if (!src) {
        if (auto anchor = anchor_text(fact, true)) src.emplace(*anchor, "code");
    }
    if (!src) {
        if (auto key = nonblank(fact, "key"); key && !key->starts_with("auto:") &&
                                              key->find_first_of("/#") != std::string::npos &&
                                              key->find(' ') == std::string::npos) {
            src.emplace(*key, "code");
        }
    }
    if (!src) {
        if (auto session = nonblank(fact, "source_session")) {
            src.emplace(*session == "auto-capture" ? *session : session_source(*session), "session");
        }
    }
    if (!src) src.emplace("unknown", "none");

    std::string updated;
    for (const char* key : {"changed_at", "last_confirmed", "created_at"}) {
        if (auto t = nonblank(fact, key); t && *t >= updated) updated = *t;
    }
    const auto session = nonblank(fact, "source_session");
    const bool automatic = trimmed_is(fact, "category", "code_health") ||
                           (session && session->size() >= 7 && session->starts_with("fabric:"));
    return record(statement, fact, st, reason, src->first, src->second, updated, automatic);
}

}  // namespace corvex::knowledge
