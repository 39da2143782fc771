// Every store the page keeps, each damaged in the ways a crash, another
// program or the person can leave it, loaded in one process and saved by the
// next, as after a restart: what the file held survives, in place or set
// aside, and the load says which file it was.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "platform/off_main.hpp"
#include "support/fixtures.hpp"

namespace corvex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs one page command in its own process, so a load and a later save share nothing but the files
// under the data folder. If no result comes back, the failure is recorded and an empty Output is
// returned, so the caller's checks still run.
off_main::Output invoke_in(const fs::path& data, std::vector<std::string> args) {
    auto tool = fs::path(CORVEX_BINARY).parent_path() / "invoke";
    EXPECT_TRUE(fs::exists(tool)) << "build the developer tools with the tests";
    args.insert(args.begin(), {"--data-dir", data.string()});
    auto r = off_main::output_within(process::Command(tool.string(), std::move(args)), 30s);
    if (!r) ADD_FAILURE() << r.error().message;
    return r ? *r : off_main::Output{};
}

// The load and save fields are command names given to the invoke tool. In every entry the good
// document differs from the one in payload, so a copy found later can be told apart from what the
// save wrote.
struct PageStore {
    const char* file;  // inside the data folder
    const char* load;
    const char* save;
    std::string good;     // a document the store keeps
    std::string payload;  // the page's save of a fresh document
};

// Payloads come in two shapes. Entries built with Json{{"json", ...}} carry the document as an
// escaped string, while the logbook and remote hosts entries carry it as a nested object under
// "value" or "registry".
std::vector<PageStore> page_stores() {
    const std::string lifecycle = R"({"v":1,"done":[],"snoozed":{},"back":{},"rules":{},"active":{}})";
    const std::string auto_answer = R"({"v":2,"settings":{"on":true,"minutes":5},"taken":[],"rules":[]})";
    const std::string log = R"({"v":1,"events":[],"outbox":[],"receipts":{}})";
    const std::string schedule = R"({"v":1,"triggers":[]})";
    const std::string keys = R"({"keys":{}})";
    return {
        {"sessions-lifecycle.json", "lifecycle_load", "lifecycle_save",
         R"({"v":1,"done":[{"id":"s1","path":"/w"}],"snoozed":{},"back":{},"rules":{},"active":{}})",
         Json{{"json", lifecycle}}.dump()},
        {"logbook/state.json", "logbook_state_load", "logbook_state_save", R"({"usage_history":{"seen":{"a":1}}})",
         R"({"value":{"usage_history":{}}})"},
        {"keys.json", "keys_file_load", "keys_file_save", R"({"keys":{"palette.open":"Ctrl+P"}})",
         Json{{"json", keys}}.dump()},
        {"remote-hosts.json", "remote_hosts_load", "remote_hosts_save",
         R"({"hosts":[{"alias":"box","label":"Box"}],"default":"box","queen_remote":false})",
         R"({"registry":{"hosts":[],"default":"local"}})"},
        {"auto-answer.json", "auto_answer_load", "auto_answer_save",
         R"({"v":2,"settings":{"on":false,"minutes":9},"taken":[],"rules":[]})", Json{{"json", auto_answer}}.dump()},
        {"orchestrator.json", "orchestrator_load", "orchestrator_save",
         R"({"v":1,"events":[{"kind":"kept"}],"outbox":[],"receipts":{}})", Json{{"json", log}}.dump()},
        {"schedule.json", "schedule_load", "schedule_save", R"({"v":1,"triggers":[],"kept":true})",
         Json{{"json", schedule}}.dump()},
    };
}

// SetAside means the bytes end up in a ".damaged" copy and a later save succeeds. LeftUnread means
// the load fails, the save is refused and the file stays where it is.
enum class Kept { SetAside, LeftUnread };

struct StoreHarm {
    const char* what;
    Kept outcome;
    // Makes the damaged file; answers the bytes it holds.
    std::string (*make)(const fs::path& file, const std::string& good);
};

