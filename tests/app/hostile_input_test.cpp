// Payloads and state files as a careless user or an attacker would leave
// them, through the real dispatcher: every command answers, at once, without
// crashing, hanging or reading without end.
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "base/utf8.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "endpoint/agent.hpp"
#include "shell/bridge.hpp"
#include "support/fixtures.hpp"
#include "support/hostile.hpp"
#include "support/recording_host.hpp"

namespace corvex::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HostileInputTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        test::TempHomeTest::SetUp();
        fs::create_directories(app_data());
        host.set_data_dir(app_data());
        auto registry = std::make_shared<command::Registry>();
        register_all_commands(*registry);
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
        state = make_app_state(AppStateOptions{.data_dir = app_data()});
        dispatcher->manage(state);
    }
    void TearDown() override {
        dispatcher.reset();
        state.reset();
        test::TempHomeTest::TearDown();
    }

    // The command's answer; fails the test when it does not come within
    // kHung (a reader stuck on the pipe at `fifo` is then set free). The
    // bound only tells a command that hangs from one that answers: a loaded
    // machine took more than 5 s over a 10 MB payload.
    static constexpr auto kHung = 30s;
    test::Answer call(const std::string& name, Json payload, const fs::path& fifo = {}) {
        test::Answer answer;
        EXPECT_TRUE(test::finishes_within(
            [&] { answer = test::invoke(*dispatcher, name, command::Payload(std::move(payload)), kHung); }, kHung,
            fifo))
            << name << " did not answer in time";
        EXPECT_TRUE(answer.answered) << name;
        return answer;
    }

    test::RecordingHost host;
    std::shared_ptr<AppState> state;
    std::unique_ptr<command::Dispatcher> dispatcher;
};

constexpr std::string_view kTooDeep = "The JSON text is nested deeper than 256 levels.";

TEST_F(HostileInputTest, DeepThenKeyTextIsRefusedBySavesAndIgnoredByReaders) {
    const std::string deep = test::deep_then_key();
    // Texts the front end asks to store.
    // (The keys file's own size limit refuses this text before it is parsed.)
    for (const char* name : {"save_workspace", "auto_answer_save"}) {
        auto answer = call(name, Json{{"json", deep}});
        EXPECT_EQ(answer.rejection, kTooDeep) << name;
    }
    EXPECT_FALSE(fs::exists(app_data() / "workspace.json"));

    // Another module's file, read as it is found.
    test::write_file(app_data() / "remote-hosts.json", R"({"mac_agents":)" + deep + "}");
    test::write_file(home() / "build" / "mac-lanes" / "a" / ".keep", "");
    auto pool = call("mac_pool_folder", Json{{"cwd", (home() / "build" / "mac-lanes" / "a").string()}});
    ASSERT_TRUE(pool.value);
    EXPECT_EQ(*pool.value, (home() / "build" / "mac-lanes" / "a").string()) << "the default pool holds";

    // A bridge message carrying the same shape.
    auto message = shell::bridge::read_message(R"({"key":"k","id":"1","cmd":"x","args":)" + deep + "}", "k");
    ASSERT_FALSE(message);
    EXPECT_EQ(message.error(), kTooDeep);
}

// A payload built as a value (the command-line tool's, a test's) is not
// bounded by the parser; the call's check of folders inside records must
// refuse it as the parser would instead of following it to the end.
TEST_F(HostileInputTest, AValueNestedPastTheParsersBoundIsRefusedByTheCallsChecks) {
    // Built and handed on by moves only: a copy of such a value recurses too.
    const auto deep = [] {
        Json value = 1;
        for (int i = 0; i < 65000; ++i) {
            Json outer = Json::array();
            outer.push_back(std::move(value));
            value = std::move(outer);
        }
        return value;
    };
    // (The deep member goes in last: the object's members are copied when it grows.)
    Json stat = {{"cwd", "/"}};
    stat["paths"] = deep();
    EXPECT_EQ(call("code_stat", std::move(stat)).rejection, kTooDeep);
    Json account = {{"merges", Json::array()}};
    account["list"] = deep();
    EXPECT_EQ(call("token_account", std::move(account)).rejection, kTooDeep);
    // The parser's own bound still passes: 256 levels in all.
    Json bounded = "x";
    for (int i = 0; i < 254; ++i) bounded = Json::array({std::move(bounded)});
    auto answer = call("code_stat", Json{{"cwd", "/"}, {"paths", bounded}});
    EXPECT_NE(answer.rejection, kTooDeep);
    EXPECT_TRUE(answer.rejection.starts_with("invalid args `paths` for command `code_stat`: invalid type: sequence"))
        << answer.rejection;
}

