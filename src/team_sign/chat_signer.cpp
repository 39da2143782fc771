/*
 * Sends one team message signed with this computer's chat key. send checks the fields, gives the
 * message an id, loads the key and runs attempt, which makes two service calls: chat.prepare
 * returns a frame and the input to sign, and chat.post or bus.post carries the frame back with the
 * signature. Refusals travel as objects with a code, and send reads that code to choose between
 * another attempt, a reload of the key, forgetting the key and a final sentence. Link and Keys
 * stand between this flow and the service and key store.
 */
#include "team_sign/chat_signer.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/secure_random.hpp"
#include "base/utf8.hpp"
#include "bus/post_answer.hpp"
#include "chat_key/binding.hpp"
#include "chat_key/checks.hpp"
#include "cloud/cloud.hpp"
#include "companion/instance_channel.hpp"
#include "decisions/person_post.hpp"
#include "platform/platform.hpp"
#include "team_chat/document.hpp"
#include "team_sign/members.hpp"

namespace corvex::chat_signer {
namespace {

constexpr std::string_view kUpdate = "Update Corvex on this computer to send team messages.";
constexpr std::string_view kProgressLong =
    "Progress notes can be up to 300 characters. Use a team channel for longer notes.";
constexpr std::string_view kQuestionLong = "Questions can be up to 4000 characters. Shorten it or use a team channel.";
constexpr std::string_view kNoRandom = "This computer gave no randomness for the message. Nothing was sent.";
constexpr std::string_view kNoAnswer = "Corvex did not answer. Nothing was sent; send it again.";
constexpr std::string_view kAppOnly =
    "Corvex did not recognise this app, so nothing was sent. Quit and reopen Corvex Code, then send it again.";
constexpr std::string_view kNothingToSign = "Corvex gave nothing to sign. Nothing was sent; send it again.";
constexpr std::string_view kNotConnected =
    "This computer isn't connected to your team, so the message wasn't sent. Connect it and send it again.";
constexpr std::string_view kOtherKey =
    "This computer's chat key no longer matches the one your team knows. Remove this computer's chat key on the web, "
    "then connect this computer again.";
constexpr std::string_view kInTime = "Corvex could not confirm the message in time. Nothing was sent; send it again.";
constexpr std::string_view kBound =
    "Your team already knows another chat key for this computer. Remove that chat key on the web first, then connect "
    "this computer again.";
constexpr std::string_view kMissing = "Your team does not know this computer's chat key yet. Connect this computer again.";
constexpr std::string_view kCleared =
    "Your team removed this computer's chat key, so nothing was sent. This computer makes a new one; connect this "
    "computer again, then send the message again.";
constexpr std::string_view kReused =
    "Your team already has a different message under this message's id, so nothing was sent. Send it as a new "
    "message.";
constexpr std::string_view kNoNote = "This Corvex does not say whether the message leaves the machine.";
constexpr std::string_view kNotKept =
    "This computer's chat key could not be kept. Nothing was sent; send the message again.";

using team_sign::member;
using team_sign::text_member;

// Two lowercase digits per byte, high half first: 0xAF gives "af", so 16 bytes give 32 characters.
std::string hex_of(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

// Wall-clock milliseconds since 1970, as the time part of a bus id needs. The system clock can be
// set back, so a later call may return a smaller number.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One attempt: prepare, check, sign, record, publish.
Json attempt(Link& link, Keys& keys, Kind kind, const Json& fields, const chat_key::ChatKey& key) {
    // The kind is added to a copy, because fields itself goes to the signing step below as the
    // person's own message.
    Json prepare = fields;
    prepare["kind"] = std::string(word_of(kind));
    const instance::Posted prepared = link.post("chat.prepare", prepare);
    // NotOffered and Unconfirmed are ruled out before std::get, which throws when the variant
    // holds another alternative.
    if (std::holds_alternative<instance::Posted::NotOffered>(prepared.outcome))
        return refusal("signature_required", kUpdate);
    if (std::holds_alternative<instance::Posted::Unconfirmed>(prepared.outcome)) return refusal("unknown", kNoAnswer);
    Json read = team_chat::document(std::get<instance::Posted::Answered>(prepared.outcome).reply);
    if (read["ok"] != true) {
        // Other refusals go back unchanged, so that send can act on their code.
        if (read.contains("code") && read["code"] == "app_only") return refusal("app_only", kAppOnly);
        return read;
    }
    const Json& doc = read["doc"];
    // Both pointers refer to strings inside read, so read must stay alive and unchanged until the
    // publish body has been built.
    const std::string* frame = text_member(doc, "frame_b64");
    const std::string* input = text_member(doc, "signing_input_b64");
    if (!frame || !input) return refusal("unknown", kNothingToSign);
    // The id comes from the link and not from the prepared document, which gives the next check
    // something independent to compare with.
    auto instance = link.instance();
    auto ours = instance ? chat_key::canonical_instance(*instance) : std::nullopt;
    if (!ours) return refusal("not_connected", kNotConnected);
    // Both ids pass through canonical_instance before they are compared, and a named id it rejects
    // counts as a mismatch.
    if (const std::string* named = text_member(doc, "instance_id")) {
        auto theirs = chat_key::canonical_instance(*named);
        if (!theirs || *theirs != *ours) return refusal("signing_refused", chat_key::kNotYourMessage);
    }
    const std::string key_id = key.key_id();
    // Compared before signing, so a key the team does not expect produces no signature. An absent
    // or empty value skips the comparison.
    if (const std::string* expected = text_member(doc, "key_id_expected"); expected && !expected->empty()) {
        if (*expected != key_id) return refusal("signature_invalid", kOtherKey);
    }
    // Built from the fields the caller gave, not from anything the service returned, so the
    // signing step has the person's message to hold the input against.
    const chat_key::PersonPublish message{std::string(word_of(kind)), fields};
    auto signature = key.sign_person_publish(*input, message, *ours);
    if (!signature) return refusal("signing_refused", signature.error().message);
    const std::string* id = text_member(fields, "client_msg_id");
    // Noted as soon as the signature exists, so the entry stays even if publishing is then refused
    // or unconfirmed. A second attempt that signs again makes a second entry.
    keys.signed_message(key_id, word_of(kind), id ? *id : std::string());

    Json publish = Json::object();
    // The frame goes back exactly as it was received, since the signature belongs to the input
    // prepared with it.
    publish["frame_b64"] = *frame;
    publish["presence_signature"] = *signature;
    publish["key_id"] = key_id;
    // Bus posts carry the project root at the top level as well. The member is present even
    // without a root, as null.
    if (kind == Kind::Bus) {
        const Json* root = member(fields, "project_root");
        publish["project_root"] = root ? *root : Json(nullptr);
    }
    const instance::Posted posted = link.post(kind == Kind::Bus ? "bus.post" : "chat.post", publish);
    if (std::holds_alternative<instance::Posted::NotOffered>(posted.outcome))
        return refusal("signature_required", kUpdate);
    // Unlike a silent prepare, a silent publish may have reached the team. The code "unknown" is
    // not one that send retries, so the message is not posted twice on its own.
    if (const auto* unconfirmed = std::get_if<instance::Posted::Unconfirmed>(&posted.outcome)) {
        return refusal("unknown", "Corvex did not confirm the message (" + unconfirmed->sentence +
                                      "). It may have been sent; look before you send it again.");
    }
    const auto& reply = std::get<instance::Posted::Answered>(posted.outcome).reply;
    // Looked for before the general reading of the reply, for every kind. The sentence stays empty
    // because send replaces it for each of these three codes.
    if (auto code = cloud_code(reply.body)) return refusal(*code, "");
    return answer(kind, reply);
}

}  // namespace

// The word is used in the prepare request, in the message to be signed and in the log entry, so
// the three agree. The return after the switch covers a value outside the enum.
std::string_view word_of(Kind kind) {
    switch (kind) {
        case Kind::Post: return "post";
        case Kind::Dm: return "dm";
        case Kind::Bus: return "bus";
    }
    return "post";
}

// Missing or oddly shaped capabilities count as not offered, so send refuses before it loads a
// key.
bool prepares_in(const std::optional<Json>& capabilities, Kind kind) {
    if (!capabilities || !capabilities->is_object()) return false;
    const Json* routes = member(*capabilities, "routes");
    if (!routes || !routes->is_array()) return false;
    for (const auto& route : *routes) {
        const std::string* route_kind = text_member(route, "kind");
        const std::string* method = text_member(route, "method");
        // The size is tested before lowering, so a method of another length is skipped without
        // making a lowered copy. "POST" and "post" both match.
        if (!route_kind || *route_kind != "chat.prepare" || !method || method->size() != 4 ||
            utf8::lower(*method) != "post")
            continue;
        // A matching route is enough for post and dm. Bus must also be listed under kinds, and the
        // first matching route decides: if its list is ["post", "dm"], the answer is false without
        // looking at later routes.
        if (kind != Kind::Bus) return true;
        const Json* kinds = member(route, "kinds");
        if (!kinds || !kinds->is_array()) return false;
        for (const auto& k : *kinds)
            if (k == "bus") return true;
        return false;
    }
    return false;
}

bool Local::prepares(Kind kind) {
    // Asking whether it prepares never starts the service.
    return prepares_in(instance::capabilities_now(), kind);
}

// Preparing goes through the person_post path of decisions, while publishing uses the plain post
// with no extra argument.
instance::Posted Local::post(std::string_view route_kind, const Json& body) {
    if (route_kind == "chat.prepare") return decisions::person_post(route_kind, body);
    return instance::post_with(route_kind, body, {});
}

// Reads the id from the cloud status. A status without a text instance_id gives none, which
// attempt reports as not connected.
std::optional<std::string> Local::instance() {
    const Json status = cloud::status(std::nullopt, false);
    const std::string* id = text_member(status, "instance_id");
    return id ? std::optional<std::string>(*id) : std::nullopt;
}

Result<chat_key::ChatKey> ThisComputer::key() { return chat_key::this_computer(); }

// The log entry has fixed member names, so the message kind is stored under "state" and the
// message id under "round". The text of the message is not part of the entry.
void ThisComputer::signed_message(std::string_view key_id, std::string_view kind_word, std::string_view client_msg_id) {
    Json entry = Json::object();
    entry["kind"] = "chat_key.signed";
    entry["key"] = std::string(key_id);
    entry["state"] = std::string(kind_word);
    entry["round"] = std::string(client_msg_id);
    entry["summary"] = "A team message was signed with this computer's chat key.";
    chat_key::logbook(entry);
}

std::optional<std::string> ThisComputer::cleared() {
    // Held until the function returns, so that code taking the same lock cannot work on the key
    // while it is being forgotten.
    std::lock_guard lock(chat_key::MAKING);
    auto seeds = chat_key::seeds_of(chat_key::CHAT_KIND);
    chat_key::KindOriginFile origin(platform::app_data_dir(), std::string(chat_key::CHAT_KIND.origin_file),
                                    std::string(kNotKept));
    auto forgotten = chat_key::forget_cleared_with(chat_key::CHAT_KIND, seeds, origin);
    // The return value is the failure: a sentence when forgetting failed, none when it worked.
    // send tests it in that sense.
    if (!forgotten) return forgotten.error().message;
    return std::nullopt;
}

Json refusal(std::string_view code, std::string_view sentence) {
    Json out = Json::object();
    out["ok"] = false;
    out["code"] = std::string(code);
    out["error"] = std::string(sentence);
    return out;
}

// Reads the body on its own, whatever the reply's status. A body that is not JSON, or whose error
// is plain text instead of an object, gives none.
std::optional<std::string> cloud_code(std::string_view body) {
    auto doc = parse_json(utf8::trim(body));
    if (!doc) return std::nullopt;
    const Json* error = member(*doc, "error");
    if (!error || !error->is_object()) return std::nullopt;
    // A member with some other text does not end the search: {"code": "refused", "reason":
    // "chat_key_bound"} gives "chat_key_bound".
    for (const char* name : {"code", "cloud_code", "reason", "state", "message"}) {
        const std::string* v = text_member(*error, name);
        if (v && (*v == "chat_key_bound" || *v == "chat_key_cleared" || *v == "client_msg_id_reused")) return *v;
    }
    return std::nullopt;
}

// Post and dm replies share the team chat reader. Bus replies go to bus::post_answer, which is
// also called with an empty document when the body is not JSON.
Json answer(Kind kind, const instance::Reply& reply) {
    if (kind != Kind::Bus) return team_chat::document(reply);
    std::optional<Json> doc;
    if (auto parsed = parse_json(utf8::trim(reply.body))) doc = std::move(*parsed);
    Json out = bus::post_answer(doc);
    // A successful bus post without word of the cloud gets a note, so the caller does not take
    // silence for either outcome.
    if (out["ok"] == true && (!out.contains("cloud") || out["cloud"].is_null())) out["note"] = std::string(kNoNote);
    return out;
}

std::optional<std::string> client_msg_id(Kind kind, std::int64_t now) {
    if (kind != Kind::Bus) {
        std::array<unsigned char, 16> b{};
        if (!secure_random::fill(b)) return std::nullopt;
        // Sets the version and variant bits of a UUID and keeps the other random bits: 0xAB in
        // byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
        b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
        b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
        const std::string hex = hex_of(b);
        // Cuts the 32 digits into groups of 8, 4, 4, 4 and 12, which makes 36 characters with the
        // hyphens.
        return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
               hex.substr(20);
    }
    // Must come before the cast to unsigned below, which would turn a negative time into a huge
    // one.
    if (now < 0) return std::nullopt;
    std::array<unsigned char, 10> r{};
    if (!secure_random::fill(r)) return std::nullopt;
    // 48 bits of time then 80 random bits, big-endian, read 5 bits at a
    // time from two zero bits above the top.
    std::array<unsigned char, 16> bytes{};
    // Keeps the low 48 bits, the room the six time bytes have.
    const auto ms = static_cast<std::uint64_t>(now) & 0xFFFFFFFFFFFFULL;
    // Highest byte first, with shifts from 40 down to 0, so ids sort by time as text. A time of
    // 258 ms is 0x0102 and puts 1 in byte 4 and 2 in byte 5.
    for (int i = 0; i < 6; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
    std::copy(r.begin(), r.end(), bytes.begin() + 6);
    static constexpr char alphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    std::string out;
    // 26 characters of 5 bits are 130 bits, two more than the 16 bytes hold.
    for (int c = 0; c < 26; ++c) {
        unsigned v = 0;
        for (int b = 0; b < 5; ++b) {
            // The bit position in the bytes, moved back by the two padding bits. The first
            // character covers -2 to 2, so it has three real bits and is at most '7'; the last
            // covers 123 to 127.
            const int at = c * 5 + b - 2;
            const unsigned bit =
                at < 0 ? 0u : (bytes[static_cast<std::size_t>(at / 8)] >> (7 - at % 8)) & 1u;
            v = (v << 1) | bit;
        }
        out.push_back(alphabet[v]);
    }
    return out;
}

// Local checks come first, then the key, then the attempts, so a message that is too long never
// reaches the service or the key store.
Json send(Link& link, Keys& keys, Kind kind, const Json& fields) {
    if (!link.prepares(kind)) return refusal("signature_required", kUpdate);
    // Fields that are not an object become an empty one, so the id can still be added below.
    Json copy = fields.is_object() ? fields : Json::object();
    if (kind == Kind::Bus) {
        const std::string* category = text_member(copy, "category");
        const std::string* message = text_member(copy, "message");
        if (category && message) {
            // Measured with utf8::count and not in bytes. A progress note of exactly 300 passes
            // and one of 301 is refused; other categories have no limit here.
            const std::size_t chars = utf8::count(*message);
            if (*category == "progress" && chars > 300) return refusal("invalid_field", kProgressLong);
            if (*category == "question" && chars > 4000) return refusal("invalid_field", kQuestionLong);
        }
    }
    // Chosen once before the loop, so each attempt carries the same id and a repeat stays
    // recognisable as the same message. An id that is present but not text is replaced.
    if (!text_member(copy, "client_msg_id")) {
        auto id = client_msg_id(kind, now_ms());
        if (!id) return refusal("unknown", kNoRandom);
        copy["client_msg_id"] = *id;
    }
    auto key = keys.key();
    if (!key) return refusal("chat_key_unavailable", key.error().message);

    // The two allowances are separate, so at most three attempts run: an expired frame, then a
    // missing key, then one last try. Refusals without an allowance end the loop at once.
    int retries = 1;
    int reloads = 1;
    for (;;) {
        Json out = attempt(link, keys, kind, copy, *key);
        const std::string* code = text_member(out, "code");
        // An answer without a text code, as a successful one from the team chat reader, has
        // nothing to decide and is returned as it is.
        if (!code) return out;
        // Another attempt starts with a new chat.prepare, so it gets a new frame instead of
        // sending the refused one again.
        if (*code == "frame_expired" || *code == "frame_unknown") {
            if (retries-- > 0) continue;
            return refusal(*code, kInTime);
        }
        // Shares its allowance with the frame codes: after one expired frame, this refusal is
        // final.
        if (*code == "signature_required") {
            if (retries-- > 0) continue;
            return refusal("signature_required", kUpdate);
        }
        if (*code == "chat_key_missing") {
            // The key is read again because the one loaded before the loop may no longer be the
            // current one. If the reload fails, that sentence is the answer.
            if (reloads-- > 0) {
                key = keys.key();
                if (!key) return refusal("chat_key_unavailable", key.error().message);
                continue;
            }
            return refusal("chat_key_missing", kMissing);
        }
        if (*code == "chat_key_cleared") {
            // The key is forgotten before the refusal is returned, because its sentence promises a
            // new key. If forgetting fails, the caller hears that instead.
            if (auto failed = keys.cleared()) return refusal("chat_key_unavailable", *failed);
            return refusal("chat_key_cleared", kCleared);
        }
        if (*code == "chat_key_bound") return refusal("chat_key_bound", kBound);
        if (*code == "signature_invalid") return refusal("signature_invalid", kOtherKey);
        if (*code == "client_msg_id_reused") return refusal("client_msg_id_reused", kReused);
        // Codes without a branch above, such as app_only or not_connected, already carry their
        // answer.
        return out;
    }
}

}  // namespace corvex::chat_signer
