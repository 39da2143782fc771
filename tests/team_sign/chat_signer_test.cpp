// Signed team messages: the attempt table (retries, key reloads, a cleared
// key), the checks that keep anything but the person's message from being
// signed, and the answers of each kind.
#include "team_sign/chat_signer.hpp"

#include <gtest/gtest.h>

#include <set>

#include "chat_key/binding.hpp"
#include "support/fixtures.hpp"
#include "support/memory_vault.hpp"
#include "signer_fixture.hpp"

namespace corvex::chat_signer {
namespace {

namespace fs = std::filesystem;
using test::answered;
using test::kInstance;
using test::refusal_doc;

// Stands in for the route to the companion: it says whether signing is offered, which instance
// this computer belongs to, and what each post answers. Every post ends up in `posts.posted`, so a
// test can count the prepares and publishes one send made.
class ScriptedLink final : public Link {
public:
    bool offered = true;
    std::optional<std::string> instance_id = std::string(kInstance);
    test::ScriptedPosts posts;
    // What the companion prepares for a body, as it would: the person's frame.
    std::function<Json(const Json& body)> prepare;

    bool prepares(Kind) override { return offered; }
    instance::Posted post(std::string_view route_kind, const Json& body) override {
        // A scripted "chat.prepare" answer wins over the `prepare` function; the function only
        // fills in while none is queued. This branch does not go through `posts.next`, so it has
        // to record the body itself, or the tests that look at `bodies("chat.prepare")` for the
        // client id would find nothing.
        if (route_kind == "chat.prepare" && prepare && posts.answers["chat.prepare"].empty()) {
            posts.posted.emplace_back("chat.prepare", body);
            return answered(prepare(body));
        }
        return posts.next(route_kind, body);
    }
    std::optional<std::string> instance() override { return instance_id; }
};

// Holds one fixed key in memory and counts what the signer does with it. `reads` shows whether a
// retry loaded the key again, `records` shows each signature, and `clears` each request to forget
// the key.
class MemoryKeys final : public Keys {
public:
    explicit MemoryKeys(chat_key::SigningKey key) : m_key(std::move(key)) {}
    int reads = 0;
    std::vector<std::string> records;  // "key kind id"
    // No value means the key was forgotten; a string is the sentence to show when forgetting
    // failed. The default is success.
    std::function<std::optional<std::string>()> on_cleared = [] { return std::optional<std::string>(); };
    int clears = 0;
    std::optional<std::string> fail_after_reads;

