// Binding this computer's signing keys at sign-in, on a real Secret Service
// and the fake companion: which way the companion's capabilities choose,
// the document it gets on standard input (signatures checked with OpenSSL),
// where the app key goes, the refusals, and the key store kept in step.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <variant>

#include <nlohmann/json.hpp>

#include "../companion/companion_fixture.hpp"
#include "app/app_key.hpp"
#include "base/base64.hpp"
#include "base/json_parse.hpp"
#include "chat_key/binding.hpp"
#include "chat_key/keys.hpp"
#include "cloud/cloud.hpp"
#include "cloud/cloud_connect.hpp"
#include "cloud/managed.hpp"
#include "companion/instance_testing.hpp"
#include "gateway/health.hpp"
#include "support/fake_corvex.hpp"
#include "support/keyring.hpp"

namespace corvex::cloud_connect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// These tests run a whole sign-in through connect and then read the fake companion's run log to
// see what each child process was given. KeyBinding scripts the companion, signs in and picks the
// sign-in run out of that log. The document found there is checked apart from the signing code:
// the signed text is rebuilt by hand and verified with OpenSSL. Stop mark, run slot, app key,
// policy source and cached capabilities are process-wide, so the fixture sets them before each
// test. The last two tests need no fixture and call the parsing and capability functions directly.
const std::string kBindAppKey = "app-key-of-this-launch";
// Compared with a run's whole argv, so one additional argument on the real command would make the
// tests count no instance key run. The refusal cases also use it as the arguments of their
// scripted answer.
const std::vector<std::string> kInstanceArgs = {"cloud", "connect", "--json", "--print-instance-key"};

// A verb may be a plain string or an object with a "verb" member, hence the Json element type.
// With {"chat_key"} the result is
// {"kind":"capabilities","commands":{"cloud.connect":["chat_key"]}}.
Json bind_caps_with(std::vector<Json> verbs) {
    return {{"kind", "capabilities"}, {"commands", {{"cloud.connect", verbs}}}};
}

// True when `signature_b64url` is `public_key_b64url`'s Ed25519 signature of `message`.
bool ed25519_verifies(const std::string& public_key_b64url, const std::string& message,
                      const std::string& signature_b64url) {
    auto key = base64::decode_url(public_key_b64url);
    auto sig = base64::decode_url(signature_b64url);
    // Text that does not decode counts as a failed check, not as a test error. A raw Ed25519
    // public key is exactly 32 bytes.
    if (!key || !sig || key->size() != 32) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                                    key->size()),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument must stay null: Ed25519 does its own hashing, and OpenSSL refuses a
    // separate digest for it.
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Ed25519 is verified in one call over the whole message. OpenSSL returns 1 for a match, and 0
    // or a negative number otherwise, so the result must be compared with 1 and not used as a
    // truth value.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

