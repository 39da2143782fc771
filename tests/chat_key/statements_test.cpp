// Canonical JSON, the checks run before signing, and the signatures
// themselves, each against an independent implementation where one exists
// (python3's json and cryptography).
#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/json_parse.hpp"
#include "chat_key/binding.hpp"
#include "chat_key/canonical.hpp"
#include "chat_key/checks.hpp"
#include "chat_key/keys.hpp"
#include "chat_key/prefixes.hpp"
#include "chat_key/sign.hpp"
#include "support/fixtures.hpp"

namespace corvex::chat_key {
namespace {

namespace fs = std::filesystem;

// Each byte is read as unsigned char so that values from 0x80 up print as two digits: 0xfb gives
// "fb", not a negative number. The result is twice as long as the input, and empty input gives
// empty text.
std::string hex_of(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

// The inverse of hex_of for an even number of digits. An odd last digit is dropped by the i + 1
// bound, and empty text gives no bytes, which is how the first Ed25519 vector gets its empty
// message. "af82" becomes the two bytes 0xaf and 0x82.
std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// The text must hold at least 64 hex digits, because 32 bytes are copied out of the decoded seed
// whatever its length. The key is dereferenced right after the expectation, so this helper is for
// seeds that from_seed accepts.
SigningKey key_from_hex(std::string_view hex) {
    const std::string seed = unhex(hex);
    std::array<unsigned char, 32> bytes{};
    std::memcpy(bytes.data(), seed.data(), 32);
    auto key = SigningKey::from_seed(bytes);
    EXPECT_TRUE(key);
    return *key;
}

// On a parse failure the calling test is marked failed with the offending text, and a default Json
// comes back so that the test can run on to its remaining cases.
Json parsed(std::string_view text) {
    auto doc = parse_json(text);
    EXPECT_TRUE(doc) << text;
    return doc ? *doc : Json();
}

// Runs python3 (the system's, which has cryptography) on a script file with
// an input file; answers the lines of its standard output.
std::vector<std::string> python(const fs::path& dir, const std::string& script, const std::string& input) {
    // The three file names are fixed, so a second call with the same directory overwrites the
    // first call's files. The tests here each pass their own TempDir and call this once.
    test::write_file(dir / "script.py", script);
    test::write_file(dir / "input.txt", input);
    // The names in the command are relative, so it has to run inside dir, the same place the files
    // were written to and the output is read back from.
    test::sh("/usr/bin/python3 script.py input.txt > output.txt", dir);
    const std::string out = test::read_file(dir / "output.txt");
    std::vector<std::string> lines;
    // A line counts only once its newline is found, so text after the last newline is dropped and
    // scripts must end every line with one. An empty line is kept as an empty string. A script
    // that stops early yields fewer lines, which the callers notice by comparing the result with
    // what they expect.
    for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(out.substr(start, end - start));
    return lines;
}

TEST(CanonicalJson, WritesTheVectors) {
    // Here `in` is JSON text in any layout and `out` is the exact bytes expected from parsing it
    // and writing it again.
    struct Case {
        std::string in;
        std::string out;
    };
    // Keys sort by byte, so "B" (0x42) precedes "a" (0x61) and "é" (0xc3 0xa9) comes last. In
    // strings, control characters, quotes and backslashes stay escaped, while "/", 0x7f and "é"
    // are written raw. Integers and floats stay distinct: 100 against 100.0, and -0 becomes 0
    // while -0.0 keeps its sign. Integers outside the 64-bit ranges turn into floats.
    // 9.999999999999999e15 lies halfway between two doubles, which are 2 apart at that size, and
    // rounds to the even one, hence 1e+16. The literal is split after \x7f because the A would
    // otherwise be read as a hex digit.
    const Case cases[] = {
        {R"({"b": 1, "a": [3, {"d": true, "c": null}]})", R"({"a":[3,{"c":null,"d":true}],"b":1})"},
        {"{\"a\":1,\"B\":2,\"aa\":3,\"\xc3\xa9\":4}", "{\"B\":2,\"a\":1,\"aa\":3,\"\xc3\xa9\":4}"},
        {R"(["\n\t\"\u0001\u00e9\/\u001B\u007f\u0041\b\f\r\\"])", "[\"\\n\\t\\\"\\u0001\xc3\xa9/\\u001b\x7f" "A\\b\\f\\r\\\\\"]"},
        {"[100, 100.0, 1e2, 0.00001, 0.000001, 1e15, 1e16, 2.5e-7]",
         "[100,100.0,100.0,0.00001,1e-6,1000000000000000.0,1e+16,2.5e-7]"},
        {"[0.0, -0.0, 0, -0, 0.5, 1.5, 1234.5678, 1.5e16, 1.25e-7, -2.5, 123456789012345680000.0]",
         "[0.0,-0.0,0,0,0.5,1.5,1234.5678,1.5e+16,1.25e-7,-2.5,1.2345678901234568e+20]"},
        {"[-9223372036854775808, 18446744073709551615, 18446744073709551616, -9223372036854775809]",
         "[-9223372036854775808,18446744073709551615,1.8446744073709552e+19,-9.223372036854776e+18]"},
        {R"({"a": 1, "a": 2})", R"({"a":2})"},
        {R"({"x": {}, "y": [], "z": ""})", R"({"x":{},"y":[],"z":""})"},
        {"[1e-5, 9999999999999998.0, 9.999999999999999e15, 1e-323]", "[0.00001,9999999999999998.0,1e+16,1e-323]"},
    };
    // The input is streamed into the message because the rows have no names of their own.
    for (const auto& c : cases) EXPECT_EQ(canonical(parsed(c.in)), c.out) << c.in;
    // Sorting keeps values and reorders every depth.
    EXPECT_EQ(canonical_sort(parsed(R"({"b":{"y":1,"x":2},"a":0})")).dump(), R"({"a":0,"b":{"x":2,"y":1}})");
}

// Strings of every control character, quotes, non-ASCII in all widths.
std::string random_text(std::mt19937_64& rng) {
    // Each piece is a complete UTF-8 sequence of one to four bytes, so joining them in any order
    // still gives valid UTF-8.
    static const char* const kPieces[] = {"a", "Z", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f", "\x7f", " ",
                                          "\xc3\xa9", "\xe2\x80\xa8", "\xf0\x9f\x98\x80", "\xe4\xb8\xad", "\x08", "\x0c"};
    std::string s;
    // Zero to five pieces, so empty strings turn up too, both as values and as object keys.
    const auto n = rng() % 6;
    for (std::uint64_t i = 0; i < n; ++i) s += kPieces[rng() % std::size(kPieces)];
    return s;
}

// Arrays and objects are cases 5 and 6, which can be drawn only while depth is at most 3. From
// depth 4 on the draw is modulo 5 and gives scalars, which ends the recursion. No case makes a
// float, since Python's json lays them out differently (0.00001 becomes 1e-05); floats have their
// own test below.
Json random_value(std::mt19937_64& rng, int depth) {
    switch (rng() % (depth > 3 ? 5 : 7)) {
    case 0: return random_text(rng);
    case 1: {
        // The ends of the signed range and the values around zero would almost never come out of a
        // uniform 64-bit draw, so they are picked from a list.
        static const std::int64_t kEnds[] = {INT64_MIN, INT64_MIN + 1, -1, 0, 1, INT64_MAX};
        return kEnds[rng() % std::size(kEnds)];
    }
    // Half of these draws are the largest unsigned value. The rest are spread over 64 bits, so
    // about half of them exceed INT64_MAX and need the unsigned type.
    case 2: return rng() % 2 ? Json(UINT64_MAX) : Json(static_cast<std::uint64_t>(rng()));
    case 3: return rng() % 2 == 0;
    case 4: return nullptr;
    case 5: {
        Json a = Json::array();
        for (auto n = rng() % 4; n > 0; --n) a.push_back(random_value(rng, depth + 1));
        return a;
    }
    default: {
        Json o = Json::object();
        // The same random key can be drawn twice. The later value then replaces the earlier one,
        // so the object may have fewer members than the count drawn.
        for (auto n = rng() % 5; n > 0; --n) o[random_text(rng)] = random_value(rng, depth + 1);
        return o;
    }
    }
}

// Both sides start from the same value, one through canonical() and one through Python. Python
// sorts keys by code point, which is the same order as sorting their UTF-8 bytes, so the two
// outputs can be compared byte for byte.
TEST(CanonicalJson, AgreesWithPythonOnGeneratedValues) {
    test::TempDir dir;
    // The seed is fixed so that a failure comes back with the same values on the next run. The
    // standard defines the output of mt19937_64 exactly.
    std::mt19937_64 rng(51);
    std::vector<Json> values;
    std::string input;
    for (int i = 0; i < 300; ++i) {
        values.push_back(random_value(rng, 0));
        // One value per line works because JSON strings cannot hold a raw newline: it appears as
        // an escape inside the text.
        input += values.back().dump() + "\n";  // escaped ASCII: nothing shared with our writer
    }
    const auto lines = python(dir.path(), R"(import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    v = json.loads(line)
    sys.stdout.buffer.write(json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8") + b"\n")
)",
                                   input);
    // This has to stop the test, because the loop below indexes lines by the position in values.
    ASSERT_EQ(lines.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(canonical(values[i]), lines[i]) << values[i].dump();
}

// The layout depends on t, the power of ten of the first significant digit. For t from 0 to 15 the
// number is written out with at least ".0", for t from -5 to -1 it starts with "0.", and beyond
// that it gets an exponent. So 1e15 is 1000000000000000.0 and 1e16 is 1e+16, while 0.00001 (t =
// -5) stays plain and 1e-6 does not. The exponent has a sign and no leading zeros.
TEST(CanonicalJson, FloatsFollowTheLayoutOfShortestDigits) {
    test::TempDir dir;
    std::mt19937_64 rng(7);
    // The fixed values sit on both sides of the points where the layout changes, and include the
    // smallest positive double, the largest finite one and negative zero.
    std::vector<double> values = {100.0, 0.00001, 1e-6, 1e15, 1e16, 2.5e-7, 5e-324, 1.7976931348623157e308, -0.0, 0.1};
    // Walks through 61 powers of ten with a two-digit number, so the changes of layout at t = -5
    // and t = 15 are crossed with digits after the point as well.
    for (int e = -30; e <= 30; ++e) values.push_back(1.5 * std::pow(10.0, e));
    // A round adds one or two values, so the list ends with 2000 or 2001 entries. Later code uses
    // values.size() rather than the constant.
    while (values.size() < 2000) {
        const std::uint64_t bits = rng();
        double d;
        // Random bits read as a double reach the whole range of exponents, which a random decimal
        // number would not. The same patterns can also be NaN or infinity, which JSON cannot
        // express, so the next step filters them out.
        std::memcpy(&d, &bits, sizeof d);
        if (std::isfinite(d)) values.push_back(d);
        // Adds numbers with at most six significant digits and a power of ten between 0 and 24
        // below them. Random bit patterns nearly always need 15 or more digits, so short ones have
        // to be made on purpose.
        values.push_back(static_cast<double>(rng() % 1000000) / std::pow(10.0, static_cast<double>(rng() % 25)));
    }
    std::string input;
    for (double d : values) {
        char buf[64];
        // Hex floating-point text carries the exact bits, including the sign of zero, so neither
        // side's decimal conversion can affect the value handed to Python. float.fromhex reads it
        // without a "0x" prefix.
        auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::hex);
        input += std::string(buf, r.ptr) + "\n";
    }
    // The layout written from python's own shortest digits (repr).
    const auto lines = python(dir.path(), R"(import sys, math, decimal
def lay(x):
    sign = "-" if math.copysign(1.0, x) < 0 else ""
    if x == 0: return sign + "0.0"
    _, digs, exp = decimal.Decimal(repr(abs(x))).as_tuple()
    digs = "".join(map(str, digs)); t = exp + len(digs) - 1; digs = digs.rstrip("0") or "0"
    if 0 <= t <= 15: return sign + (digs + "0" * (t + 1 - len(digs)) + ".0" if len(digs) <= t + 1 else digs[:t + 1] + "." + digs[t + 1:])
    if -5 <= t < 0: return sign + "0." + "0" * (-t - 1) + digs
    return sign + digs[0] + ("." + digs[1:] if len(digs) > 1 else "") + "e" + ("-" if t < 0 else "+") + str(abs(t))
for line in open(sys.argv[1]):
    print(lay(float.fromhex(line.strip())))
)",
                                   input);
    // As above, the count is checked first because the loop reads both lists at the same index.
    ASSERT_EQ(lines.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(canonical(Json(values[i])), lines[i]) << fmt::format("{:a}", values[i]);
}

// An Ed25519 signature depends only on the key and the message, with no random input, so the exact
// bytes can be compared with fixed vectors.
TEST(Ed25519, SignsTheRfcVectors) {
    // The four members are hex text. The seed is the 32-byte private seed that the public key is
    // derived from.
    struct Vector {
        const char* seed;
        const char* public_key;
        const char* message;
        const char* signature;
    };
    const Vector vectors[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
         "5141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
         "b00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
         "c027beceea1ec40a"},
    };
    for (const auto& v : vectors) {
        const SigningKey key = key_from_hex(v.seed);
        const auto& pub = key.public_key();
        // Compares the key derived from the seed, so a wrong derivation shows up here before the
        // signatures are looked at.
        EXPECT_EQ(hex_of(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size())), v.public_key);
        auto signature = key.sign(unhex(v.message));
        ASSERT_TRUE(signature);
        EXPECT_EQ(hex_of(*signature), v.signature);
        auto text = signature_text(key, unhex(v.message));
        ASSERT_TRUE(text);
        // A signature is 64 bytes, or 512 bits. At 6 bits per character that takes 86 characters
        // without padding.
        EXPECT_EQ(text->size(), 86u);
        // The text form is made by a separate call and must decode to the same bytes that sign()
        // gave for this message.
        EXPECT_EQ(*base64::decode_url(*text), *signature);
        const std::string id = key.key_id();
        // A key id is 16 lowercase hex digits. The binding statements carry it as "key_id".
        EXPECT_EQ(id.size(), 16u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

// These ids are lowercase with hyphens, the only spelling the checks accept. Tests replace parts
// of them or write out their uppercase form to get ids that should be refused.
constexpr std::string_view kInstance = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kChannel = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr std::string_view kMsgId = "16fd2706-8baf-433b-82eb-8c7fada847da";

// Members of extra replace the defaults of the same name and add the others. The person's message
// names the "channel", while the frame to be signed calls it "channel_id".
PersonPublish post(Json extra = Json::object()) {
    Json fields = {{"client_msg_id", kMsgId}, {"channel", kChannel}, {"body", "hello team"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) fields[it.key()] = it.value();
    return {"post", fields};
}

// Puts the prefix in front of any text without looking at it, so that tests can build inputs that
// must be refused.
std::string signing_input(std::string_view frame_text) { return std::string(kChatSignPrefix) + std::string(frame_text); }

// Written out by hand rather than through canonical(), with sorted keys and no blanks, so the
// accepted bytes do not depend on the writer. The doubled braces are how fmt spells a single one.
const std::string kPostFrame = fmt::format(R"({{"body":"hello team","channel_id":"{}","client_msg_id":"{}","instance_id":"{}","t":"chat.message"}})",
                                           kChannel, kMsgId, kInstance);

// The refused frames say the same thing as the accepted one, or nearly so, but in other bytes. A
// signature covers bytes, so equal meaning is not enough.
TEST(CheckPublish, AcceptsOnlyTheCanonicalFrame) {
    ASSERT_TRUE(check_publish(signing_input(kPostFrame), post(), kInstance));
    const std::string reordered = fmt::format(
        R"({{"t":"chat.message","body":"hello team","channel_id":"{}","client_msg_id":"{}","instance_id":"{}"}})",
        kChannel, kMsgId, kInstance);
    std::string spaced = kPostFrame;
    // The seven characters are the quoted key and its colon. The replacement only adds a blank
    // after them, which JSON ignores.
    spaced.replace(spaced.find("\"body\":"), 7, "\"body\": ");
    std::string escaped = kPostFrame;
    escaped.replace(escaped.find("hello"), 5, "\\u0068ello");
    std::string upper_instance = kPostFrame;
    upper_instance.replace(upper_instance.find("0f8fad5b"), 8, "0F8FAD5B");
    // An input with no frame at all, only the start of the prefix.
    std::string prefix31 = std::string(kChatSignPrefix.substr(0, 31));
    std::string other_prefix = signing_input(kPostFrame);
    // Flips the lowest bit of one byte, so the prefix keeps its length and differs in a single
    // character.
    other_prefix[3] ^= 1;
    const std::string refused[] = {reordered, spaced, escaped, upper_instance, kPostFrame + " ", kPostFrame + "\n"};
    for (const auto& frame : refused) {
        auto r = check_publish(signing_input(frame), post(), kInstance);
        // Stops the test on an unexpected success, since the next step reads the error, which
        // exists only on failure.
        ASSERT_FALSE(r) << frame;
        EXPECT_EQ(r.error().message, kNotYourMessage);
    }
    EXPECT_FALSE(check_publish(prefix31, post(), kInstance));
    EXPECT_FALSE(check_publish(other_prefix, post(), kInstance));
    // A correct frame without its prefix is refused too. The next case has a correct input but an
    // uppercase instance argument: the caller has to pass the lowercase form.
    EXPECT_FALSE(check_publish(kPostFrame, post(), kInstance));
    EXPECT_FALSE(check_publish(signing_input(kPostFrame), post(), "0F8FAD5B-D9CB-469F-A165-70867728950E"));
}

// Each row: the person's message and the frame the companion sent; whether
// it passes.
TEST(CheckPublish, FieldRules) {
    // Chat posts and dms take a version 4 UUID as their message id. Bus messages take the
    // 26-character Crockford Base32 form instead.
    const std::string id4(kMsgId);
    const std::string bus_id = "01HZX3K5V8QJ9M2N4P6R7S8T9W";
    // Frames go through canonical() so that a refusal in the table comes from a field rule and not
    // from layout or key order.
    const auto frame = [](Json f) { return canonical(f); };
    // There is no body here, so every row that builds on it supplies one and the body under test
    // is visible in the row.
    const Json post_base = {{"t", "chat.message"}, {"channel_id", kChannel}, {"client_msg_id", id4}, {"instance_id", kInstance}};
    const auto post_frame_with = [&](Json more) {
        Json f = post_base;
        for (auto it = more.begin(); it != more.end(); ++it) f[it.key()] = it.value();
        return frame(f);
    };
    // The person's side of a bus message uses "message" and "category". In the frame these become
    // the body's "text" (or "step" for progress) and "type".
    const auto bus_msg = [&](Json more) {
        Json f = {{"client_msg_id", bus_id}, {"to", "lead"}, {"message", "why?"}, {"category", "question"}};
        for (auto it = more.begin(); it != more.end(); ++it) f[it.key()] = it.value();
        return PersonPublish{"bus", f};
    };
    // `more` is merged last and at the top level of the frame, so a row can add a member or
    // replace one such as client_msg_id. Members inside the body are given through `body`.
    const auto bus_frame = [&](Json body, std::string_view type = "question", Json more = Json::object()) {
        Json f = {{"t", "place.publish"}, {"schema", "corvex.cloud.bus/v2"}, {"sender", {{"kind", "person"}}},
                  {"to", "lead"}, {"type", type}, {"body", body}, {"client_msg_id", bus_id}, {"instance_id", kInstance}};
        for (auto it = more.begin(); it != more.end(); ++it) f[it.key()] = it.value();
        return frame(f);
    };
    const std::string long_q(4000, 'q');
    std::string cyrillic;
    // This letter takes two bytes in UTF-8, so the text has 300 characters and 600 bytes. The row
    // that accepts it shows that the limit of 300 counts characters, and one more "x" makes 301
    // and is refused.
    for (int i = 0; i < 300; ++i) cyrillic += "\xd0\xb6";
    // The frame is stored without its prefix, which the loop adds. `what` names the row when it
    // fails.
    struct Row {
        const char* what;
        PersonPublish message;
        std::string frame;
        bool ok;
    };
    // Where a bad value appears in both the message and the frame, the two agree and only the
    // field rule can refuse it. Elsewhere the two differ: trimmed blanks are refused, project_root
    // must stay out of the frame, and a deadline may be added to a question if it is a
    // non-negative integer. A one-element "to" array matches the plain string in the frame. The
    // blank body ends in U+3000, so blanks are not only ASCII ones.
    const Row rows[] = {
        {"blanks kept", post({{"body", "  hi  "}}), post_frame_with({{"body", "  hi  "}}), true},
        {"blanks trimmed by the companion", post({{"body", "  hi  "}}), post_frame_with({{"body", "hi"}}), false},
        {"blank body", post({{"body", "  \t\xe3\x80\x80"}}), post_frame_with({{"body", "  \t\xe3\x80\x80"}}), false},
        {"orchestrator false", post({{"orchestrator", false}}), post_frame_with({{"body", "hello team"}, {"orchestrator", false}}), true},
        {"orchestrator text", post({{"orchestrator", "false"}}), post_frame_with({{"body", "hello team"}, {"orchestrator", "false"}}), false},
        {"orchestrator null", post({{"orchestrator", nullptr}}), post_frame_with({{"body", "hello team"}, {"orchestrator", nullptr}}), false},
        {"mentions kept as given", post({{"mentions", {{"all", true}}}}), post_frame_with({{"body", "hello team"}, {"mentions", {{"all", true}}}}), true},
        {"parent upper", post({{"parent_id", "7C9E6679-7425-40DE-944B-E07FC1F90AE7"}}), post_frame_with({{"body", "hello team"}, {"parent_id", "7C9E6679-7425-40DE-944B-E07FC1F90AE7"}}), false},
        {"unknown field", post({{"extra", 1}}), post_frame_with({{"body", "hello team"}, {"extra", 1}}), false},
        {"id upper", post({{"client_msg_id", "16FD2706-8BAF-433B-82EB-8C7FADA847DA"}}), post_frame_with({{"body", "hello team"}, {"client_msg_id", "16FD2706-8BAF-433B-82EB-8C7FADA847DA"}}), false},
        {"id version 1", post({{"client_msg_id", "16fd2706-8baf-133b-82eb-8c7fada847da"}}), post_frame_with({{"body", "hello team"}, {"client_msg_id", "16fd2706-8baf-133b-82eb-8c7fada847da"}}), false},
        {"unknown kind", PersonPublish{"note", post().fields}, kPostFrame, false},
        {"dm", PersonPublish{"dm", {{"client_msg_id", id4}, {"members", {kChannel}}}},
         frame({{"t", "chat.dm"}, {"members", {kChannel}}, {"client_msg_id", id4}, {"instance_id", kInstance}}), true},
        {"dm no members", PersonPublish{"dm", {{"client_msg_id", id4}, {"members", Json::array()}}},
         frame({{"t", "chat.dm"}, {"members", Json::array()}, {"client_msg_id", id4}, {"instance_id", kInstance}}), false},
        {"dm upper member", PersonPublish{"dm", {{"client_msg_id", id4}, {"members", {"7C9E6679-7425-40DE-944B-E07FC1F90AE7"}}}},
         frame({{"t", "chat.dm"}, {"members", {"7C9E6679-7425-40DE-944B-E07FC1F90AE7"}}, {"client_msg_id", id4}, {"instance_id", kInstance}}), false},
        {"dm with body", PersonPublish{"dm", {{"client_msg_id", id4}, {"members", {kChannel}}, {"body", "x"}}},
         frame({{"t", "chat.dm"}, {"members", {kChannel}}, {"client_msg_id", id4}, {"instance_id", kInstance}}), false},
        {"bus question", bus_msg({}), bus_frame({{"text", "why?"}}), true},
        {"bus to as one-array", bus_msg({{"to", {"lead"}}}), bus_frame({{"text", "why?"}}), true},
        {"bus to empty array", bus_msg({{"to", Json::array()}}), bus_frame({{"text", "why?"}}), false},
        {"bus to two", bus_msg({{"to", {"lead", "other"}}}), bus_frame({{"text", "why?"}}), false},
        {"bus 4000", bus_msg({{"message", long_q}}), bus_frame({{"text", long_q}}), true},
        {"bus 4001", bus_msg({{"message", long_q + "q"}}), bus_frame({{"text", long_q + "q"}}), false},
        {"progress 300 wide", bus_msg({{"message", cyrillic}, {"category", "progress"}}), bus_frame({{"step", cyrillic}}, "progress"), true},
        {"progress 301", bus_msg({{"message", cyrillic + "x"}, {"category", "progress"}}), bus_frame({{"step", cyrillic + "x"}}, "progress"), false},
        {"category case", bus_msg({{"category", "Question"}}), bus_frame({{"text", "why?"}}, "Question"), false},
        {"project_root kept out", bus_msg({{"project_root", "/w"}}), bus_frame({{"text", "why?"}}), true},
        {"project_root in frame", bus_msg({{"project_root", "/w"}}), bus_frame({{"text", "why?"}}, "question", {{"project_root", "/w"}}), false},
        {"deadline added", bus_msg({}), bus_frame({{"text", "why?"}, {"deadline", 1700000000}}), true},
        {"deadline negative", bus_msg({}), bus_frame({{"text", "why?"}, {"deadline", -1}}), false},
        {"deadline fraction", bus_msg({}), bus_frame({{"text", "why?"}, {"deadline", 1.5}}), false},
        {"deadline text", bus_msg({}), bus_frame({{"text", "why?"}, {"deadline", "1"}}), false},
        {"deadline on progress", bus_msg({{"category", "progress"}}), bus_frame({{"step", "why?"}, {"deadline", 5}}, "progress"), false},
        {"thread id", bus_msg({{"thread_id", "msg_0123456789abcdef"}}), bus_frame({{"text", "why?"}}, "question", {{"thread_id", "msg_0123456789abcdef"}}), true},
        {"thread id upper", bus_msg({{"thread_id", "msg_0123456789ABCDEF"}}), bus_frame({{"text", "why?"}}, "question", {{"thread_id", "msg_0123456789ABCDEF"}}), false},
        {"bus id not crockford", bus_msg({{"client_msg_id", "01HZX3K5V8QJ9M2N4P6R7S8TIW"}}), bus_frame({{"text", "why?"}}, "question", {{"client_msg_id", "01HZX3K5V8QJ9M2N4P6R7S8TIW"}}), false},
    };
    for (const auto& row : rows) {
        auto r = check_publish(signing_input(row.frame), row.message, kInstance);
        // An expectation rather than an assertion, so one wrong row does not hide the rows after
        // it.
        EXPECT_EQ(r.has_value(), row.ok) << row.what;
        if (!r) {
            // The refusals share one message, whichever rule was broken, so the row's name is the
            // only hint to the rule it tests.
            EXPECT_EQ(r.error().message, kNotYourMessage) << row.what;
        }
    }
}

TEST(Validators, InstanceIdsAndIdTests) {
    // The digits of kInstance without hyphens, so the accepted spellings below lead to the same
    // result.
    const std::string hex = "0f8fad5bd9cb469fa16570867728950e";
    // Bare digits and the hyphenated form are accepted in either case and come out lowercase with
    // hyphens. The "inst_" prefix goes only with 32 bare digits. One refused row has the right
    // length of 36 but its first hyphen one place late; others have 31 digits, a "g", or braces.
    const std::pair<std::string, std::optional<std::string>> instances[] = {
        {"inst_" + hex, std::string(kInstance)},
        {"inst_" + std::string(kInstance), std::nullopt},
        {"0F8FAD5BD9CB469FA16570867728950E", std::string(kInstance)},
        {std::string(kInstance), std::string(kInstance)},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", std::string(kInstance)},
        {"0f8fad5bd-9cb-469f-a165-70867728950e", std::nullopt},
        {"inst_", std::nullopt},
        {"{" + std::string(kInstance) + "}", std::nullopt},
        {hex.substr(1), std::nullopt},
        {"0f8fad5bd9cb469fa16570867728950g", std::nullopt},
    };
    for (const auto& [in, out] : instances) EXPECT_EQ(canonical_instance(in), out) << in;

    EXPECT_TRUE(is_uuid(kInstance));
    // is_uuid looks at shape and case only, so version 1 with a variant digit of 0 passes.
    // is_uuid_v4 also requires the 4 that starts the third group and a valid variant digit at the
    // start of the fourth, and refuses "c2eb" there.
    EXPECT_TRUE(is_uuid("00000000-0000-1000-0000-000000000000"));
    EXPECT_FALSE(is_uuid("0F8FAD5B-d9cb-469f-a165-70867728950e"));
    EXPECT_FALSE(is_uuid(std::string(kInstance) + "0"));
    EXPECT_TRUE(is_uuid_v4(kMsgId));
    EXPECT_FALSE(is_uuid_v4("16fd2706-8baf-433b-c2eb-8c7fada847da"));  // variant
    EXPECT_FALSE(is_uuid_v4("16fd2706-8baf-533b-82eb-8c7fada847da"));
    EXPECT_TRUE(is_msg_id("msg_0123456789abcdef"));
    // Fifteen digits after the prefix instead of sixteen. The next case has the right length but
    // an uppercase prefix.
    EXPECT_FALSE(is_msg_id("msg_0123456789abcde"));
    EXPECT_FALSE(is_msg_id("MSG_0123456789abcdef"));
    EXPECT_TRUE(is_hex32(hex));
    EXPECT_FALSE(is_hex32("0F8FAD5BD9CB469FA16570867728950E"));
}

TEST(TurnOn, StatementRules) {
    const std::string vault = "0123456789abcdef0123456789abcdef";
    // Changes are merged first and members dropped afterwards, so a name in `drop` is absent from
    // the result even if `more` sets it.
    const auto with = [&](Json more, std::initializer_list<const char*> drop = {}) {
        Json s = {{"schema", "corvex.cloud.instance-optin-on/v1"}, {"active", true}, {"vaults", {vault}},
                  {"prev_optin_id", nullptr}};
        for (auto it = more.begin(); it != more.end(); ++it) s[it.key()] = it.value();
        for (const char* d : drop) s.erase(d);
        return s;
    };
    struct Row {
        const char* what;
        Json statement;
        bool ok;
    };
    // A vault is 32 lowercase hex digits or a hyphenated UUID, and may not be listed twice. Budget
    // values are integers from 0 up, so 1.0 is refused for being a float although it is whole.
    // prev_optin_id may be null but not absent, because a missing member and a null one are
    // different statements.
    const Row rows[] = {
        {"plain", with({}), true},
        {"uuid vault, budget, previous", with({{"vaults", {vault, std::string(kInstance)}}, {"daily_budget", {{"tokens", 5}, {"tasks", 0}}}, {"prev_optin_id", "opt_" + vault}}), true},
        {"duplicate vault", with({{"vaults", {vault, vault}}}), false},
        {"upper vault", with({{"vaults", {"0123456789ABCDEF0123456789abcdef"}}}), false},
        {"no vaults", with({{"vaults", Json::array()}}), false},
        {"inactive", with({{"active", false}}), false},
        {"schema", with({{"schema", "corvex.cloud.instance-optin-on/v2"}}), false},
        {"budget key", with({{"daily_budget", {{"hours", 1}}}}), false},
        {"budget negative", with({{"daily_budget", {{"tokens", -1}}}}), false},
        {"budget fraction", with({{"daily_budget", {{"tokens", 1.0}}}}), false},
        {"previous missing", with({}, {"prev_optin_id"}), false},
        {"previous malformed", with({{"prev_optin_id", "opt_123"}}), false},
        {"extra member", with({{"note", "x"}}), false},
        {"not an object", Json::array({1}), false},
    };
    for (const auto& row : rows) EXPECT_EQ(is_turn_on(row.statement), row.ok) << row.what;
}

// The key is built on the first call and then shared by the tests that use it, so the expectation
// in key_from_hex runs inside a test and not during static initialization.
const SigningKey& test_key() {
    static const SigningKey key = key_from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    return key;
}

// The URL alphabet without padding, which is the form the signing calls read.
std::string b64(std::string_view bytes) { return base64::encode_url(bytes); }

// A complete statement that passes as it is. Changes are merged before members are dropped, as in
// the turn-on test.
Json proposal(Json more = Json::object(), std::initializer_list<const char*> drop = {}) {
    Json s = {{"schema", "corvex.cloud.task-propose/v1"},
              {"title", "Fix the build"},
              {"acceptance", "CI is green"},
              {"origin", {{"kind", "person"}}},
              {"session_ref", "s-1"},
              {"signed_at", "2026-12-17T14:00:00Z"},
              {"instance_id", kInstance},
              {"vault_id", "0123456789abcdef0123456789abcdef"}};
    for (auto it = more.begin(); it != more.end(); ++it) s[it.key()] = it.value();
    for (const char* d : drop) s.erase(d);
    return s;
}

// Builds both arguments of sign_proposal from one statement: the signed input holds all of it, and
// the body is the same without instance_id and vault_id. `text` replaces only the statement inside
// the signed input, so a test can change its layout while the body stays correct.
Result<std::string> propose(const Json& statement, const TypedProposal& typed, std::string_view instance = kInstance,
                            std::optional<std::string> text = std::nullopt) {
    Json body = statement;
    body.erase("instance_id");
    body.erase("vault_id");
    const std::string input = std::string(kTaskProposeSignPrefix) + (text ? *text : canonical(statement));
    return TaskProposeKey(test_key()).sign_proposal(b64(input), b64(canonical(body)), typed, instance);
}

TEST(SignProposal, SignsOnlyWhatThePersonWrote) {
    // The typed title has blanks around it on purpose. A proposal's fields are compared after
    // trimming, unlike a chat body, whose blanks have to be kept.
    const TypedProposal typed{"  Fix the build  ", "CI is green", std::nullopt, std::nullopt};
    std::string spaced = canonical(proposal());
    // Finds the first key's closing quote and colon and adds a blank, so the JSON means the same
    // but is no longer canonical.
    spaced.replace(spaced.find("\":"), 2, "\": ");
    struct Row {
        const char* what;
        Json statement;
        TypedProposal typed;
        std::string_view instance;
        bool ok;
    };
    // The typed values are title, acceptance, goal and role. The statement must hold the trimmed
    // title, so the one that keeps the blanks is refused. A goal typed as blanks counts as not
    // given: null or no member matches it, an empty string does not. The origin must be exactly
    // kind "person", with nothing added.
    const Row rows[] = {
        {"as written", proposal(), typed, kInstance, true},
        {"goal and role", proposal({{"goal", "ship"}, {"role", "dev"}}), {"Fix the build", "CI is green", " ship ", "dev"}, kInstance, true},
        {"title with its blanks", proposal({{"title", "  Fix the build  "}}), typed, kInstance, false},
        {"extra member", proposal({{"priority", 1}}), typed, kInstance, false},
        {"blank goal typed, null goal", proposal({{"goal", nullptr}}), {"Fix the build", "CI is green", "   ", std::nullopt}, kInstance, true},
        {"blank goal typed, empty goal", proposal({{"goal", ""}}), {"Fix the build", "CI is green", "   ", std::nullopt}, kInstance, false},
        {"goal not typed", proposal({{"goal", "ship"}}), typed, kInstance, false},
        {"origin agent", proposal({{"origin", {{"kind", "agent"}}}}), typed, kInstance, false},
        {"origin extra", proposal({{"origin", {{"kind", "person"}, {"by", "x"}}}}), typed, kInstance, false},
        {"schema", proposal({{"schema", "corvex.cloud.task-propose/v2"}}), typed, kInstance, false},
        {"blank session", proposal({{"session_ref", " "}}), typed, kInstance, false},
        {"no signed_at", proposal({}, {"signed_at"}), typed, kInstance, false},
        {"instance upper", proposal(), typed, "0F8FAD5B-D9CB-469F-A165-70867728950E", false},
        {"instance braces", proposal(), typed, "{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
        {"other instance", proposal({{"instance_id", std::string(kChannel)}}), typed, kInstance, false},
        {"vault upper", proposal({{"vault_id", "0123456789ABCDEF0123456789abcdef"}}), typed, kInstance, false},
    };
    for (const auto& row : rows) {
        auto r = propose(row.statement, row.typed, row.instance);
        EXPECT_EQ(r.has_value(), row.ok) << row.what;
        if (!r) {
            EXPECT_EQ(r.error().message, kNotYourProposal) << row.what;
        }
    }
    // The same values as the accepted first row, refused only for the blank after a colon.
    EXPECT_FALSE(propose(proposal(), typed, kInstance, spaced));
    // A body that is not the statement without its two members.
    Json other = proposal();
    other.erase("instance_id");
    other.erase("vault_id");
    // The body and the signed statement are each well formed here. They are refused together
    // because their titles differ.
    other["title"] = "Other";
    const std::string input = std::string(kTaskProposeSignPrefix) + canonical(proposal());
    EXPECT_FALSE(TaskProposeKey(test_key()).sign_proposal(b64(input), b64(canonical(other)), typed, kInstance));
    // Standard Base64 or padding is not readable.
    const std::string padded = base64::encode(input);
    EXPECT_FALSE(TaskProposeKey(test_key()).sign_proposal(padded, b64(canonical(other)), typed, kInstance));
}

TEST(SignChat, UnreadableInputIsNotSigned) {
    const ChatKey key(test_key());
    const std::string input = signing_input(kPostFrame);
    // Shows first that this input is signed when encoded properly, so the refusals below come from
    // the encoding.
    ASSERT_TRUE(key.sign_person_publish(b64(input), post(), kInstance));
    // These are, in order, the standard alphabet with its padding, the right text with a "="
    // added, and a short text using the two characters the URL alphabet replaces.
    for (const std::string& text : {base64::encode(input), b64(input) + "=", std::string("a+b/")}) {
        auto r = key.sign_person_publish(text, post(), kInstance);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, kUnreadableToSign);
    }
    // This one decodes, so it gets as far as the frame check and is refused there with the other
    // message. The two errors tell an unreadable input from one that does not match.
    auto other = key.sign_person_publish(b64(signing_input(kPostFrame + " ")), post(), kInstance);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message, kNotYourMessage);
}

TEST(Binding, StatementsForPaddedAndUnpaddedInstanceKeys) {
    // The byte 0xfb gives the 6-bit groups 62, 63, 47 and 59, so both characters that differ
    // between the alphabets appear. With 32 bytes the standard form also needs one "=".
    const std::string raw(32, '\xfb');
    const std::string padded = base64::encode(raw);       // "+/v7...=" form
    const std::string unpadded = base64::encode_url(raw);  // "-_v7..." form
    // The instance key goes into the statement as the text that was given, not in a normalized
    // form. The same key in two spellings therefore gives two statements and, further down, two
    // signatures.
    const auto a = binding_statement(CHAT_KIND, test_key(), padded);
    const auto b = binding_statement(CHAT_KIND, test_key(), unpadded);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, std::string(kChatBindPrefix) +
                      fmt::format(R"({{"alg":"ed25519","instance_public_key":"{}","key_id":"{}","public_key":"{}","scope":"person_publish.v1"}})",
                                  padded, test_key().key_id(), test_key().public_key_b64()));
    EXPECT_NE(*a, *b);
    // Parsing what follows the prefix and writing it again must give the same bytes, so the
    // statement is already canonical.
    EXPECT_EQ(a->substr(kChatBindPrefix.size()), canonical(parsed(a->substr(kChatBindPrefix.size()))));
    EXPECT_NE(*bind_signature_with(CHAT_KIND, test_key(), padded), *bind_signature_with(CHAT_KIND, test_key(), unpadded));
    // Any length decodes; the scope and prefix are the kind's.
    EXPECT_TRUE(bind_signature_with(OPTIN_KIND, test_key(), "AAAA"));
    EXPECT_TRUE(binding_statement(TASK_PROPOSE_KIND, test_key(), "AA")->starts_with(kTaskProposeBindPrefix));
    EXPECT_TRUE(binding_statement(OPTIN_KIND, test_key(), "AA")->ends_with(R"("scope":"optin.v1"})"));
    // In order: nothing at all, a lone character that holds only 6 bits, padding of the wrong
    // length, a blank inside, and the two alphabets mixed in one text.
    for (const char* bad : {"", "A", "AA=", "a b", "+/v7-_"}) {
        auto r = bind_signature_with(CHAT_KIND, test_key(), bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, kUnreadableInstanceKey);
    }
}

// Every kind of signature this computer makes verifies with an independent
// Ed25519 over exactly prefix plus statement.
TEST(Signatures, VerifyWithPythonCryptography) {
    test::TempDir dir;
    // `message` is the raw bytes that should have been signed, prefix included, and `signature` is
    // its Base64 text.
    struct Made {
        std::string message;
        std::string signature;
    };
    std::vector<Made> made;
    const std::string chat_input = signing_input(kPostFrame);
    made.push_back({chat_input, *ChatKey(test_key()).sign_person_publish(b64(chat_input), post(), kInstance)});
    const TypedProposal typed{"Fix the build", "CI is green", std::nullopt, std::nullopt};
    made.push_back({std::string(kTaskProposeSignPrefix) + canonical(proposal()), *propose(proposal(), typed)});
    // The instance_id given here is deliberately a wrong one. sign_turn_on is expected to put its
    // own argument in its place before signing.
    const Json turn_on = {{"schema", "corvex.cloud.instance-optin-on/v1"}, {"active", true},
                          {"vaults", {"0123456789abcdef0123456789abcdef"}}, {"prev_optin_id", nullptr},
                          {"instance_id", "someone-else"}};
    Json with_ours = turn_on;
    // The message to verify is built with our instance id. If the signature covered "someone-else"
    // instead, the Python check would fail.
    with_ours["instance_id"] = kInstance;
    made.push_back({std::string(kOptinSignPrefix) + canonical(with_ours), *OptinKey(test_key()).sign_turn_on(turn_on, kInstance)});
    // The statement and the signature come from two separate calls, so a successful check also
    // shows that both produce the same statement.
    auto statement = binding_statement(TASK_PROPOSE_KIND, test_key(), "AAAA");
    made.push_back({*statement, *bind_signature_with(TASK_PROPOSE_KIND, test_key(), "AAAA")});
    // Base64 text contains no blanks, so a line of three fields splits cleanly. The script puts
    // back the padding before decoding, for example two "=" for the 86 characters of a signature.
    std::string input;
    for (const auto& m : made)
        input += test_key().public_key_b64() + " " + m.signature + " " + b64(m.message) + "\n";
    const auto out = python(dir.path(), R"(import base64, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
def d(t): return base64.urlsafe_b64decode(t + "=" * (-len(t) % 4))
for line in open(sys.argv[1]):
    pub, sig, msg = line.split()
    Ed25519PublicKey.from_public_bytes(d(pub)).verify(d(sig), d(msg))
    print("verified")
)",
                                   input);
    // verify() raises an exception on a bad signature, which ends the script, so anything short of
    // four good signatures gives fewer lines. The number must follow the entries pushed into
    // `made`.
    EXPECT_EQ(out, std::vector<std::string>(4, "verified"));
    // The turn-on is refused for a malformed instance id or statement.
    auto upper = OptinKey(test_key()).sign_turn_on(turn_on, "0F8FAD5B-D9CB-469F-A165-70867728950E");
    ASSERT_FALSE(upper);
    EXPECT_EQ(upper.error().message, kNotOurTurnOn);
    Json bad = turn_on;
    // The instance id is valid in this case, so the refusal comes from the statement itself.
    bad["active"] = false;
    EXPECT_FALSE(OptinKey(test_key()).sign_turn_on(bad, kInstance));
}

}  // namespace
}  // namespace corvex::chat_key