// Arguments that are not a map are refused by every command that reads only
// optional keys, as by those with a required one: they were read as if no
// key had been given, and the command ran.
TEST_F(HostileInputTest, ArgumentsThatAreNotAMapAreRefusedByCommandsWithOnlyOptionalKeys) {
    std::map<std::string, bool, std::less<>> only_optional;  // command -> every key optional
    for (const auto& decl : command::declared_args()) {
        auto [it, fresh] = only_optional.try_emplace(std::string(decl.command), true);
        it->second = it->second && decl.read == command::ArgRead::OptArg;
    }
    std::size_t tried = 0;
    for (const auto& [name, optional] : only_optional) {
        if (!optional) continue;
        ++tried;
        for (const Json& payload : {Json::array({7}), Json("x"), Json(7)}) {
            auto answer = call(name, payload);
            EXPECT_FALSE(answer.value) << name << " with " << payload.dump();
            EXPECT_TRUE(answer.rejection.ends_with(", expected a map")) << name << ": " << answer.rejection;
        }
    }
    EXPECT_GT(tried, 10u) << "the declarations name commands with only optional keys";
}

// What may stand in the place of a store's file.
enum class Planted { Fifo, LinkToDevZero, HugeFile };

void plant(Planted kind, const fs::path& path) {
    switch (kind) {
    case Planted::Fifo: test::make_fifo(path); break;
    case Planted::LinkToDevZero: test::link_to_dev_zero(path); break;
    case Planted::HugeFile:
        fs::create_directories(path.parent_path());
        test::write_file(path, "");
        fs::resize_file(path, 3ull << 30);  // sparse: no disk is used
        break;
    }
}

TEST_F(HostileInputTest, EveryStoreAnswersAtOnceWhenItsFileIsAPipeAnEndlessLinkOrHuge) {
    const std::vector<Planted> kinds = {Planted::Fifo, Planted::LinkToDevZero, Planted::HugeFile};
    const std::optional<Json> refused;  // a rejection sentence rather than a value
    struct Store {
        const char* command;
        Json payload;
        const char* file;  // beneath the data folder
        std::vector<std::optional<Json>> answers;  // for each kind, in order
    };
    const std::vector<Store> stores = {
        {"load_workspace", Json::object(), "workspace.json", {Json(""), Json(""), Json("")}},
        {"load_avatar", Json::object(), "avatar.png", {Json(nullptr), Json(nullptr), Json(nullptr)}},
        // A store too large to be one is moved aside as damaged, as one that
        // does not parse, and the load says where it went.
        {"auto_answer_load", Json::object(), "auto-answer.json", {refused, refused, refused}},
        {"keys_file_load", Json::object(), "keys.json",
         {refused, refused,
          Json{{"path", (app_data() / "keys.json").string()},
               {"text", ""},
               {"damaged", (app_data() / "keys.json.damaged").string()}}}},
        {"update_confirm", Json::object(), "update/guard.json", {Json(nullptr), Json(nullptr), Json(nullptr)}},
        {"mac_pool_folder", Json{{"cwd", "/"}}, "remote-hosts.json", {Json(nullptr), Json(nullptr), Json(nullptr)}},
        {"token_ledger_tasks", Json::object(), "token-ledger.json", {Json::array(), Json::array(), Json::array()}},
        {"logbook_state_load", Json::object(), "logbook/state.json", {refused, refused, refused}},
    };
    fs::create_directories(app_data() / "logbook");
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        for (const auto& store : stores) {
            const fs::path file = app_data() / store.file;
            plant(kinds[k], file);
            auto answer = call(store.command, store.payload, kinds[k] == Planted::Fifo ? file : fs::path());
            const std::string where = std::string(store.command) + " with planted kind " + std::to_string(k);
            if (store.answers[k]) {
                ASSERT_TRUE(answer.value) << where << ": " << answer.rejection;
                EXPECT_EQ(*answer.value, *store.answers[k]) << where;
            } else {
                EXPECT_FALSE(answer.value) << where;
                EXPECT_FALSE(answer.rejection.empty()) << where;
            }
            std::error_code ec;
            fs::remove(file, ec);
            fs::remove(file.string() + ".damaged", ec);
            for (const auto& e : fs::directory_iterator(file.parent_path()))
                if (e.path().filename().string().starts_with(file.filename().string() + ".damaged"))
                    fs::remove(e.path(), ec);
        }
    }
}