class KeyBinding : public test::KeyringTest {
protected:
    void SetUp() override {
        KeyringTest::SetUp();
        instance::testing::reset();
        fake = std::make_unique<test::FakeCorvex>(bin(), root());
        // A login shell that reads this profile finds the fake's folder ahead of everything else
        // on PATH.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        fs::create_directories(root() / "policy");
        managed::testing::set_source(std::make_shared<managed::FilePolicy>(root() / "policy", ::getuid()));
        health::forget_caps();
        cloud::forget_all();
        // An attempt whose number is at or below STOPPED ends as cancelled, so a mark left by
        // another test would cancel run 1 here. A slot left taken would make connect report that a
        // sign-in is already running.
        STOPPED.store(0);
        RUNNING.store(false);
        app_key::testing::set_key(kBindAppKey);
        start_keyring(true);
    }
    void TearDown() override {
        app_key::testing::set_key(std::nullopt);
        managed::testing::set_source(nullptr);
        health::forget_caps();
        cloud::forget_all();
        // The fake is destroyed before the base fixture's TearDown, in the reverse of the order in
        // SetUp.
        fake.reset();
        instance::testing::reset();
        KeyringTest::TearDown();
    }
    // The companion: its capabilities, its cloud status, and a sign-in that
    // reports "connected"; `extra` entries come first.
    void companion(const Json& caps, bool connected, std::vector<Json> extra = {}) {
        // There is no default entry for the instance key command, so that question gets the fake's
        // built-in answer unless `extra` scripts one.
        Json cli = Json::array();
        for (auto& e : extra) cli.push_back(std::move(e));
        cli.push_back({{"args", {"capabilities", "--json"}}, {"json", caps}});
        cli.push_back({{"args", {"cloud", "status", "--json"}}, {"json", {{"connected", connected}}}});
        cli.push_back({{"args", {"cloud", "status"}}, {"stdout", "Workspace: W\n"}});
        // The prefix match lets this entry answer whatever follows these four arguments, such as
        // "--app-keys -". The instance key command differs in its fourth argument and does not
        // match.
        cli.push_back({{"args", {"cloud", "connect", "--json", "--no-browser"}},
                       {"match", "prefix"},
                       {"stdout", "{\"event\":\"waiting\"}\n{\"event\":\"connected\"}\n"}});
        fake->scenario({{"cli", cli}});
        // Tests call this more than once, so what was remembered from the previous scenario has to
        // go, or the next sign-in could choose its way from old capabilities.
        health::forget_caps();
        cloud::forget_all();
    }
    ConnectEnd sign_in(std::uint64_t run) {
        // The null host means no line is forwarded, yet the events are still counted. An error
        // from connect fails the test here, and the empty ConnectEnd lets the caller carry on
        // without reading a missing value.
        auto end = connect(std::nullopt, run, nullptr);
        EXPECT_TRUE(end) << end.error();
        return end.value_or(ConnectEnd{});
    }
    // Picks the first logged run whose fourth argument is --no-browser, and gives null when there
    // was no sign-in, which callers can test with is_object.
    Json sign_in_entry() {
        for (const auto& e : fake->run_entries())
            if (e["argv"].size() >= 4 && e["argv"][3] == "--no-browser") return e;
        return nullptr;
    }
    // The statement a key of `kind` signs for `instance`, written out here.
    static std::string statement(chat_key::Bindable kind, const Json& member, const std::string& instance) {
        const auto& facts = chat_key::facts_of(kind);
        // A signature covers exact bytes, so the members stand in alphabetical order without
        // spaces. For instance "i", key_id "k" and public_key "p", the prefix is followed by
        // {"alg":"ed25519","instance_public_key":"i","key_id":"k","public_key":"p","scope":…}.
        // Prefix and scope come from facts_of, which keeps a signature of one kind from passing
        // for another.
        return std::string(facts.bind_prefix) + R"({"alg":"ed25519","instance_public_key":")" + instance +
               R"(","key_id":")" + member["key_id"].get<std::string>() + R"(","public_key":")" +
               member["public_key"].get<std::string>() + R"(","scope":")" + std::string(facts.scope) + R"("})";
    }

    std::unique_ptr<test::FakeCorvex> fake;
};

// The instance key of the fake's built-in answer: URL-safe Base64 of SHA-256("cor-vex fake instance").
std::string fake_instance_key() {
    unsigned char digest[32];
    unsigned int n = 0;
    const std::string seed = "cor-vex fake instance";
    EVP_Digest(seed.data(), seed.size(), digest, &n, EVP_sha256(), nullptr);
    return base64::encode_url(std::string(reinterpret_cast<const char*>(digest), n));
}

