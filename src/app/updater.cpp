/*
 * Looks for a newer version in a signed manifest fetched over https. `check` takes the settings
 * through a fixed order: addresses and key are tested first, then manifest and signature are
 * downloaded, and the manifest is parsed only after `verify` has accepted its exact bytes. The key
 * and signature readers follow the minisign format and use OpenSSL for the cryptography. The
 * download goes through the `Fetcher` interface, with a curl process as the implementation here.
 * Nothing is installed; the result only describes the offer.
 */
#include "app/updater.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "platform/off_main.hpp"
#include "base/state_file.hpp"
#include "base/json_parse.hpp"

namespace corvex::updater {

namespace {

using Bytes = std::vector<unsigned char>;

// Returns a view into the caller's text, which must outlive it. The casts are needed because
// `isspace` is undefined for negative char values.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Strict Base64 (standard alphabet, padded); none for anything else.
std::optional<Bytes> base64_decode(std::string_view text) {
    text = trim(text);
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    for (char c : text) {
        // `EVP_DecodeBlock` tolerates white space around its input, so other characters are
        // refused before it sees them.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return std::nullopt;
    }
    Bytes out(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // `EVP_DecodeBlock` counts padding as zero bytes: "TQ==" yields 3 although it holds the single
    // byte "M". Taking off the 2 padding characters leaves the real length of 1.
    size_t padding = 0;
    if (text.ends_with("==")) padding = 2;
    else if (text.ends_with("=")) padding = 1;
    out.resize(static_cast<size_t>(n) - padding);
    return out;
}

// Reads exactly 64 bytes from `sig`, so the caller must have checked the size.
bool ed25519_verify(const PublicKey& key, const unsigned char* sig, const unsigned char* msg, size_t len) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing, which is also why the message goes
    // in with one call and not in pieces.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // The result can be negative on an error, so it is compared with 1 and not used as a truth
    // value.
    return EVP_DigestVerify(ctx.get(), sig, 64, msg, len) == 1;
}

std::optional<Bytes> blake2b512(std::string_view message) {
    Bytes out(64);
    unsigned int len = 0;
    if (EVP_Digest(message.data(), message.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1 || len != 64)
        return std::nullopt;
    return out;
}

struct Version {
    std::array<std::uint64_t, 3> numbers{};
    std::string pre;
};

// Reads "v1.4.0-beta.2+b7" as the numbers 1, 4, 0 with `pre` "beta.2"; the "v" and the part after
// "+" do not count.
std::optional<Version> parse_version(std::string_view text) {
    text = trim(text);
    if (text.starts_with('v')) text.remove_prefix(1);
    // Cut before the dash is looked for, so that "1.2.0+a-b" is not taken for a pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
    Version v;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (v.pre.empty()) return std::nullopt;
        text = text.substr(0, dash);
    }
    for (size_t i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        auto part = text.substr(0, dot);
        if (part.empty()) return std::nullopt;
        auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v.numbers[i]);
        // Both tests are needed: `ec` catches a number too large for 64 bits or no digits at all,
        // and the pointer catches trailing text such as "4x".
        if (ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
        if (i < 2) {
            if (dot == std::string_view::npos) return std::nullopt;
            text.remove_prefix(dot + 1);
        } else if (dot != std::string_view::npos) {
            return std::nullopt;
        }
    }
    return v;
}

class CurlFetcher final : public Fetcher {
public:
    Result<std::string> get(const std::string& url, size_t max_bytes) override {
        // Redirects are followed, and "=https" is set for the first request and for redirects
        // alike, so none can lead to plain http. Curl's own limit of 20 seconds lies below the
        // outer 25, which leaves it time to report the timeout itself.
        process::Command command("curl", {"--silent", "--show-error", "--fail", "--location", "--proto", "=https",
                                          "--proto-redir", "=https", "--max-time", "20", "--max-filesize",
                                          std::to_string(max_bytes), "--url", url});
        auto ran = off_main::output_within(std::move(command), std::chrono::seconds(25));
        if (!ran) {
            if (ran.error().message == os_error_text(ENOENT))
                return fail("Updates cannot be checked: curl is not installed on this computer.");
            return fail(fmt::format("The update information could not be downloaded ({}).", ran.error().message));
        }
        if (!ran->status.success()) {
            // "--silent" with "--show-error" leaves just the error message on stderr, which serves
            // as the reason; the exit code stands in when it is empty.
            auto reason = std::string(trim(ran->err));
            if (reason.empty()) reason = fmt::format("curl ended with code {}", ran->status.shell_code());
            return fail(fmt::format("The update information could not be downloaded ({}).", reason));
        }
        // Measured again on what arrived, because curl may not know the size of a download
        // beforehand.
        if (ran->out.size() > max_bytes) return fail("The update information is larger than expected; it was not used.");
        return std::move(ran->out);
    }
};

}  // namespace

Result<std::optional<Settings>> load_settings(const std::filesystem::path& data_dir) {
    TRY(auto loaded, state_file::read_json(data_dir / SETTINGS_FILE, {.max_bytes = 64 << 10}));
    // A file that was not loaded, or whose content is not an object, gives no settings, which
    // `check` answers as having no source and not as an error.
    if (loaded.state != state_file::ReadState::Loaded || !loaded.doc->is_object()) return std::optional<Settings>{};
    const Json& doc = *loaded.doc;
    auto text = [&doc](const char* key) {
        auto it = doc.find(key);
        // A missing key and a value of another type both read as empty text, which `check` handles
        // for each field.
        return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    return std::optional<Settings>(Settings{.endpoint = text("endpoint"), .pubkey = text("pubkey"),
                                            .signature = text("signature")});
}

// Accepts three forms: the bare key line, the text of a key file, and that whole text in Base64. A
// single line that decodes to 42 bytes is the key itself; any other length must decode to text of
// several lines.
Result<PublicKey> parse_public_key(std::string_view text) {
    const std::string invalid = "The key to check updates with is not a valid minisign public key.";
    text = trim(text);
    std::string decoded_text;
    if (text.find('\n') == std::string_view::npos) {
        auto raw = base64_decode(text);
        if (!raw) return fail(invalid);
        if (raw->size() != 42) {
            // The whole key file in Base64.
            decoded_text.assign(raw->begin(), raw->end());
            if (decoded_text.find('\n') == std::string::npos) return fail(invalid);
            // `text` now points into `decoded_text`, which is declared outside the block so that
            // it lives until the key line is read.
            text = trim(decoded_text);
        }
    }
    std::string_view key_line = text;
    if (text.find('\n') != std::string_view::npos) {
        key_line = {};
        for (auto line : text::lines(text)) {
            line = trim(line);
            if (!line.empty() && !line.starts_with("untrusted comment:")) {
                key_line = line;
                break;
            }
        }
    }
    auto raw = base64_decode(key_line);
    // The 42 bytes are the algorithm "Ed" (2), the key id (8) and the Ed25519 key (32), hence the
    // offsets 2 and 10 below.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return fail(invalid);
    PublicKey key;
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, key.key.begin());
    return key;
}

Status verify(std::string_view message, std::string_view signature, const PublicKey& key) {
    const std::string unsigned_text = "The update information is not signed with the app's key; no update was offered.";
    std::string decoded;
    signature = trim(signature);
    // Text that does not open with the comment line is taken as Base64 of the whole signature
    // file. `decoded` is declared outside because the lines read below point into it.
    if (!signature.starts_with("untrusted comment:")) {
        auto raw = base64_decode(signature);
        if (!raw) return fail(unsigned_text, "the signature is neither minisign text nor Base64 of it");
        decoded.assign(raw->begin(), raw->end());
        signature = decoded;
    }
    auto lines = text::lines(signature);
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:"))
        return fail(unsigned_text, "the signature text has not four lines");
    constexpr std::string_view trusted_prefix = "trusted comment: ";
    if (!lines[2].starts_with(trusted_prefix)) return fail(unsigned_text, "no trusted comment");
    auto sig = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    // The signature line holds 2 bytes of algorithm, 8 of key id and 64 of signature, 74 in all;
    // the last line is a bare 64-byte signature. The fixed offsets below and the 64 bytes read by
    // `ed25519_verify` rely on these sizes.
    if (!sig || sig->size() != 74 || !global || global->size() != 64)
        return fail(unsigned_text, "signature lines of the wrong size");
    // The id is only a label that tells a wrong key from a changed manifest in the error; the
    // proof is in the signature checks that follow.
    if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2))
        return fail(unsigned_text, "signed by another key");
    const unsigned char* sig_bytes = sig->data() + 10;
    // "ED" signs the BLAKE2b-512 hash of the message, "Ed" the message itself. The key's own
    // marker is "Ed" in either case.
    bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
    bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
    if (!prehashed && !legacy) return fail(unsigned_text, "unknown signature algorithm");
    bool ok = false;
    if (prehashed) {
        auto hash = blake2b512(message);
        ok = hash && ed25519_verify(key, sig_bytes, hash->data(), hash->size());
    } else {
        ok = ed25519_verify(key, sig_bytes, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    }
    if (!ok) return fail(unsigned_text, "the signature does not match the manifest");
    // The trusted comment is signed too, so it cannot be swapped.
    Bytes global_message(sig_bytes, sig_bytes + 64);
    auto comment = lines[2].substr(trusted_prefix.size());
    // The second signature covers the 64 signature bytes followed by the comment without its
    // prefix, which ties the comment to this very signature.
    global_message.insert(global_message.end(), comment.begin(), comment.end());
    if (!ed25519_verify(key, global->data(), global_message.data(), global_message.size()))
        return fail(unsigned_text, "the trusted comment's signature does not match");
    return {};
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    auto va = parse_version(a);
    auto vb = parse_version(b);
    if (!va || !vb) return std::nullopt;
    // The numbers are compared from left to right as numbers, so 1.10.0 is newer than 1.9.0.
    if (va->numbers != vb->numbers) return va->numbers < vb->numbers ? -1 : 1;
    if (va->pre == vb->pre) return 0;
    // With equal numbers a release ranks above its pre-releases: 1.4.0 is newer than 1.4.0-beta.
    if (va->pre.empty()) return 1;
    if (vb->pre.empty()) return -1;
    return va->pre < vb->pre ? -1 : 1;
}