std::vector<StoreHarm> store_harms() {
    std::vector<StoreHarm> out = {
        {"truncated", Kept::SetAside,
         [](const fs::path& file, const std::string& good) {
             // Half of a document lacks its closing brace and so cannot parse. The schedule
             // document has 33 characters, which leaves the 16 of {"v":1,"triggers in the file.
             const std::string half = good.substr(0, good.size() / 2);
             test::write_file(file, half);
             return half;
         }},
        {"not UTF-8", Kept::SetAside,
         [](const fs::path& file, const std::string& good) {
             std::string bytes = good;
             // The insert goes just before the closing brace, so the JSON structure stays whole
             // and the bytes FF FE inside the string are the one thing wrong.
             bytes.insert(bytes.size() - 1, ",\"x\":\"\xff\xfe\"");
             test::write_file(file, bytes);
             return bytes;
         }},
        {"of the wrong type", Kept::SetAside,
         [](const fs::path& file, const std::string&) {
             // This is valid JSON with familiar keys, but the top level is an array where the good
             // documents are objects.
             const std::string bytes = R"([{"keys":{},"v":1}])";
             test::write_file(file, bytes);
             return bytes;
         }},
        {"a pipe", Kept::LeftUnread,
         [](const fs::path& file, const std::string&) {
             // Opening a pipe for reading normally blocks until a writer comes, so a load that
             // simply opened it would hang. The empty string returned here also tells the test
             // below that the file is a pipe.
             EXPECT_EQ(::mkfifo(file.c_str(), 0600), 0);
             return std::string();
         }},
    };
    // (Whoever runs as root reads a file of mode 0 all the same.)
    if (::geteuid() != 0)
        out.push_back({"not readable", Kept::LeftUnread, [](const fs::path& file, const std::string& good) {
                           // The content has to be written before the permissions are taken away.
                           test::write_file(file, good);
                           fs::permissions(file, fs::perms::none);
                           return good;
                       }});
    return out;
}

// The copies "<file>.damaged", "<file>.damaged-2", "<file>.damaged-<ms>"... beside the file.
std::vector<std::string> set_aside_copies(const fs::path& file) {
    // Returns contents rather than names. Directory order is unspecified, which does no harm while
    // at most one copy is expected.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        if (e.path().filename().string().starts_with(file.filename().string() + ".damaged"))
            out.push_back(test::read_file(e.path()));
    return out;
}

class StoreDamage : public test::TempHomeTest {};

TEST_F(StoreDamage, ALoadAndTheNextProcesssSaveLoseNothingAndTheLoadNamesTheFile) {
    for (const auto& store : page_stores()) {
        for (const auto& damage : store_harms()) {
            SCOPED_TRACE(std::string(store.file) + " " + damage.what);
            // Each pair of store and harm gets its own folder, such as "keys_file_load-truncated",
            // so copies set aside in one case cannot be counted in another.
            const fs::path data = root() / "data" / (std::string(store.load) + "-" + damage.what);
            const fs::path file = data / store.file;
            // The parent is made rather than just the data folder, because logbook/state.json lies
            // one level deeper.
            fs::create_directories(file.parent_path());
            const std::string bytes = damage.make(file, store.good);
            const std::string name = file.filename().string();

            auto loaded = invoke_in(data, {store.load});
            const std::string said = loaded.out + loaded.err;
            if (damage.outcome == Kept::SetAside) {
                // Named either in the answer's "damaged" or in the refusal's sentence.
                EXPECT_NE(said.find(name + ".damaged"), std::string::npos) << said;
                auto saved = invoke_in(data, {store.save, store.payload});
                EXPECT_EQ(saved.status.code, 0) << saved.err;
                // Comparing with a list of one checks two things: the damaged bytes survived
                // unchanged, and the save did not add a second copy.
                EXPECT_EQ(set_aside_copies(file), std::vector<std::string>{bytes});
            } else {
                EXPECT_EQ(loaded.status.code, 1) << loaded.out;
                // The trailing space makes the message name the file itself: "keys.json " does not
                // match inside "keys.json.damaged".
                EXPECT_NE(loaded.err.find(name + " "), std::string::npos) << loaded.err;
                EXPECT_NE(loaded.err.find("could not be read"), std::string::npos) << loaded.err;
                auto saved = invoke_in(data, {store.save, store.payload});
                EXPECT_EQ(saved.status.code, 1) << "a save over a file no load could read: " << saved.out;
                EXPECT_NE(saved.err.find("was not replaced"), std::string::npos) << saved.err;
                EXPECT_TRUE(set_aside_copies(file).empty());
                if (bytes.empty()) {
                    // The type is checked without opening the file, since reading a pipe that has
                    // no writer would block.
                    EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::fifo);
                } else {
                    // The owner's access is given back first, or the test itself could not read
                    // the file to compare it.
                    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
                    EXPECT_EQ(test::read_file(file), bytes);
                }
            }
        }
    }
}

}  // namespace
}  // namespace corvex