TEST_F(KeyBinding, AllKeysAreSignedSentAndMarkedBoundOnConnected) {
    // The optin_key verb is given as an object with an additional member here and as a plain
    // string further down, so both forms must be understood.
    companion(bind_caps_with({"chat_key", "print_instance_key", "app_keys", Json{{"verb", "optin_key"}, {"via", {"cli"}}}}),
              false);
    const ConnectEnd end = sign_in(1);
    EXPECT_EQ(end.problem, std::nullopt);
    EXPECT_EQ(end.events, 2u);

    const Json entry = sign_in_entry();
    ASSERT_TRUE(entry.is_object());
    const Json argv = entry["argv"];
    ASSERT_GE(argv.size(), 2u);
    EXPECT_EQ(argv[argv.size() - 2], "--app-keys");
    EXPECT_EQ(argv.back(), "-");
    EXPECT_EQ(entry["env"]["COR_VEX_APP_KEY"], kBindAppKey);
    const std::string input = entry["stdin"].get<std::string>();
    ASSERT_TRUE(input.ends_with("\n"));
    auto doc = parse_json(input);
    ASSERT_TRUE(doc) << input;
    // Parsing and dumping again must give the same bytes, which rules out spaces and reordering.
    // The order expected below is not alphabetical, so Json has to keep members in the order they
    // were written.
    EXPECT_EQ(doc->dump() + "\n", input) << "compact, members in order";
    const std::pair<const char*, chat_key::Bindable> kinds[] = {
        {"chat_key", chat_key::Bindable::Chat},
        {"task_key", chat_key::Bindable::TaskPropose},
        {"optin_key", chat_key::Bindable::Optin},
    };
    std::vector<std::string> names;
    for (const auto& [name, value] : doc->items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"chat_key", "task_key", "optin_key"}));
    const std::string instance = fake_instance_key();
    for (const auto& [name, kind] : kinds) {
        const Json& m = (*doc)[name];
        std::vector<std::string> members;
        for (const auto& [k, v] : m.items()) members.push_back(k);
        EXPECT_EQ(members, (std::vector<std::string>{"alg", "public_key", "key_id", "bind_signature"})) << name;
        EXPECT_TRUE(ed25519_verifies(m["public_key"], statement(kind, m, instance), m["bind_signature"])) << name;
        EXPECT_TRUE(chat_key::is_bound_here(kind, m["key_id"].get<std::string>())) << name << " marked bound";
    }

    // Only the binding runs see the app key.
    int instance_runs = 0;
    for (const auto& e : fake->run_entries()) {
        // Two runs may hold the app key: the one that asks for the instance key and the sign-in
        // that carries the document. For the remaining runs both the variable and any standard
        // input must be absent.
        const bool binding = e["argv"] == Json(kInstanceArgs) || e["argv"] == argv;
        instance_runs += e["argv"] == Json(kInstanceArgs);
        EXPECT_EQ(e["env"].contains("COR_VEX_APP_KEY"), binding) << e["argv"];
        if (!binding) EXPECT_EQ(e["stdin"], "") << e["argv"];
    }
    EXPECT_EQ(instance_runs, 1);

    // Connected with every key bound: the plain sign-in, nothing on standard input.
    companion(bind_caps_with({"chat_key", "print_instance_key", "app_keys", "optin_key"}), true);
    const auto before = fake->run_entries().size();
    EXPECT_EQ(sign_in(2).problem, std::nullopt);
    const auto runs = fake->run_entries();
    for (std::size_t i = before; i < runs.size(); ++i) {
        EXPECT_NE(runs[i]["argv"], Json(kInstanceArgs)) << "no instance key asked";
        EXPECT_FALSE(runs[i]["env"].contains("COR_VEX_APP_KEY"));
    }
    EXPECT_EQ(sign_in_entry()["argv"].back(), "--no-browser");

    // The team cleared the chat key: forgotten here at once, even with nothing sent.
    keep_keys_said(R"({"event":"error","code":"chat_key_cleared"})", {});
    auto fresh = chat_key::this_computer();
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->key_id(), (*doc)["chat_key"]["key_id"].get<std::string>());
}

TEST_F(KeyBinding, TheWayFollowsTheCapabilities) {
    // All keys without task pickup: chat and task keys only.
    companion(bind_caps_with({"chat_key", "print_instance_key", "app_keys"}), true);
    EXPECT_EQ(sign_in(1).problem, std::nullopt);
    auto doc = parse_json(sign_in_entry()["stdin"].get<std::string>());
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->contains("chat_key") && doc->contains("task_key"));
    EXPECT_FALSE(doc->contains("optin_key"));
    EXPECT_EQ(doc->size(), 2u) << "connected, none bound yet: both are sent";

    // The chat key alone: one object, nothing marked on "connected".
    chat_key::unbind_all_here();
    companion(bind_caps_with({"chat_key", "print_instance_key"}), false);
    EXPECT_EQ(sign_in(2).problem, std::nullopt);
    const Json entry = sign_in_entry();
    EXPECT_EQ(entry["argv"][entry["argv"].size() - 2], "--chat-key");
    // With the chat key alone the document is the key object itself, not wrapped under a
    // "chat_key" member.
    auto chat = parse_json(entry["stdin"].get<std::string>());
    ASSERT_TRUE(chat);
    EXPECT_EQ((*chat)["alg"], "ed25519");
    EXPECT_TRUE(ed25519_verifies((*chat)["public_key"], statement(chat_key::Bindable::Chat, *chat, fake_instance_key()),
                                 (*chat)["bind_signature"]));
    EXPECT_FALSE(chat_key::is_bound_here(chat_key::Bindable::Chat, (*chat)["key_id"].get<std::string>()));

    // No capabilities at all: the plain sign-in.
    companion(Json{{"kind", "other"}}, false);
    EXPECT_EQ(sign_in(3).problem, std::nullopt);
    EXPECT_EQ(sign_in_entry()["argv"].back(), "--no-browser");
    EXPECT_EQ(sign_in_entry()["stdin"], "");
}