Json Update::to_json() const {
    Json out = Json::object();
    out["version"] = version;
    out["currentVersion"] = current_version;
    out["date"] = date.empty() ? Json(nullptr) : Json(date);
    out["body"] = body.empty() ? Json(nullptr) : Json(body);
    return out;
}

Fetcher& curl_fetcher() {
    static CurlFetcher fetcher;
    return fetcher;
}

// Three answers are possible: {"noSource": true} when no endpoint is set, null when there is
// nothing newer, and otherwise the update.
Json Checked::to_json() const {
    if (!source) return Json{{"noSource", true}};
    return update ? update->to_json() : Json(nullptr);
}

Result<Checked> check(const std::optional<Settings>& settings, std::string_view current_version, Fetcher& fetcher) {
    if (!settings || settings->endpoint.empty()) return Checked{.source = false, .update = std::nullopt};
    const std::string& endpoint = settings->endpoint;
    // Without an address of its own, the signature is expected beside the manifest: ".minisig" is
    // added to the endpoint.
    std::string signature_url = settings->signature.empty() ? endpoint + ".minisig" : settings->signature;
    if (!endpoint.starts_with("https://") || !signature_url.starts_with("https://"))
        return fail("The update address must be an https link; no update was looked for.");
    if (trim(settings->pubkey).empty())
        return fail("No key to check updates with is set; no update was looked for.");
    // Read before the downloads, so an invalid key fails without any network request.
    TRY(auto key, parse_public_key(settings->pubkey));
    TRY(auto manifest, fetcher.get(endpoint, MAX_MANIFEST_BYTES));
    TRY(auto signature, fetcher.get(signature_url, MAX_SIGNATURE_BYTES));
    TRY_VOID(verify(manifest, signature, key));
    // Text that does not parse becomes a null document, which fails the object test below with the
    // same message as a missing version.
    Json doc = parse_json(manifest).value_or(Json());
    const std::string no_version = "The update information names no valid version; no update was offered.";
    if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string()) return fail(no_version);
    auto version = doc["version"].get<std::string>();
    auto order = compare_versions(version, current_version);
    if (!order) return fail(no_version);
    // An equal or older version offers nothing, so an old manifest with a valid signature cannot
    // lead to a downgrade.
    if (*order <= 0) return Checked{};
    auto text = [&doc](const char* k) {
        auto it = doc.find(k);
        return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    return Checked{.source = true,
                   .update = Update{.version = version, .current_version = std::string(current_version),
                                    .date = text("pub_date"), .body = text("notes")}};
}

}  // namespace corvex::updater
