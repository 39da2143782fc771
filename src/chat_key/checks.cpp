/*
 * Guards signing by rebuilding what ought to be signed and comparing, instead of judging the text
 * handed over. check_publish sends the person's fields through person_frame, which picks
 * post_frame, dm_frame or bus_frame by kind; each gives none at the first broken rule, else a new
 * frame whose canonical text must equal the input after the prefix. The id validators and the
 * member and allowed helpers also serve is_turn_on, which checks a statement in place. A refusal
 * doesn't say which rule broke.
 */
#include "chat_key/checks.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/utf8.hpp"
#include "chat_key/canonical.hpp"
#include "chat_key/prefixes.hpp"

namespace corvex::chat_key {
namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_any_hex(char c) { return is_lower_hex(c) || (c >= 'A' && c <= 'F'); }

bool all_lower_hex(std::string_view s) {
    for (char c : s)
        if (!is_lower_hex(c)) return false;
    return true;
}

// Changes ASCII letters only and ignores the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool not_blank(std::string_view s) { return !utf8::trim(s).empty(); }

// The type test has to come first, since get_ref throws when the value is not a string.
bool non_blank_string(const Json& v) { return v.is_string() && not_blank(v.get_ref<const std::string&>()); }

bool uuid_string(const Json& v) { return v.is_string() && is_uuid(v.get_ref<const std::string&>()); }

// Crockford Base32: digits and upper-case letters without I, L, O and U.
bool is_crockford26(std::string_view s) {
    if (s.size() != 26) return false;
    for (char c : s) {
        const bool digit = c >= '0' && c <= '9';
        const bool letter = c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U';
        if (!digit && !letter) return false;
    }
    return true;
}

// One unknown name fails the whole object, so a field is refused rather than silently dropped from
// what gets signed. An empty object passes; callers test for required members themselves.
bool allowed(const Json& fields, std::initializer_list<std::string_view> names) {
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        bool known = false;
        for (auto n : names) known = known || it.key() == n;
        if (!known) return false;
    }
    return true;
}