TEST_F(KeyBinding, RefusalsStopBeforeTheSignIn) {
    const Json caps = bind_caps_with({"chat_key", "print_instance_key", "app_keys"});
    auto instance_says = [](std::string out) {
        return Json{{"args", kInstanceArgs}, {"stdout", std::move(out)}};
    };
    // An empty `problem` means that the sign-in is expected to go ahead.
    struct Case {
        std::vector<Json> extra;
        std::optional<std::string> app_key;
        std::optional<std::string> problem;
    };
    // A missing app key and the companion's own "app_only" end alike. An answer without a usable
    // key gives "app_keys", while a key that is present but does not decode gives "chat_key". In
    // the last case, CRLF endings and unrelated lines before the key are passed over.
    const Case cases[] = {
        {{}, std::nullopt, "app_only"},
        {{instance_says("{\"code\":\"app_only\"}\n")}, kBindAppKey, "app_only"},
        {{instance_says("{\"kind\":\"cloud.instance_key\",\"instance_public_key\":\"\"}\n")}, kBindAppKey, "app_keys"},
        {{instance_says("no key here\n")}, kBindAppKey, "app_keys"},
        {{instance_says("{\"kind\":\"cloud.instance_key\",\"instance_public_key\":\"not base64!\"}\n")}, kBindAppKey,
         "chat_key"},
        {{instance_says("Starting\r\n{\"event\":\"hello\"}\r\n{\"kind\":\"cloud.instance_key\","
                        "\"instance_public_key\":\"AAAA\"}\r\n")},
         kBindAppKey, std::nullopt},
    };
    for (const auto& c : cases) {
        app_key::testing::set_key(c.app_key);
        companion(caps, false, c.extra);
        const auto before = fake->run_entries().size();
        EXPECT_EQ(sign_in(1).problem, c.problem) << (c.extra.empty() ? "no app key" : c.extra[0].dump());
        bool signed_in = false;
        const auto runs = fake->run_entries();
        for (std::size_t i = before; i < runs.size(); ++i)
            signed_in = signed_in || (runs[i]["argv"].size() > 3 && runs[i]["argv"][3] == "--no-browser");
        EXPECT_EQ(signed_in, !c.problem) << "a refusal ends the attempt before the sign-in";
    }
}

TEST(InstanceKeyOf, WhichLineDecides) {
    // The variant's type says what is expected: std::string is a key, const char* an error code.
    // The std::string(...) wrapper matters, because a bare "K" would be stored as const char* and
    // be read as an expected error.
    const std::pair<std::string, std::variant<std::string, const char*>> cases[] = {
        {"{\"kind\":\"cloud.instance_key\",\"instance_public_key\":\"K\"}", std::string("K")},
        {"plain\n{\"x\":1}\n{\"kind\":\"cloud.instance_key\",\"instance_public_key\":\"K2\"}\r\n", std::string("K2")},
        {"{\"code\":\"app_only\"}\n{\"kind\":\"cloud.instance_key\",\"instance_public_key\":\"K\"}", "app_only"},
        {"{\"kind\":\"cloud.instance_key\",\"instance_public_key\":\"\"}", "chat_key"},
        {"{\"kind\":\"cloud.instance_key\",\"instance_public_key\":7}", "chat_key"},
        {"", "chat_key"},
    };
    for (const auto& [out, want] : cases) {
        auto got = instance_key_of(out);
        if (std::holds_alternative<std::string>(want)) {
            EXPECT_EQ(got, std::get<std::string>(want)) << out;
        } else {
            EXPECT_EQ(got, std::unexpected(std::string(std::get<const char*>(want)))) << out;
        }
    }
}

TEST(BindingWays, ByCapabilities) {
    EXPECT_FALSE(binds_chat_key(std::nullopt));
    EXPECT_FALSE(binds_app_keys(std::nullopt));
    const Json all = bind_caps_with({"chat_key", "print_instance_key", "app_keys", "optin_key"});
    const Json no_optin = bind_caps_with({"chat_key", Json{{"verb", "print_instance_key"}}, "app_keys"});
    const Json chat_only = bind_caps_with({"chat_key", "print_instance_key"});
    // Without print_instance_key there is no instance key to sign for, so no kind of key can be
    // bound, whatever else is offered.
    const Json half = bind_caps_with({"chat_key", "app_keys", "optin_key"});
    EXPECT_TRUE(binds_app_keys(all) && binds_optin_key(all) && binds_chat_key(all));
    EXPECT_TRUE(binds_app_keys(no_optin) && !binds_optin_key(no_optin));
    EXPECT_TRUE(binds_chat_key(chat_only) && !binds_app_keys(chat_only));
    EXPECT_FALSE(binds_chat_key(half) || binds_app_keys(half) || binds_optin_key(half));
}

}  // namespace
}  // namespace corvex::cloud_connect