TEST_F(HostileInputTest, TheAgentTokenAndEndpointFilesAreReplacedOrIgnored) {
    for (Planted kind : {Planted::Fifo, Planted::LinkToDevZero, Planted::HugeFile}) {
        const fs::path token_file = app_data() / "agent-token";
        const fs::path endpoint_file = app_data() / "agent-endpoint.json";
        plant(kind, token_file);
        plant(kind, endpoint_file);
        Result<std::string> token = fail("not run");
        std::optional<agent::Endpoint> endpoint;
        EXPECT_TRUE(test::finishes_within([&] { token = agent::token(app_data()); }, kHung,
                                          kind == Planted::Fifo ? token_file : fs::path()));
        EXPECT_TRUE(test::finishes_within([&] { endpoint = agent::endpoint_in(app_data()); }, kHung,
                                          kind == Planted::Fifo ? endpoint_file : fs::path()));
        // A fresh token replaces what stood there, as a regular private file.
        ASSERT_TRUE(token) << token.error().message;
        EXPECT_EQ(token->size(), 32u);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(token_file)));
        EXPECT_EQ(test::read_file(token_file), *token);
        EXPECT_FALSE(endpoint);
        fs::remove(token_file);
        fs::remove(endpoint_file);
    }
}

TEST_F(HostileInputTest, RejectionsQuoteAnOffendingValueOnlyShort) {
    const std::string huge(1u << 20, 'v');
    struct Case {
        const char* command;
        Json payload;
        std::string starts;  // the rejection's own words before the quoted value
    };
    const std::vector<Case> cases = {
        {"agent_set_role", Json{{"id", "s"}, {"agent", huge}, {"role", ""}}, "Unknown agent: vvv"},
        {"spawn_session",
         Json{{"id", "s"}, {"kind", "shell"}, {"cwd", "/"}, {"resume", false}, {"cols", 80}, {"rows", 24},
              {"shell", huge}},
         "The shell vvv"},
        {"spawn_session",
         Json{{"id", "s"}, {"kind", "agent"}, {"cwd", "/"}, {"resume", false}, {"cols", 80}, {"rows", 24},
              {"tui", huge}},
         "vvv"},
        {"open_link", Json{{"target", huge}, {"cwd", "/"}, {"reveal", false}}, "Not found: vvv"},
        {"resize_pty", Json{{"id", "s"}, {"cols", huge}, {"rows", 1}},
         "invalid args `cols` for command `resize_pty`: invalid type: string \"vvv"},
    };
    for (const auto& c : cases) {
        auto answer = call(c.command, c.payload);
        EXPECT_TRUE(answer.rejection.starts_with(c.starts)) << c.command << ": " << answer.rejection.substr(0, 80);
        EXPECT_LT(answer.rejection.size(), 600u) << c.command;
        EXPECT_NE(answer.rejection.find(std::string(utf8::kQuotedChars, 'v') + "\u2026"), std::string::npos)
            << c.command << ": the cut is marked";
    }
    EXPECT_EQ(shell::bridge::not_found_text(huge), "Command " + std::string(200, 'v') + "\u2026 not found");
}