// The pointer leads into `object`. Null means absent, while a member holding JSON null gives a
// real pointer; is_turn_on relies on that difference.
const Json* member(const Json& object, std::string_view name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// The instance id comes from the caller, and a field of that name fails the allowed list, so a
// message can't set its own.
std::optional<Json> post_frame(const Json& f, std::string_view instance_id) {
    if (!allowed(f, {"client_msg_id", "channel", "body", "mentions", "parent_id", "orchestrator"})) return {};
    const Json* id = member(f, "client_msg_id");
    const Json* channel = member(f, "channel");
    const Json* body = member(f, "body");
    if (!id || !id->is_string() || !is_uuid_v4(id->get_ref<const std::string&>())) return {};
    if (!channel || !uuid_string(*channel)) return {};
    if (!body || !non_blank_string(*body)) return {};
    const Json* parent = member(f, "parent_id");
    // An optional member may be absent, but once present it must be valid; an explicit null is
    // refused too.
    if (parent && !uuid_string(*parent)) return {};
    const Json* orchestrator = member(f, "orchestrator");
    if (orchestrator && !orchestrator->is_boolean()) return {};
    Json frame = Json::object();
    frame["t"] = "chat.message";
    frame["channel_id"] = *channel;
    frame["body"] = *body;
    frame["client_msg_id"] = *id;
    // An absent optional member stays out of the frame. Writing it as null would alter the
    // canonical text and break the comparison in check_publish.
    if (const Json* mentions = member(f, "mentions")) frame["mentions"] = *mentions;
    if (parent) frame["parent_id"] = *parent;
    if (orchestrator) frame["orchestrator"] = *orchestrator;
    frame["instance_id"] = instance_id;
    return frame;
}

std::optional<Json> dm_frame(const Json& f, std::string_view instance_id) {
    if (!allowed(f, {"client_msg_id", "members"})) return {};
    const Json* id = member(f, "client_msg_id");
    const Json* members = member(f, "members");
    if (!id || !id->is_string() || !is_uuid_v4(id->get_ref<const std::string&>())) return {};
    // At least one member is needed, and a single malformed id refuses the whole list.
    if (!members || !members->is_array() || members->empty()) return {};
    for (const auto& m : *members)
        if (!uuid_string(m)) return {};
    Json frame = Json::object();
    frame["t"] = "chat.dm";
    frame["members"] = *members;
    frame["client_msg_id"] = *id;
    frame["instance_id"] = instance_id;
    return frame;
}

std::optional<Json> bus_frame(const Json& f, std::string_view instance_id) {
    if (!allowed(f, {"client_msg_id", "to", "message", "category", "thread_id", "reply_to", "project_root"})) return {};
    const Json* id = member(f, "client_msg_id");
    // Bus messages carry a 26-character id here, where posts and direct messages need a version 4
    // UUID.
    if (!id || !id->is_string() || !is_crockford26(id->get_ref<const std::string&>())) return {};
    const Json* to = member(f, "to");
    if (!to) return {};
    // Both accepted spellings of the recipient end as one string: "a" and ["a"] each give "a". An
    // empty list or one with two names is refused.
    Json to_text;
    if (to->is_string()) {
        to_text = *to;
    } else if (to->is_array() && to->size() == 1 && (*to)[0].is_string()) {
        to_text = (*to)[0];
    } else {
        return {};
    }
    const Json* message = member(f, "message");
    if (!message || !non_blank_string(*message)) return {};
    const Json* category = member(f, "category");
    if (!category || !category->is_string()) return {};
    const auto& cat = category->get_ref<const std::string&>();
    // Length is measured with utf8::count, not in bytes, and the limits are inclusive: a question
    // of 4000 passes and one of 4001 is refused. The category also picks the member that carries
    // the message, text or step.
    const std::size_t chars = utf8::count(message->get_ref<const std::string&>());
    Json body = Json::object();
    if (cat == "question") {
        if (chars > 4000) return {};
        body["text"] = *message;
    } else if (cat == "progress") {
        if (chars > 300) return {};
        body["step"] = *message;
    } else {
        return {};
    }
    for (const char* name : {"thread_id", "reply_to"}) {
        const Json* v = member(f, name);
        if (v && !(v->is_string() && is_msg_id(v->get_ref<const std::string&>()))) return {};
    }
    Json frame = Json::object();
    frame["t"] = "place.publish";
    frame["schema"] = "corvex.cloud.bus/v2";
    frame["sender"] = Json{{"kind", "person"}};
    frame["to"] = to_text;
    frame["type"] = *category;
    frame["body"] = std::move(body);
    frame["client_msg_id"] = *id;
    if (const Json* v = member(f, "thread_id")) frame["thread_id"] = *v;
    if (const Json* v = member(f, "reply_to")) frame["reply_to"] = *v;
    frame["instance_id"] = instance_id;
    return frame;
}

bool vault_id_text(const Json& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    return is_hex32(s) || is_uuid(s);
}

}  // namespace

bool is_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') return false;
        } else if (!is_lower_hex(s[i])) {
            return false;
        }
    }
    return true;
}