    Result<chat_key::ChatKey> key() override {
        ++reads;
        if (fail_after_reads && reads > 1) return fail(*fail_after_reads);
        return chat_key::ChatKey(m_key);
    }
    void signed_message(std::string_view key_id, std::string_view kind, std::string_view id) override {
        records.push_back(std::string(key_id) + " " + std::string(kind) + " " + std::string(id));
    }
    std::optional<std::string> cleared() override {
        ++clears;
        return on_cleared();
    }

private:
    chat_key::SigningKey m_key;
};

// The prepare answer a companion gives for `body`: the canonical frame of the
// person's message and the chat prefix before it.
Json prepared_for(const Json& body, std::string_view instance = kInstance) {
    // Works on a copy, since `kind` has to leave the fields: `person_frame` takes it as a separate
    // argument, and left in place it would be handed over twice.
    Json fields = body;
    const std::string kind = fields["kind"];
    fields.erase("kind");
    auto frame = chat_key::person_frame({kind, fields}, instance);
    // Fields that make no valid frame still give a well-formed answer around "{}", so the signer
    // has to turn it down itself rather than the helper failing.
    const std::string text = frame ? chat_key::canonical(*frame) : std::string("{}");
    // Both encoded values come from the same `text`; the signing input only adds the prefix. Tests
    // that want a dishonest answer change one of the two and leave the other as it was.
    return Json{{"contract", "local-read/1"},
                {"kind", "chat.prepare"},
                {"frame_b64", base64::encode_url(text)},
                {"signing_input_b64", base64::encode_url(std::string(chat_key::kChatSignPrefix) + text)},
                {"instance_id", std::string(instance)}};
}

// Carries no client_msg_id, so `send` has to make one. The tests on ids depend on that.
const Json kPost = {{"channel", "11111111-2222-4333-8444-555555555555"}, {"body", "Hello team"}};
const Json kPosted = {{"contract", "local-read/1"}, {"kind", "chat.post"}, {"id", "m1"}};

class ChatSigner : public test::TempHomeTest {
protected:
    ScriptedLink link;
    MemoryKeys keys{test::seeded_key(7)};
    void SetUp() override {
        TempHomeTest::SetUp();
        link.prepare = [](const Json& body) { return prepared_for(body); };
    }
    // The seed is the one `keys` is built from, so this id is the one the signer must report.
    // Change both seeds together.
    static std::string keys_id() { return test::seeded_key(7).key_id(); }
    void script_publish(std::vector<instance::Posted> answers) {
        link.posts.answers["chat.post"] = {answers.begin(), answers.end()};
    }
};

// Pins how often one send may try again. A frame refusal allows one new attempt with the key
// already loaded, and a missing key allows one new attempt after reading the key again. The two
// allowances are separate: key missing, then frame expired, then success makes 3 publishes with 2
// key reads. The same refusal a second time ends the send with its code, and other refusals end it
// at the first publish.
TEST_F(ChatSigner, AttemptTable) {
    const auto ok = answered(kPosted);
    const auto code = [](const char* c) { return answered(refusal_doc(c), false); };
    const struct Row {
        const char* name;
        // Answers are given in order, one for each publish. The "publish route gone twice" row
        // lists one answer but expects two publishes, so it also relies on what `ScriptedPosts`
        // gives after that one.
        std::vector<instance::Posted> publish;
        const char* want_code;  // null: success
        int publishes;
        int key_reads;
    } rows[] = {
        {"frame expired, then success", {code("frame_expired"), ok}, nullptr, 2, 1},
        {"frame expired twice", {code("frame_expired"), code("frame_expired")}, "frame_expired", 2, 1},
        {"frame unknown, then signature required", {code("frame_unknown"), code("signature_required")},
         "signature_required", 2, 1},
        {"key missing twice", {code("chat_key_missing"), code("chat_key_missing")}, "chat_key_missing", 2, 2},
        {"key missing, then success", {code("chat_key_missing"), ok}, nullptr, 2, 2},
        {"key missing, frame expired, then success", {code("chat_key_missing"), code("frame_expired"), ok}, nullptr,
         3, 2},
        {"client id reused under reason", {answered(refusal_doc("client_msg_id_reused", "reason"), false)},
         "client_msg_id_reused", 1, 1},
        {"key bound under state", {answered(refusal_doc("chat_key_bound", "state"), false)}, "chat_key_bound", 1, 1},
        {"signature invalid", {code("signature_invalid")}, "signature_invalid", 1, 1},
        {"publish route gone twice", {test::not_offered()}, "signature_required", 2, 1},
        {"other refusal passed on",
         {answered(Json{{"kind", "error"}, {"error", {{"code", "rate_limited"}, {"message", "Slow down."}}}}, false)},
         "rate_limited", 1, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Link and keys are new for each row, because their counts and leftover answers would
        // otherwise run into the next row.
        ScriptedLink l;
        l.prepare = [](const Json& body) { return prepared_for(body); };
        l.posts.answers["chat.post"] = {row.publish.begin(), row.publish.end()};
        MemoryKeys k(test::seeded_key(7));
        const Json out = send(l, k, Kind::Post, kPost);
        if (row.want_code) {
            EXPECT_EQ(out["ok"], false);
            EXPECT_EQ(out["code"], row.want_code) << out.dump();
            EXPECT_FALSE(out["error"].get<std::string>().empty()) << out.dump();
        } else {
            // The whole answer is compared, so a success may hold nothing besides `ok` and the
            // companion's document unchanged.
            EXPECT_EQ(out, (Json{{"ok", true}, {"doc", kPosted}}));
        }
        EXPECT_EQ(l.posts.bodies("chat.post").size(), static_cast<std::size_t>(row.publishes));
        EXPECT_EQ(k.reads, row.key_reads);
        // A retry must sign the newly prepared frame rather than send the earlier signature again,
        // so signatures and publishes have to be equal in number.
        EXPECT_EQ(k.records.size(), static_cast<std::size_t>(row.publishes)) << "every attempt signed once";
        // One client id across every attempt of the call.
        std::set<std::string> ids;
        // The set folds equal ids together: three prepares with one shared id leave a size of 1. A
        // new id on a retry would make the same message look like a second one.
        for (const auto& body : l.posts.bodies("chat.prepare")) ids.insert(body["client_msg_id"].get<std::string>());
        EXPECT_EQ(ids.size(), 1u);
        EXPECT_TRUE(chat_key::is_uuid_v4(*ids.begin()));
    }
}

TEST_F(ChatSigner, ClearedKeyIsForgottenAndNothingIsSentAgain) {
    // The real forgetting over a store and an origin file.
    auto vault = std::make_shared<test::MemoryVault>();
    chat_key::VaultSeeds seeds(vault, chat_key::CHAT_KIND);
    chat_key::KindOriginFile origin(app_data(), std::string(chat_key::CHAT_KIND.origin_file), "not kept");
    auto made = chat_key::load_or_create_with(chat_key::CHAT_KIND, seeds, origin);
    ASSERT_TRUE(made) << made.error().message;
    // Both places must hold something before the send, or finding them empty afterwards would
    // prove nothing.
    ASSERT_FALSE(vault->items().empty());
    ASSERT_TRUE(fs::exists(origin.path()));
    // This copy of the key stays usable in memory after the store is emptied, so a signer that
    // tried again could still sign. Only its own decision to stop keeps the second publish from
    // happening.
    MemoryKeys k(*made);
    // Captures the store and the origin file by reference; both are declared earlier in the test
    // and so outlive `k`, which holds this function.
    k.on_cleared = [&]() -> std::optional<std::string> {
        auto gone = chat_key::forget_cleared_with(chat_key::CHAT_KIND, seeds, origin);
        if (!gone) return gone.error().message;
        return std::nullopt;
    };
    // The second answer is a success on purpose. A wrong retry would take it and turn the result
    // into `ok`, which the checks below would catch.
    link.posts.answers["chat.post"] = {answered(refusal_doc("chat_key_cleared", "cloud_code"), false),
                                       answered(kPosted)};
    const Json out = send(link, k, Kind::Post, kPost);
    EXPECT_EQ(out["code"], "chat_key_cleared");
    EXPECT_EQ(out["error"],
              "Your team removed this computer's chat key, so nothing was sent. This computer makes a new one; connect "
              "this computer again, then send the message again.");
    EXPECT_EQ(link.posts.bodies("chat.post").size(), 1u);
    EXPECT_TRUE(vault->items().empty());
    EXPECT_FALSE(fs::exists(origin.path()));

    // A key store that cannot forget is reported with its sentence.
    MemoryKeys stuck(test::seeded_key(7));
    stuck.on_cleared = [] { return std::optional<std::string>("The keyring did not answer."); };
    // Assigning replaces the whole list, which drops the unused success from the first send. This
    // send sees the refusal alone.
    link.posts.answers["chat.post"] = {answered(refusal_doc("chat_key_cleared"), false)};
    const Json failed = send(link, stuck, Kind::Post, kPost);
    // The code changes from chat_key_cleared to chat_key_unavailable, because the key is still
    // there and the advice about a new key would be untrue.
    EXPECT_EQ(failed, (Json{{"ok", false}, {"code", "chat_key_unavailable"}, {"error", "The keyring did not answer."}}));
}

// When the connection closes after a publish, nobody knows whether the message arrived. Sending
// again could post it twice, so the answer is "unknown" and the person is asked to look first. The
// signature's record has to stay, since the message may exist.
TEST_F(ChatSigner, UnconfirmedPublishIsNotRepeatedAndKeepsItsRecord) {
    script_publish({test::unconfirmed("the connection closed")});
    const Json out = send(link, keys, Kind::Dm,
                          Json{{"members", {"11111111-2222-4333-8444-555555555555"}}, {"client_msg_id",
                                                                                       "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"}});
    EXPECT_EQ(out, (Json{{"ok", false},
                         {"code", "unknown"},
                         {"error", "Corvex did not confirm the message (the connection closed). It may have been sent; "
                                   "look before you send it again."}}));
    EXPECT_EQ(link.posts.bodies("chat.post").size(), 1u);
    ASSERT_EQ(keys.records.size(), 1u);
    // The id given by the caller is kept rather than replaced, and a direct message is recorded as
    // "dm" although it is published through chat.post.
    EXPECT_EQ(keys.records[0], keys_id() + " dm aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
}

// The companion supplies the bytes to sign, so the signer has to compare them with the message it
// was asked to send. Each row spoils one thing in an otherwise good prepare answer.
TEST_F(ChatSigner, PreparedFramesThatAreNotTheMessageAreNeverSigned) {
    const struct Row {
        const char* name;
        std::function<Json(const Json&)> prepare;
        const char* code;
    } rows[] = {
        {"another instance named by the document",
         [](const Json& b) { return prepared_for(b, "ffffffff-0123-4567-89ab-0123456789ab"); }, "signing_refused"},
        {"another instance inside the frame only",
         [](const Json& b) {
             // The frame is built for a foreign instance and then the outer `instance_id` is put
             // right. Checking only the outer field would let this one through, so the frame's own
             // instance has to be compared too.
             Json d = prepared_for(b, "ffffffff-0123-4567-89ab-0123456789ab");
             d["instance_id"] = kInstance;
             return d;
         },
         "signing_refused"},
        {"members reordered",
         [](const Json& b) {
             // `frame_b64` stays correct and only the signing input changes. A check of the frame
             // alone would pass, while the signature would cover other bytes.
             Json d = prepared_for(b);
             Json fields = b;
             fields.erase("kind");
             Json frame = *chat_key::person_frame({"post", fields}, kInstance);
             const std::string text = frame.dump();  // insertion order, not canonical
             d["signing_input_b64"] = base64::encode_url(std::string(chat_key::kChatSignPrefix) + text);
             return d;
         },
         "signing_refused"},
        {"a field added",
         [](const Json& b) {
             Json fields = b;
             fields.erase("kind");
             Json frame = *chat_key::person_frame({"post", fields}, kInstance);
             // The extra field is encoded canonically, so the form is right and only the content
             // differs. It shows that the comparison must cover the whole frame, not just the
             // fields the signer knows.
             frame["extra"] = true;
             Json d = prepared_for(b);
             d["signing_input_b64"] =
                 base64::encode_url(std::string(chat_key::kChatSignPrefix) + chat_key::canonical(frame));
             return d;
         },
         "signing_refused"},
        {"nothing to sign",
         [](const Json& b) {
             // An incomplete document is treated as an answer that cannot be understood, hence
             // "unknown" and not "signing_refused".
             Json d = prepared_for(b);
             d.erase("frame_b64");
             return d;
         },
         "unknown"},
        {"another key expected",
         [](const Json& b) {
             Json d = prepared_for(b);
             // A key id that differs from the loaded key would make the companion refuse the
             // signature, so the send stops before signing and gives that same code.
             d["key_id_expected"] = "0000000000000000";
             return d;
         },
         "signature_invalid"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedLink l;
        l.prepare = row.prepare;
        // Publishing would succeed if it were reached, so an empty publish list below comes from
        // the signer's refusal and not from a lack of answers.
        l.posts.answers["chat.post"] = {answered(kPosted)};
        MemoryKeys k(test::seeded_key(7));
        const Json out = send(l, k, Kind::Post, kPost);
        EXPECT_EQ(out["code"], row.code) << out.dump();
        EXPECT_TRUE(k.records.empty()) << "nothing signed";
        EXPECT_TRUE(l.posts.bodies("chat.post").empty()) << "nothing published";
    }
}

TEST_F(ChatSigner, EmptyExpectedKeyAndOtherFormsOfOurInstanceGoOn) {
    // Both names hold the same 32 hex digits, once in upper case with dashes and once after
    // "inst_" without them. Instances are compared in one canonical form, so neither spelling may
    // stop the send.
    for (const char* named : {"0123ABCD-0123-4567-89AB-0123456789AB", "inst_0123abcd0123456789ab0123456789ab"}) {
        SCOPED_TRACE(named);
        ScriptedLink l;
        l.prepare = [named](const Json& b) {
            Json d = prepared_for(b);
            d["key_id_expected"] = "";
            d["instance_id"] = named;
            return d;
        };
        l.posts.answers["chat.post"] = {answered(kPosted)};
        MemoryKeys k(test::seeded_key(7));
        EXPECT_EQ(send(l, k, Kind::Post, kPost)["ok"], true);
        const auto published = l.posts.bodies("chat.post");
        ASSERT_EQ(published.size(), 1u);
        EXPECT_EQ(published[0]["key_id"], keys_id());
        std::vector<std::string> keys_seen;
        for (auto it = published[0].begin(); it != published[0].end(); ++it) keys_seen.push_back(it.key());
        // The exact list matters: the publish carries the frame, the signature and the key id, and
        // no loose copy of the message that could differ from what was signed. `Json` keeps
        // insertion order, so the order is checked as well.
        EXPECT_EQ(keys_seen, (std::vector<std::string>{"frame_b64", "presence_signature", "key_id"}));
    }
}

// These refusals need nothing from the companion or the key store. They must come first, so that a
// note that is too long never causes a key read, which might prompt the person.
TEST_F(ChatSigner, RefusalsBeforeAnyPost) {
    const std::string long301(301, 'a');
    // One over the limit in each case: 301 against 300 for progress and 4001 against 4000 for
    // questions.
    const std::string long4001(4001, 'q');
    const struct Row {
        const char* name;
        Kind kind;
        Json fields;
        bool offered;
        std::optional<std::string> instance;
        const char* code;
        const char* error;
    } rows[] = {
        {"no prepare route", Kind::Post, kPost, false, kInstance, "signature_required",
         "Update Corvex on this computer to send team messages."},
        {"progress over 300", Kind::Bus, Json{{"category", "progress"}, {"message", long301}}, true, kInstance,
         "invalid_field", "Progress notes can be up to 300 characters. Use a team channel for longer notes."},
        {"question over 4000", Kind::Bus, Json{{"category", "question"}, {"message", long4001}}, true, kInstance,
         "invalid_field", "Questions can be up to 4000 characters. Shorten it or use a team channel."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedLink l;
        l.offered = row.offered;
        l.instance_id = row.instance;
        MemoryKeys k(test::seeded_key(7));
        EXPECT_EQ(send(l, k, row.kind, row.fields), (Json{{"ok", false}, {"code", row.code}, {"error", row.error}}));
        EXPECT_TRUE(l.posts.posted.empty());
        EXPECT_EQ(k.reads, 0);
    }
    // 300 characters of four bytes each still go on.
    std::string three_hundred;
    // The text is 1200 bytes long but 300 characters, so a limit counted in bytes would wrongly
    // refuse it.
    for (int i = 0; i < 300; ++i) three_hundred += "\xF0\x9F\x98\x80";
    link.posts.answers["bus.post"] = {answered(Json{{"contract", "local-read/1"}, {"kind", "bus.post"}})};
    const Json out = send(link, keys,
                          Kind::Bus, Json{{"to", "agent-1"}, {"category", "progress"}, {"message", three_hundred}});
    EXPECT_EQ(out["ok"], true) << out.dump();
}

TEST_F(ChatSigner, NotConnectedWhenTheInstanceHasNoCanonicalForm) {
    // Covers no instance at all and an id with too few digits to be one. Preparing would work
    // here, so the instance is the only cause of the refusal.
    for (std::optional<std::string> id : {std::optional<std::string>(), std::optional<std::string>("inst_12")}) {
        ScriptedLink l;
        l.prepare = [](const Json& b) { return prepared_for(b); };
        l.instance_id = id;
        MemoryKeys k(test::seeded_key(7));
        EXPECT_EQ(send(l, k, Kind::Post, kPost)["code"], "not_connected");
        EXPECT_TRUE(k.records.empty());
    }
}

// The note is added to an accepted bus message unless the answer has a cloud state of exactly
// "queued". A missing, null or differently spelled state counts as not saying, while a refusal
// gets no note because nothing was sent.
TEST_F(ChatSigner, BusAnswersAndTheirNote) {
    const Json fields = {{"to", "agent-1"}, {"category", "question"}, {"message", "Ship it?"}};
    const std::string note = "This Corvex does not say whether the message leaves the machine.";
    const struct Row {
        const char* name;
        Json answer;
        bool noted;
    } rows[] = {
        {"no cloud", Json{{"contract", "local-read/1"}, {"kind", "bus.post"}, {"ids", {"msg_1"}}}, true},
        {"cloud null", Json{{"contract", "local-read/1"}, {"kind", "bus.post"}, {"cloud", nullptr}}, true},
        {"cloud state of another case",
         Json{{"contract", "local-read/1"}, {"kind", "bus.post"}, {"cloud", {{"state", "Queued"}}}}, true},
        {"cloud queued", Json{{"contract", "local-read/1"}, {"kind", "bus.post"}, {"cloud", {{"state", "queued"}}}},
         false},
        {"a refusal", refusal_doc("rate_limited"), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedLink l;
        l.prepare = [](const Json& b) { return prepared_for(b); };
        // The success flag follows the document: kind "error" is answered as a refusal, any other
        // kind as accepted.
        l.posts.answers["bus.post"] = {answered(row.answer, row.answer.value("kind", "") != "error")};
        MemoryKeys k(test::seeded_key(7));
        const Json out = send(l, k, Kind::Bus, fields);
        EXPECT_EQ(out.contains("note") && out["note"] == note, row.noted) << out.dump();
        const auto published = l.posts.bodies("bus.post");
        ASSERT_EQ(published.size(), 1u);
        // The field must be present and null; leaving it out is not the same. `contains` comes
        // first so that a missing key is never looked up on the const document.
        EXPECT_TRUE(published[0].contains("project_root") && published[0]["project_root"].is_null());
        // The bus id is a ULID.
        const std::string id = l.posts.bodies("chat.prepare")[0]["client_msg_id"];
        EXPECT_EQ(id.size(), 26u);
        // Crockford Base32 leaves out I, L, O and U, so any of those letters fails here.
        EXPECT_EQ(id.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos);
    }
}

TEST(ChatSignerIds, UlidCarriesTheTimeInItsFirstTenCharacters) {
    // 1469918176385 ms is "01ARYZ6S41" in Crockford Base32.
    auto id = client_msg_id(Kind::Bus, 1469918176385);
    ASSERT_TRUE(id);
    // Ten characters of five bits hold the 48-bit time, highest bits first, which makes ids sort
    // by time. The last one is the remainder by 32: 1469918176385 leaves 1.
    EXPECT_EQ(id->substr(0, 10), "01ARYZ6S41");
    // A time before the epoch has no ULID form, so there is no id rather than a wrapped one.
    EXPECT_FALSE(client_msg_id(Kind::Bus, -1));
    auto a = client_msg_id(Kind::Post, 0);
    auto b = client_msg_id(Kind::Post, 0);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(chat_key::is_uuid_v4(*a));
    // Both were asked for at time 0, so a chat id must not depend on the clock to be unique.
    EXPECT_NE(*a, *b);
}

// The chat.prepare route decides, not chat.post. Its method is compared without regard to case but
// as a whole word, so "Post" counts and "POSTS" does not. Posts and direct messages need only the
// route, even where `kinds` lists something else; bus messages need "bus" listed there.
TEST(ChatSignerCaps, PrepareRouteDecides) {
    const auto caps = [](Json route) { return Json{{"kind", "capabilities"}, {"routes", Json::array({route})}}; };
    const struct Row {
        Json caps;
        bool post;
        bool bus;
    } rows[] = {
        {caps({{"kind", "chat.prepare"}, {"method", "POST"}}), true, false},
        {caps({{"kind", "chat.prepare"}, {"method", "Post"}, {"kinds", {"post", "bus"}}}), true, true},
        {caps({{"kind", "chat.prepare"}, {"method", "post"}, {"kinds", {"dm"}}}), true, false},
        {caps({{"kind", "chat.prepare"}, {"method", "GET"}, {"kinds", {"bus"}}}), false, false},
        {caps({{"kind", "chat.prepare"}, {"method", "POSTS"}}), false, false},
        {caps({{"kind", "chat.post"}, {"method", "POST"}}), false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.caps.dump());
        EXPECT_EQ(prepares_in(row.caps, Kind::Post), row.post);
        EXPECT_EQ(prepares_in(row.caps, Kind::Dm), row.post);
        EXPECT_EQ(prepares_in(row.caps, Kind::Bus), row.bus);
    }
    // Capabilities that could not be read count as not offered.
    EXPECT_FALSE(prepares_in(std::nullopt, Kind::Post));
}

}  // namespace
}  // namespace corvex::chat_signer
