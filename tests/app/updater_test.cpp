/*
 * Checks that an update is offered only if its manifest carries a signature by the configured key
 * and names a newer version. SigningKey creates keys and signatures in minisign's layout through
 * OpenSSL, so the tests can produce good and bad ones at will. MapFetcher serves manifests and
 * signatures from memory and notes every address that check asks for, which also proves when
 * nothing was fetched. The last tests cover the settings file and the real curl fetcher, the
 * latter with a fake curl program, so no network is needed.
 */
#include "app/updater.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "support/fixtures.hpp"

namespace corvex::updater {
namespace {

using Bytes = std::string;

std::string base64(const Bytes& bytes) {
    // Base64 turns every three bytes, or part of three, into four characters, and EVP_EncodeBlock
    // adds a terminating zero that needs one more byte. A key of 42 bytes gets a buffer of 57; the
    // call returns 56, and the resize drops the zero.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// A signing key in minisign's formats, made with OpenSSL for the test.
class SigningKey {
public:
    // The id must be eight characters, the length of a minisign key id. It is chosen freely here,
    // so two different keys can share one.
    explicit SigningKey(std::string id) : m_id(std::move(id)) {
        m_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        unsigned char pk[32];
        size_t len = sizeof pk;
        EVP_PKEY_get_raw_public_key(m_key, pk, &len);
        m_public.assign(reinterpret_cast<char*>(pk), len);
    }
    ~SigningKey() { EVP_PKEY_free(m_key); }
    // The destructor frees the key, so a copied object would free it a second time.
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    // The encoded bytes are the mark "Ed", the 8 id bytes and the 32 key bytes, 42 in all.
    std::string public_line() const { return base64("Ed" + m_id + m_public); }
    std::string public_file() const { return "untrusted comment: minisign public key\n" + public_line() + "\n"; }

    std::string sign_raw(const Bytes& message) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        unsigned char sig[64];
        size_t len = sizeof sig;
        // The digest stays null because Ed25519 does its own hashing. For the same reason the
        // message is signed in one call and not fed in pieces.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, m_key);
        EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(ctx);
        return std::string(reinterpret_cast<char*>(sig), len);
    }

    // The .minisig text; `prehashed` signs the BLAKE2b-512 hash as minisign does by default.
    std::string minisig(const Bytes& message, bool prehashed, const std::string& comment = "timestamp:1") const {
        Bytes signed_part = message;
        if (prehashed) {
            unsigned char hash[64];
            unsigned int n = 0;
            EVP_Digest(message.data(), message.size(), hash, &n, EVP_blake2b512(), nullptr);
            signed_part.assign(reinterpret_cast<char*>(hash), n);
        }
        std::string sig = sign_raw(signed_part);
        // The second signature covers the first one together with the trusted comment, so the
        // comment cannot be altered without being noticed.
        std::string global = sign_raw(sig + comment);
        // The mark tells the verifier what was signed: "ED" for the hash, "Ed" for the message
        // itself. With the 8 id bytes and the 64 signature bytes it makes 74 bytes, or 100 Base64
        // characters.
        return "untrusted comment: signature\n" + base64(std::string(prehashed ? "ED" : "Ed") + m_id + sig) +
               "\ntrusted comment: " + comment + "\n" + base64(global) + "\n";
    }

private:
    std::string m_id;
    EVP_PKEY* m_key = nullptr;
    std::string m_public;
};

const std::string MANIFEST = R"({"version":"0.6.0","notes":"Faster start.","pub_date":"2025-01-02T03:04:05Z"})";

TEST(Updater, SignaturesVerifyInBothMinisignForms) {
    SigningKey key("ABCDEFGH");
    auto pk = parse_public_key(key.public_line());
    ASSERT_TRUE(pk) << pk.error().message;
    EXPECT_TRUE(verify(MANIFEST, key.minisig(MANIFEST, true), *pk));
    EXPECT_TRUE(verify(MANIFEST, key.minisig(MANIFEST, false), *pk));
    EXPECT_TRUE(verify(MANIFEST, base64(key.minisig(MANIFEST, true)), *pk));  // the whole file in Base64
}

TEST(Updater, TheKeyIsReadFromAnyOfItsForms) {
    SigningKey key("12345678");
    auto line = parse_public_key(key.public_line());
    auto file = parse_public_key(key.public_file());
    auto encoded = parse_public_key(base64(key.public_file()));
    ASSERT_TRUE(line && file && encoded);
    // The three forms differ in wrapping alone: the bare line, the file with its comment line, and
    // that whole file in Base64 once more. They must all give the same key.
    EXPECT_EQ(line->key, file->key);
    EXPECT_EQ(line->key, encoded->key);
    EXPECT_EQ(std::string(line->key_id.begin(), line->key_id.end()), "12345678");
    EXPECT_FALSE(parse_public_key("not a key"));
    // This decodes to 42 bytes, the right length for a key, so it is the mark "Xx" that must cause
    // the refusal.
    EXPECT_FALSE(parse_public_key(base64("Xx" + std::string(40, 'a'))));
    EXPECT_FALSE(parse_public_key(""));
}

TEST(Updater, AnythingChangedBreaksTheSignature) {
    SigningKey key("ABCDEFGH");
    SigningKey other("ZZZZZZZZ");
    // A key with the same id shows that a matching id is not enough and the signature itself has
    // to be checked.
    SigningKey same_id("ABCDEFGH");
    auto pk = parse_public_key(key.public_line()).value();
    std::string sig = key.minisig(MANIFEST, true);

    std::string changed = MANIFEST;
    // Index 14 is the 6 in "0.6.0", so the changed manifest claims version 0.9.0 and is still
    // well-formed JSON.
    changed[14] = '9';
    EXPECT_FALSE(verify(changed, sig, pk));
    EXPECT_FALSE(verify(MANIFEST, other.minisig(MANIFEST, true), pk));     // another key id
    EXPECT_FALSE(verify(MANIFEST, same_id.minisig(MANIFEST, true), pk));   // another key, same id
    std::string swapped_comment = sig;
    // The signature over the manifest stays valid here. Only the one over the trusted comment no
    // longer fits, and that must be enough to refuse.
    swapped_comment.replace(swapped_comment.find("timestamp:1"), 11, "timestamp:2");
    EXPECT_FALSE(verify(MANIFEST, swapped_comment, pk));
    EXPECT_FALSE(verify(MANIFEST, "untrusted comment: x\nshort\n", pk));
    auto refused = verify(changed, sig, pk);
    EXPECT_EQ(refused.error().message, "The update information is not signed with the app's key; no update was offered.");
}

TEST(Updater, VersionsCompareNumericallyWithPreReleasesFirst) {
    EXPECT_EQ(compare_versions("0.6.0", "0.5.2"), 1);
    // Parts are compared as numbers: 10 is above 9, while a text comparison would put "0.5.10"
    // first.
    EXPECT_EQ(compare_versions("0.5.10", "0.5.9"), 1);
    EXPECT_EQ(compare_versions("v0.5.2", "0.5.2"), 0);
    EXPECT_EQ(compare_versions("0.5.2+build.7", "0.5.2"), 0);
    // A pre-release ranks below its own release but above any earlier version, as the next line
    // shows. A leading "v" and the build part after "+" do not count.
    EXPECT_EQ(compare_versions("0.6.0-beta.1", "0.6.0"), -1);
    EXPECT_EQ(compare_versions("0.6.0-beta.1", "0.5.2"), 1);
    // A version needs exactly three numeric parts. Anything else gives no result at all, so it
    // cannot be mistaken for older or newer.
    EXPECT_EQ(compare_versions("1.0", "0.5.2"), std::nullopt);
    EXPECT_EQ(compare_versions("1.0.0.0", "0.5.2"), std::nullopt);
    EXPECT_EQ(compare_versions("1.x.0", "0.5.2"), std::nullopt);
}

class MapFetcher final : public Fetcher {
public:
    Result<std::string> get(const std::string& url, size_t) override {
        // The address is noted before the lookup, so a request that fails is recorded as well. The
        // size limit is ignored by this fetcher.
        asked.push_back(url);
        auto it = pages.find(url);
        if (it == pages.end()) return fail("The update information could not be downloaded (404).");
        return it->second;
    }
    std::map<std::string, std::string> pages;
    std::vector<std::string> asked;
};

TEST(Updater, CheckOffersOnlyASignedNewerVersion) {
    SigningKey key("ABCDEFGH");
    Settings settings{.endpoint = "https://updates.example.com/latest.json", .pubkey = key.public_line()};
    MapFetcher fetcher;
    fetcher.pages[settings.endpoint] = MANIFEST;
    // With no signature address in the settings, check asks for the endpoint with ".minisig"
    // added.
    fetcher.pages[settings.endpoint + ".minisig"] = key.minisig(MANIFEST, true);

    auto found = check(settings, "0.5.2", fetcher);
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_TRUE(found->update);
    EXPECT_EQ(found->to_json().dump(),
              R"({"version":"0.6.0","currentVersion":"0.5.2","date":"2025-01-02T03:04:05Z","body":"Faster start."})");

    auto same = check(settings, "0.6.0", fetcher);
    ASSERT_TRUE(same);
    // Being up to date still counts as having a source. That separates this result from the one
    // without an endpoint, where no look was made.
    EXPECT_TRUE(same->source);
    EXPECT_FALSE(same->update);
    EXPECT_EQ(same->to_json().dump(), "null") << "up to date";

    // The version is far higher, but the signature still belongs to the previous text, so the
    // claim must not reach the person.
    fetcher.pages[settings.endpoint] = R"({"version":"9.9.9"})";  // changed, signature not
    auto forged = check(settings, "0.5.2", fetcher);
    ASSERT_FALSE(forged);
    EXPECT_EQ(forged.error().message, "The update information is not signed with the app's key; no update was offered.");
}

TEST(Updater, WithoutAnEndpointThereIsNoSourceAndNothingIsFetched) {
    MapFetcher fetcher;
    auto none = check(std::nullopt, "0.5.2", fetcher);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->source);
    EXPECT_FALSE(none->update);
    // Settings without an endpoint count the same as no settings, even when a key is given.
    auto empty = check(Settings{.pubkey = "k"}, "0.5.2", fetcher);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->source);
    // Said apart from "up to date" (null), which would claim a look was made.
    EXPECT_EQ(empty->to_json().dump(), R"({"noSource":true})");
    EXPECT_TRUE(fetcher.asked.empty());
}