bool is_uuid_v4(std::string_view s) {
    // In the hyphenated form, index 14 holds the version digit and index 19 the variant digit.
    return is_uuid(s) && s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

// The prefix takes 4 characters and the digits 16, hence 20. Testing the size first keeps substr
// in range.
bool is_msg_id(std::string_view s) { return s.size() == 20 && s.starts_with("msg_") && all_lower_hex(s.substr(4)); }

bool is_hex32(std::string_view s) { return s.size() == 32 && all_lower_hex(s); }

std::optional<std::string> canonical_instance(std::string_view id) {
    std::string_view rest = id;
    if (id.size() > 4 && id.starts_with("inst_")) rest = id.substr(5);
    std::string digits;
    for (char c : rest)
        if (c != '-') digits.push_back(lower(c));
    if (digits.size() != 32) return std::nullopt;
    for (char c : digits)
        if (!is_any_hex(c)) return std::nullopt;
    // The digit count above ignored hyphens, so text that has them is checked again as a whole. A
    // hyphen in the wrong place gives none, and so does "inst_" before a hyphenated id, which
    // makes 41 characters instead of 36.
    if (id.find('-') != std::string_view::npos) {
        if (id.size() != 36) return std::nullopt;
        std::string lowered(id);
        for (auto& c : lowered) c = lower(c);
        if (!is_uuid(lowered)) return std::nullopt;
    }
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
           "-" + digits.substr(20);
}

std::optional<Json> person_frame(const PersonPublish& message, std::string_view instance_id) {
    const Json& f = message.fields;
    // Testing for an object first matters, because the builders look members up by name.
    if (!f.is_object() || f.empty()) return std::nullopt;
    const Json* id = member(f, "client_msg_id");
    if (!id || !non_blank_string(*id)) return std::nullopt;
    if (message.kind == "post") return post_frame(f, instance_id);
    if (message.kind == "dm") return dm_frame(f, instance_id);
    if (message.kind == "bus") return bus_frame(f, instance_id);
    return std::nullopt;
}

Status check_publish(std::string_view signing_input, const PersonPublish& message, std::string_view instance_id) {
    const auto refuse = [] { return fail(std::string(kNotYourMessage)); };
    if (signing_input.size() < kChatSignPrefix.size() || !signing_input.starts_with(kChatSignPrefix)) return refuse();
    // The id must already be in the form canonical_instance returns; upper-case or unhyphenated
    // ids are refused here.
    if (!is_uuid(instance_id)) return refuse();
    auto frame = person_frame(message, instance_id);
    if (!frame) return refuse();
    const std::string_view rest = signing_input.substr(kChatSignPrefix.size());
    const Json* category = member(message.fields, "category");
    // bus_frame allows no deadline among the person's fields, so one in the input is copied into
    // the expected frame before comparing, once its type is checked. A null deadline isn't copied,
    // so the comparison then fails.
    if (message.kind == "bus" && category && *category == "question") {
        auto sent = parse_json(rest);
        if (!sent) return refuse();
        if (sent->is_object()) {
            auto body = sent->find("body");
            if (body != sent->end() && body->is_object()) {
                auto deadline = body->find("deadline");
                if (deadline != body->end() && !deadline->is_null()) {
                    // Only an unsigned integer as written: the parser keeps a
                    // plain non-negative integer unsigned and anything with a
                    // sign, fraction or exponent otherwise.
                    if (!deadline->is_number_unsigned()) return refuse();
                    (*frame)["body"]["deadline"] = *deadline;
                }
            }
        }
    }
    // The text is compared, not the parsed value, so a difference in spacing, member order,
    // escapes or repeated members is refused as well.
    const std::string expected = canonical(*frame);
    if (expected.size() != rest.size() || expected != rest) return refuse();
    return {};
}

bool is_turn_on(const Json& s) {
    if (!s.is_object() || s.empty()) return false;
    // An unknown member makes the statement invalid, so nothing unexpected is signed along with
    // the known ones.
    if (!allowed(s, {"schema", "active", "vaults", "daily_budget", "prev_optin_id"})) return false;
    const Json* schema = member(s, "schema");
    if (!schema || *schema != "corvex.cloud.instance-optin-on/v1") return false;
    const Json* active = member(s, "active");
    if (!active || !active->is_boolean() || !active->get<bool>()) return false;
    const Json* vaults = member(s, "vaults");
    if (!vaults || !vaults->is_array() || vaults->empty()) return false;
    // Each id is compared with those before it, so a repeated vault id fails the statement.
    for (std::size_t i = 0; i < vaults->size(); ++i) {
        if (!vault_id_text((*vaults)[i])) return false;
        for (std::size_t j = 0; j < i; ++j)
            if ((*vaults)[j] == (*vaults)[i]) return false;
    }
    // The budget is optional, and so are both of its members, but a value that is present must be
    // a whole number of zero or more. 5 passes, while 5.0 and -1 fail.
    if (const Json* budget = member(s, "daily_budget")) {
        if (!budget->is_object() || !allowed(*budget, {"tokens", "tasks"})) return false;
        for (const auto& v : *budget) {
            // Both integer types are tested because a non-negative number set from a signed value
            // is stored as signed, while a parsed one is unsigned.
            const bool whole = v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
            if (!whole) return false;
        }
    }
    const Json* prev = member(s, "prev_optin_id");
    // The member must be there even when there is no earlier id; null says so. Leaving it out
    // fails.
    if (!prev) return false;
    if (prev->is_null()) return true;
    if (!prev->is_string()) return false;
    const auto& p = prev->get_ref<const std::string&>();
    return p.size() == 36 && p.starts_with("opt_") && is_hex32(p.substr(4));
}

bool same_optional(const Json* member, const std::optional<std::string>& typed) {
    // Blank typed text counts as nothing typed. Typing " high " needs exactly "high" in the
    // statement, while typing two spaces needs the member absent or null.
    const std::string_view wanted = typed ? utf8::trim(*typed) : std::string_view{};
    if (!wanted.empty()) return member && member->is_string() && member->get_ref<const std::string&>() == wanted;
    return !member || member->is_null();
}

bool task_proposal_checked(const Json& statement, std::string_view name) {
    // A statement that isn't an object gives false without a lookup.
    const Json* v = statement.is_object() ? member(statement, name) : nullptr;
    return v && non_blank_string(*v);
}

}  // namespace corvex::chat_key