// Outside text quoted back in a sentence comes short and escaped: it can
// neither break the sentence's line, nor drive a terminal, nor turn the text
// around it.
TEST_F(HostileInputTest, RejectionsQuoteOutsideTextEscaped) {
    const std::string hostile = "a\x1b[2Jb\r\nc\u202Ed\u2066e" + std::string(10u << 20, 'v');
    const std::string escaped = "a\\x1b[2Jb\\r\\nc\\u202ed\\u2066e";
    struct Case {
        const char* command;
        Json payload;
        std::string starts;
    };
    const std::vector<Case> cases = {
        {"task_act", Json{{"cwd", home().string()}, {"verb", hostile}, {"number", 3}, {"reason", "r"}},
         "Unknown task action "},
        {"agent_set_role", Json{{"id", "s"}, {"agent", hostile}, {"role", ""}}, "Unknown agent: "},
        {"open_link", Json{{"target", hostile}, {"cwd", "/"}, {"reveal", false}}, "Not found: "},
    };
    for (const auto& c : cases) {
        auto answer = call(c.command, c.payload);
        // Refused outright, or answered with the refusal in `error`.
        const std::string said = answer.value && answer.value->contains("error")
                                     ? (*answer.value)["error"].get<std::string>()
                                     : answer.rejection;
        EXPECT_TRUE(said.starts_with(c.starts + escaped)) << c.command << ": " << said.substr(0, 120);
        EXPECT_LT(said.size(), 600u) << c.command;
        EXPECT_EQ(said.find_first_of("\x1b\r\n"), std::string::npos) << c.command;
        EXPECT_EQ(said.find("\u202E"), std::string::npos) << c.command;
        EXPECT_EQ(said.find("\u2066"), std::string::npos) << c.command;
    }
}


// Every string of an answer, a rejection's or a value's, however deep.
void strings_of(const Json& value, std::vector<std::string>& out) {
    if (value.is_string()) out.push_back(value.get<std::string>());
    if (value.is_object())
        for (const auto& [key, member] : value.items()) {
            out.push_back(key);
            strings_of(member, out);
        }
    if (value.is_array())
        for (const auto& element : value) strings_of(element, out);
}