TEST(Updater, BadSettingsAreRefusedBeforeAnyDownload) {
    SigningKey key("ABCDEFGH");
    MapFetcher fetcher;
    // The key is valid here, so the plain http address is the reason for the refusal. The next
    // case turns this round: a good address without a key.
    auto plain = check(Settings{.endpoint = "http://updates.example.com/latest.json", .pubkey = key.public_line()},
                       "0.5.2", fetcher);
    EXPECT_EQ(plain.error().message, "The update address must be an https link; no update was looked for.");
    auto keyless = check(Settings{.endpoint = "https://updates.example.com/latest.json"}, "0.5.2", fetcher);
    EXPECT_EQ(keyless.error().message, "No key to check updates with is set; no update was looked for.");
    EXPECT_TRUE(fetcher.asked.empty());
}

TEST(Updater, AManifestWithoutAValidVersionIsRefused) {
    SigningKey key("ABCDEFGH");
    Settings settings{.endpoint = "https://u.example.com/m.json", .pubkey = key.public_line(),
                      .signature = "https://u.example.com/m.sig"};
    MapFetcher fetcher;
    // This text gets a proper signature, so the refusal comes from the version "soon" and not from
    // the signature check.
    std::string manifest = R"({"version":"soon"})";
    fetcher.pages[settings.endpoint] = manifest;
    fetcher.pages[settings.signature] = key.minisig(manifest, false);
    auto r = check(settings, "0.5.2", fetcher);
    EXPECT_EQ(r.error().message, "The update information names no valid version; no update was offered.");
    // The explicit signature address is used in place of the derived one, and it is the last page
    // requested.
    EXPECT_EQ(fetcher.asked.back(), "https://u.example.com/m.sig");
}

