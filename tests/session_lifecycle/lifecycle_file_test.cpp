/*
 * Checks how the session lifecycle document is validated, saved and loaded in a temporary folder.
 * Validation guards both directions: a save that fails it leaves the old file alone, and a load
 * that fails it moves the file aside and reports the new name. A missing or empty file counts as a
 * fresh start, while one that cannot be read is neither moved nor overwritten. The text itself is
 * kept byte for byte and is not rebuilt from its parsed form.
 */
#include "session_lifecycle/lifecycle_file.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace corvex::session_lifecycle {
namespace {

namespace fs = std::filesystem;

// The smallest document that passes: version 1, a done list and four objects.
constexpr std::string_view kEmpty = R"({"v":1,"done":[],"snoozed":{},"back":{},"rules":{},"active":{}})";

// A valid document of exactly `size` bytes.
std::string padded(std::size_t size) {
    std::string head = R"({"v":1,"done":[],"snoozed":{},"back":{},"rules":{},"active":{},"pad":")";
    // The 2 leaves room for the closing quote and brace. `size` must be at least head.size() + 2,
    // or the unsigned subtraction wraps.
    std::string doc = head + std::string(size - head.size() - 2, 'x') + "\"}";
    EXPECT_EQ(doc.size(), size);
    return doc;
}

TEST(LifecycleFile, ValidationRefusesEachMissingShapeWithItsSentence) {
    struct Case {
        std::string text;
        std::string error;  // empty: valid
    };
    // Each refused text has one fault. The version must be the integer 1: 1.0 and "1" are refused,
    // and so is an array, which has no version at all. Unknown keys and list items of any kind
    // pass. The two padded texts stand on either side of the limit: kLifecycleMax bytes pass, one
    // more does not.
    const Case cases[] = {
        {std::string(kEmpty), ""},
        {R"({"v":1,"done":[1,{"a":2}],"snoozed":{"x":1},"back":{},"rules":{},"active":{},"extra":true})", ""},
        {padded(kLifecycleMax), ""},
        {padded(kLifecycleMax + 1), "The session lifecycle file is too large."},
        {R"({"v":2,"done":[],"snoozed":{},"back":{},"rules":{},"active":{}})", "Unknown session lifecycle version."},
        {R"({"v":1.0,"done":[],"snoozed":{},"back":{},"rules":{},"active":{}})", "Unknown session lifecycle version."},
        {R"({"v":"1","done":[],"snoozed":{},"back":{},"rules":{},"active":{}})", "Unknown session lifecycle version."},
        {R"([1])", "Unknown session lifecycle version."},
        {R"({"v":1,"done":{},"snoozed":{},"back":{},"rules":{},"active":{}})",
         "The session lifecycle file has no done list."},
        {R"({"v":1,"done":[],"snoozed":[],"back":{},"rules":{},"active":{}})",
         "The session lifecycle file has no snoozed."},
        {R"({"v":1,"done":[],"snoozed":{},"back":{},"rules":{}})", "The session lifecycle file has no active."},
    };
    for (const auto& c : cases) {
        auto r = validate(c.text);
        if (c.error.empty()) {
            // The streamed part is evaluated only on failure, so error() is not touched while r
            // holds a value. The cut to 80 characters keeps the padded texts out of the log.
            EXPECT_TRUE(r) << c.text.substr(0, 80) << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.text.substr(0, 80);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
    // Text that is no JSON carries the parser's own message, so only a part of it is matched.
    auto broken = validate("{\"v\":");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message.find("parse error"), std::string::npos) << broken.error().message;
}

TEST(LifecycleFile, ADocumentIsSavedAndLoadedBackByteForByte) {
    test::TempDir dir;
    EXPECT_EQ(lifecycle_load(dir.path()).value().to_json().dump(), R"({"json":"","damaged":null})");
    // Odd spacing, an unknown key, an escape and a final newline would not all survive a parse and
    // dump, so equal bytes show that the text is stored as given.
    const std::string text =
        "{ \"v\" : 1,\n  \"done\": [\"a\"], \"snoozed\": {}, \"back\": {}, \"rules\": {}, \"active\": {},"
        " \"front\": {\"keep\": \"\\u00e9 as written\"} }\n";
    ASSERT_TRUE(lifecycle_save(dir.path(), text));
    EXPECT_EQ(test::read_file(dir / "sessions-lifecycle.json"), text);
    auto loaded = lifecycle_load(dir.path()).value();
    EXPECT_EQ(loaded.json, text);
    EXPECT_EQ(loaded.damaged, std::nullopt);
    // Only the file itself is left: no temporary twin.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(LifecycleFile, ASaveTheLoadWouldRefuseWritesNothing) {
    test::TempDir dir;
    // A good save comes first, so that the refused one has something it could spoil.
    ASSERT_TRUE(lifecycle_save(dir.path(), kEmpty));
    auto refused = lifecycle_save(dir.path(), R"({"v":1,"done":[],"snoozed":{},"back":{},"rules":{}})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The session lifecycle file has no active.");
    EXPECT_EQ(test::read_file(dir / "sessions-lifecycle.json"), kEmpty);
}

TEST(LifecycleFile, ADamagedFileIsMovedAsideAndNamed) {
    test::TempDir dir;
    const auto file = dir / "sessions-lifecycle.json";
    // Four kinds of damage: a wrong version, no JSON, one byte over the limit, and a 0xff byte,
    // which is not valid UTF-8.
    const std::vector<std::string> bads = {R"({"v":2})", "not json", padded(kLifecycleMax + 1),
                                           "{\"v\":1,\"x\":\"\xff\"}"};
    for (std::size_t n = 0; n < bads.size(); ++n) {
        // Each damage keeps its own copy under the next free name.
        const auto aside = dir / (n == 0 ? std::string("sessions-lifecycle.json.damaged")
                                         : "sessions-lifecycle.json.damaged-" + std::to_string(n + 1));
        test::write_file(file, bads[n]);
        auto loaded = lifecycle_load(dir.path()).value();
        EXPECT_EQ(loaded.json, "");
        EXPECT_EQ(loaded.damaged, aside.string());
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(test::read_file(aside), bads[n]);
    }
}

TEST(LifecycleFile, AnEmptyFileGivesNothingAndAnUnreadableOneRefusesAndStays) {
    test::TempDir dir;
    const auto file = dir / "sessions-lifecycle.json";
    // Zero bytes are not damage: the answer is the same as for no file, and nothing is named as
    // moved.
    test::write_file(file, "");
    EXPECT_EQ(lifecycle_load(dir.path()).value().to_json().dump(), R"({"json":"","damaged":null})");
    fs::remove(file);
    // The link's target is a valid document, so the refusal can only come from the link itself.
    test::write_file(dir / "elsewhere.json", std::string(kEmpty));
    fs::create_symlink(dir / "elsewhere.json", file);
    auto refused = lifecycle_load(dir.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "sessions-lifecycle.json could not be read (it is a link), so it was left as it is; nothing is saved "
              "over it until it can be read.");
    EXPECT_TRUE(fs::is_symlink(file));
    // The save refuses too, which keeps the promise in the load's sentence that nothing is saved
    // over the file.
    EXPECT_FALSE(lifecycle_save(dir.path(), kEmpty));
    EXPECT_TRUE(fs::is_symlink(file));
}

}  // namespace
}  // namespace corvex::session_lifecycle