// An argument comes back in an error or an answer only cut short and
// escaped, whichever command it was given to: a 4 MiB argument once came
// back whole (and eight times over), with its ESC, CR, LF and U+202E raw.
// Each named argument is made hostile alone, the others kept sound, so that
// the refusal of one does not hide the echo of another.
TEST_F(HostileInputTest, NoCommandEchoesALongArgumentOrItsControlCharacters) {
    const std::string marks = "a\x1b[2Jb\x1b]0;title\x07\r\nc\u202Ed\u2067e";
    // Short, where a whole echo fits every limit, and long; direction marks
    // alone, which pass the checks for control characters.
    const std::vector<std::string> texts = {marks, marks + std::string(100u << 10, 'v'),
                                            marks + std::string(4u << 20, 'v'), "c\u202Ed\u2067e.txt"};
    const std::string cwd = home().string();
    const Json paths = Json::array({"a.txt"});
    test::GitRepo repo(root() / "repo");
    repo.commit_file("a.txt", "a\n");
    const std::string repo_dir = repo.path().string();
    struct Case {
        const char* command;
        Json sound;                        // a payload the command reads
        std::vector<const char*> hostile;  // each made hostile in turn (a list: its one element)
    };
    const std::vector<Case> cases = {
        {"remote_clone", {{"alias", "box"}, {"url", "https://example.invalid/r.git"}, {"dest", "/tmp/x"}},
         {"alias", "url", "dest"}},
        {"setup_clone", {{"alias", "box"}, {"job", "j"}, {"url", "https://example.invalid/r.git"}, {"dest", "/tmp/x"}},
         {"alias", "job", "url", "dest"}},
        {"worker_worktree", {{"cwd", cwd}, {"branch", "wt-a"}, {"id", "s"}}, {"cwd", "branch", "id"}},
        {"worktree_holder", {{"path", cwd}}, {"path"}},
        {"worktree_clear", {{"path", cwd}, {"session", "s"}, {"at", "2026-01-01T00:00:00Z"}},
         {"path", "session", "at"}},
        {"git_stage", {{"cwd", repo_dir}, {"paths", paths}}, {"cwd", "paths"}},
        {"git_unstage", {{"cwd", repo_dir}, {"paths", paths}}, {"cwd", "paths"}},
        {"plugins_mcp_add", {{"agent", "claude"}, {"scope", "user"}, {"name", "n"}, {"spec", Json::object()}},
         {"agent", "scope", "name"}},
        {"plugins_mcp_remove", {{"agent", "claude"}, {"scope", "user"}, {"name", "n"}}, {"agent", "scope", "name"}},
        {"plugins_mcp_set_enabled", {{"agent", "claude"}, {"scope", "user"}, {"name", "n"}, {"on", false}},
         {"agent", "scope", "name"}},
        {"plugins_mcp_test", {{"agent", "claude"}, {"scope", "user"}, {"name", "n"}}, {"agent", "scope", "name"}},
        {"plugins_read", {{"cwd", cwd}}, {"cwd"}},
        {"cv_session", {{"cwd", cwd}, {"action", "status"}}, {"cwd", "action"}},
        {"cv_handoff", {{"cwd", cwd}, {"action", "status"}}, {"cwd", "action"}},
        {"cv_quiet_action", {{"action", "status"}}, {"action"}},
        {"remote_live_sessions", {{"alias", "box"}, {"ids", Json::array({"s"})}}, {"alias", "ids"}},
        {"acp_bridge_setup", {{"agent", "claude"}}, {"agent"}},
        {"corvex_today", {{"date", "2026-01-01"}}, {"date"}},
        {"savings_month", {{"month", "2026-01"}, {"today", "2026-01-02"}}, {"month", "today"}},
        {"media_excerpt", {{"cwd", cwd}, {"path", "a.txt"}}, {"cwd", "path"}},
        {"attach_check", {{"paths", paths}, {"remote", false}}, {"paths"}},
        {"attach_check", {{"paths", paths}, {"remote", true}}, {"paths"}},
        {"team_stop_freeze", {{"reason", "r"}, {"hosts", Json::array({"box"})}}, {"reason", "hosts"}},
        {"team_stop_thaw", {{"hosts", Json::array({"box"})}}, {"hosts"}},
    };
    for (const auto& c : cases) {
        for (const char* key : c.hostile) for (const auto& h : texts) {
            Json payload = c.sound;
            payload[key] = payload[key].is_array() ? Json::array({h}) : Json(h);
            const std::string what = std::string(c.command) + " with a hostile `" + key + "` of " +
                                     std::to_string(h.size()) + " bytes";
            auto answer = call(c.command, std::move(payload));
            std::vector<std::string> said;
            if (answer.value) strings_of(*answer.value, said);
            else said.push_back(answer.rejection);
            std::size_t total = 0;
            std::string raw;  // the first text that holds a raw control or bidi character
            for (const auto& text : said) {
                total += text.size();
                if (raw.empty() && (text.find_first_of("\x1b\x07\r\n") != std::string::npos ||
                                    text.find("\u202E") != std::string::npos || text.find("\u2067") != std::string::npos))
                    raw = text;
            }
            EXPECT_EQ(raw, "") << what << ": " << utf8::shortened(raw, 120);
            EXPECT_LT(total, 16u << 10) << what << ": " << utf8::shortened(said.empty() ? "" : said[0], 120);
        }
    }
}

}  // namespace
}  // namespace corvex::app