class UpdaterFiles : public test::TempHomeTest {};

TEST_F(UpdaterFiles, SettingsComeFromTheDataFolder) {
    auto missing = load_settings(app_data());
    // A missing file is not an error: the result succeeds and holds no settings. That is why the
    // loaded case below is checked on both levels.
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    test::write_file(app_data() / "updater.json", R"({"endpoint":"https://e.example.com/l.json","pubkey":"RWQ"})");
    auto loaded = load_settings(app_data());
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->endpoint, "https://e.example.com/l.json");
    EXPECT_EQ((*loaded)->pubkey, "RWQ");
    EXPECT_EQ((*loaded)->signature, "");
}

TEST_F(UpdaterFiles, CurlIsRunWithHttpsOnlyAndItsErrorsBecomeSentences) {
    auto args_file = root() / "curl-args";
    // The fake curl writes its arguments to a file, one per line. If any of them contains "broken"
    // it prints an error and exits with 22; otherwise it prints a small manifest.
    fake_program("curl", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args_file.string() +
                             "'\ncase \"$*\" in *broken*) echo 'curl: (22) The requested URL returned error: 404' >&2; "
                             "exit 22;; esac\nprintf '{\"version\":\"1.0.0\"}'\n");
    auto body = curl_fetcher().get("https://e.example.com/latest.json", 1000);
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, R"({"version":"1.0.0"})");
    auto args = test::read_file(args_file);
    // The newline between the two parts shows that the value directly follows its option. In curl
    // "=https" permits that protocol alone, and the redirect option checked next keeps a redirect
    // from leaving it.
    EXPECT_NE(args.find("--proto\n=https\n"), std::string::npos) << args;
    EXPECT_NE(args.find("--proto-redir\n=https\n"), std::string::npos) << args;
    EXPECT_NE(args.find("--max-filesize\n1000\n"), std::string::npos) << args;
    EXPECT_NE(args.find("--url\nhttps://e.example.com/latest.json\n"), std::string::npos) << args;

    auto failed = curl_fetcher().get("https://e.example.com/broken", 1000);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message,
              "The update information could not be downloaded (curl: (22) The requested URL returned error: 404).");

    // The body has 19 bytes against a limit of 5. The fake curl ignores the size option, so the
    // fetcher has to check the length of what it received by itself.
    auto too_big = curl_fetcher().get("https://e.example.com/latest.json", 5);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message, "The update information is larger than expected; it was not used.");
}

}  // namespace
}  // namespace corvex::updater
