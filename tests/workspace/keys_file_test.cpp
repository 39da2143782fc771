/*
 * Drives the keys_file_save and keys_file_load commands by name through a Dispatcher and compares
 * their answers with what is on disk. An answer holds either a value or a rejection sentence, so a
 * test asserts the value before reading from it. Some tests write keys.json directly instead of
 * saving it, because they need states that the save command refuses to produce. The host's data
 * folder is looked up when a command runs, which lets the last test take it away after SetUp.
 */
#include "workspace/keys_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/state_file.hpp"
#include "command/registry.hpp"
#include "support/fixtures.hpp"
#include "support/recording_host.hpp"

namespace corvex::keys_file {
namespace {

namespace fs = std::filesystem;

// The dispatcher holds a plain pointer to m_host, so a later set_data_dir on the host reaches
// commands that were registered earlier.
class KeysFileTest : public test::TempHomeTest {
protected:
    // The base class sets up first, since the paths used here come from it. The data folder is
    // only named to the host, not created: one test checks that loading leaves it absent, and
    // another checks the mode that saving gives it.
    void SetUp() override {
        TempHomeTest::SetUp();
        auto registry = std::make_shared<command::Registry>();
        register_commands(*registry);
        m_host.set_data_dir(app_data());
        m_dispatcher = std::make_unique<command::Dispatcher>(registry, &m_host);
    }

    fs::path file() const { return app_data() / "keys.json"; }
    test::Answer call(const std::string& name, const Json& payload) {
        return test::invoke(*m_dispatcher, name, command::Payload(payload));
    }
    test::Answer save(const std::string& text) { return call("keys_file_save", Json{{"json", text}}); }
    test::Answer load() { return call("keys_file_load", Json::object()); }

    // Declared before m_dispatcher on purpose: members are destroyed in reverse order, so the host
    // outlives the dispatcher that points to it.
    test::RecordingHost m_host;
    std::unique_ptr<command::Dispatcher> m_dispatcher;
};

// A "keys" document of exactly `size` bytes.
std::string document_of(std::size_t size) {
    // Head and tail take 14 and 3 bytes, so a document of LIMIT bytes carries LIMIT - 17 letters.
    // A size below 17 would wrap around in the unsigned subtraction.
    std::string head = R"({"keys":{"a":")", tail = "\"}}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(KeysFileTest, LoadWithoutAFileAnswersThePathAndEmptyText) {
    auto a = load();
    ASSERT_TRUE(a.value) << a.rejection;
    EXPECT_EQ(a.value->dump(), Json({{"path", file().string()}, {"text", ""}, {"damaged", nullptr}}).dump());
    EXPECT_FALSE(fs::exists(app_data())) << "loading creates nothing";
}

TEST_F(KeysFileTest, SavedTextComesBackByteForByte) {
    // The odd spacing, the extra members and the final newline are there because parsing and
    // writing the JSON out again would lose the whitespace. The text must be stored as it was
    // given.
    const std::string text = "{ \"zeta\": 1,\n  \"keys\" : {\"b\":2, \"a\":1},\"x\":[] }\n";
    auto saved = save(text);
    ASSERT_TRUE(saved.value) << saved.rejection;
    EXPECT_TRUE(saved.value->is_null());
    auto loaded = load();
    ASSERT_TRUE(loaded.value) << loaded.rejection;
    EXPECT_EQ((*loaded.value)["text"], text);
    EXPECT_EQ(test::read_file(file()), text);
    struct stat st{};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The mask drops the file type bits. The file is for its owner alone, and so is the folder,
    // which this first save had to create.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(app_data().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const auto& entry : fs::directory_iterator(app_data()))
        EXPECT_FALSE(state_file::is_temporary(entry.path().filename().string())) << "left " << entry.path();
}

TEST_F(KeysFileTest, SizeLimitIs64KBBothWays) {
    // The limit itself is still accepted; one byte more is refused on save and set aside on load.
    ASSERT_TRUE(save(document_of(LIMIT)).value);
    auto at_limit = load();
    ASSERT_TRUE(at_limit.value) << at_limit.rejection;
    EXPECT_EQ((*at_limit.value)["text"].get<std::string>().size(), LIMIT);

    auto too_big = save(document_of(LIMIT + 1));
    EXPECT_EQ(too_big.rejection, "keys.json would be larger than 64 KB.");
    EXPECT_EQ(test::read_file(file()).size(), LIMIT) << "a refused save leaves the file as it was";

    // Written behind the command's back, since save() has just refused a document of this size.
    // Load does not reject it but answers with the path of the damaged copy, which keeps the full
    // LIMIT + 1 bytes.
    test::write_file(file(), document_of(LIMIT + 1));
    auto aside = load();
    ASSERT_TRUE(aside.value) << aside.rejection;
    EXPECT_EQ((*aside.value)["damaged"], file().string() + ".damaged");
    EXPECT_EQ(test::read_file(file().string() + ".damaged").size(), LIMIT + 1);
}

TEST_F(KeysFileTest, SaveRefusesDocumentsWithoutAKeysObject) {
    // A good file goes in first, so the last check can show that none of the refused saves touched
    // it.
    ASSERT_TRUE(save(R"({"keys":{}})").value);
    for (const char* text : {"{}", R"({"keys":[]})", R"({"keys":"k"})", R"([{"keys":{}}])", "null"}) {
        EXPECT_EQ(save(text).rejection, "keys.json needs a \"keys\" object.") << text;
    }
    auto not_json = save("{\"keys\":");
    // The parser's own explanation is passed on, but without the library's bracketed exception
    // prefix.
    EXPECT_NE(not_json.rejection.find("parse error"), std::string::npos) << not_json.rejection;
    EXPECT_EQ(not_json.rejection.find("[json.exception"), std::string::npos) << not_json.rejection;
    EXPECT_EQ(test::read_file(file()), R"({"keys":{}})");
}

TEST_F(KeysFileTest, LoadRefusesWhatItCannotReadAndSetsAsideWhatIsNotUtf8) {
    // A folder in the file's place opens but cannot be read, which gives errno 21. This is a
    // rejection and not a "damaged" answer, because nothing is known about the content.
    fs::create_directories(file());
    EXPECT_EQ(load().rejection, "keys.json could not be read (errno 21: Is a directory), so it was left as it is; "
                                "nothing is saved over it until it can be read.");
    fs::remove(file());

    // The link's target is a valid document, so only the link itself can be the reason for the
    // refusal.
    test::write_file(root() / "elsewhere.json", R"({"keys":{}})");
    fs::create_symlink(root() / "elsewhere.json", file());
    EXPECT_EQ(load().rejection, "keys.json could not be read (it is a link), so it was left as it is; nothing is "
                                "saved over it until it can be read.")
        << "a link is not read through";
    EXPECT_FALSE(save(R"({"keys":{}})").value) << "nor replaced";
    EXPECT_TRUE(fs::is_symlink(file()));
    fs::remove(file());

    // The bytes ff and fe occur nowhere in UTF-8. The file can be read, so load succeeds with
    // empty text and names the copy it set aside.
    test::write_file(file(), "{\"keys\":{\"a\":\"\xff\xfe\"}}");
    auto aside = load();
    ASSERT_TRUE(aside.value) << aside.rejection;
    EXPECT_EQ((*aside.value)["text"], "");
    EXPECT_EQ((*aside.value)["damaged"], file().string() + ".damaged");
    // Well-formed sequences of two, three and four bytes show that the check refuses bad encoding
    // and not merely bytes outside ASCII.
    test::write_file(file(), "{\"keys\":{\"a\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91\"}}");
    EXPECT_TRUE(load().value);
}

// The temporary takes the state files' one name: folders in its place make
// the save fail with a sentence and keep the old file, and what an earlier
// version left under its own name is no hindrance.
TEST_F(KeysFileTest, ItsTemporaryHasTheStateFilesName) {
    test::write_file(app_data() / "keys.json.tmp", "half a document");
    auto a = save(R"({"keys":{"k":1}})");
    ASSERT_TRUE(a.value) << a.rejection;
    EXPECT_EQ(test::read_file(file()), R"({"keys":{"k":1}})");
    // The names carry this process's id, so they match because the command runs inside the test
    // process. Taking the numbers 0 to 255 leaves the save no free name, and it gives up with
    // errno 17.
    for (int n = 0; n < 256; ++n)
        fs::create_directories(app_data() / (".keys.json.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n)));
    EXPECT_EQ(save(R"({"keys":{"k":2}})").rejection, "Could not save keys.json (errno 17: File exists).");
    EXPECT_EQ(test::read_file(file()), R"({"keys":{"k":1}})");
}

TEST_F(KeysFileTest, ArgumentAndDataFolderRejections) {
    EXPECT_EQ(call("keys_file_save", Json::object()).rejection,
              "invalid args `json` for command `keys_file_save`: command keys_file_save missing required key json");
    // The document has to arrive as a string; an object is refused even though its content would
    // be valid.
    EXPECT_EQ(call("keys_file_save", Json{{"json", Json{{"keys", Json::object()}}}}).rejection,
              "invalid args `json` for command `keys_file_save`: invalid type: map, expected a string");
    m_host.set_data_dir(std::nullopt);
    EXPECT_EQ(load().rejection, "The app's data folder is not ready yet.");
    EXPECT_EQ(save(R"({"keys":{}})").rejection, "The app's data folder is not ready yet.");
}

}  // namespace
}  // namespace corvex::keys_file
