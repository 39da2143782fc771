#include "command/declared.hpp"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "command/args.hpp"
#include "command/call.hpp"
#include "command/dispatch.hpp"

namespace corvex::command {
namespace {

Call call_of(std::string name, Json args) { return Call(std::move(name), Payload(std::move(args)), nullptr, nullptr); }

// The rejection text of a read; empty when it reads.
template <class T>
std::string refusal_of(const Result<T>& read) {
    return read ? std::string() : read.error().message;
}

// A handler that reads what its declaration does not say is refused at the
// read, with a text that names the command and the key.
TEST(Declared, ReadsAreHeldToTheCommandsDeclaration) {
    // run_targets declares `cwd: string` and `host?: string`.
    const Json args = {{"cwd", "/w"}, {"host", "h1"}, {"extra", true}};
    struct Case {
        const char* why;
        std::function<std::string(const Call&)> read;
        std::string refusal;  // empty: the read keeps to the declaration
    };
    const std::vector<Case> cases = {
        {"as declared", [](const Call& c) { return refusal_of(c.arg<std::string>("cwd")); }, ""},
        {"optional as declared", [](const Call& c) { return refusal_of(c.opt_arg<std::string>("host")); }, ""},
        {"a key not declared", [](const Call& c) { return refusal_of(c.opt_arg<bool>("extra")); },
         "command run_targets reads `extra`, which its declaration does not list"},
        {"a required key read as optional", [](const Call& c) { return refusal_of(c.opt_arg<std::string>("cwd")); },
         "command run_targets reads `cwd` as optional, but its declaration says required"},
        {"an optional key read as required", [](const Call& c) { return refusal_of(c.arg<std::string>("host")); },
         "command run_targets reads `host` as required, but its declaration says optional"},
        {"another type", [](const Call& c) { return refusal_of(c.arg<std::uint32_t>("cwd")); },
         "command run_targets reads `cwd` as u32, but its declaration says string"},
        {"a list of another type", [](const Call& c) { return refusal_of(c.arg<std::vector<std::string>>("cwd")); },
         "command run_targets reads `cwd` as list<string>, but its declaration says string"},
    };
    for (const auto& c : cases) {
        auto call = call_of("run_targets", args);
        EXPECT_EQ(c.read(call), c.refusal) << c.why;
    }
}

TEST(Declared, ACommandThatReadsNothingIsDeclaredAndANameNotInTheTableIsNot) {
    auto none = declared_args("platform_info");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    auto refused = call_of("platform_info", Json{{"x", 1}}).opt_arg<std::int64_t>("x");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "command platform_info reads `x`, which its declaration does not list");
    // The frame's own tests call made-up commands; their reads are theirs.
    EXPECT_FALSE(declared_args("not_a_command").has_value());
    EXPECT_TRUE(call_of("not_a_command", Json{{"x", 1}}).arg<std::int64_t>("x").has_value());
}

TEST(Declared, EveryTableRowIsDeclaredAndEveryDeclaredArgumentIsOfATableCommand) {
    for (const auto& row : command_table()) EXPECT_TRUE(declared_args(row.name).has_value()) << row.name;
    std::size_t keys = 0;
    for (const auto& d : declared_args()) {
        EXPECT_NE(find_command(d.command), nullptr) << d.command;
        ++keys;
    }
    // An unread payload is dropped before the handler runs: such a command declares no argument.
    for (const auto& row : command_table()) {
        if (row.args == CommandArgs::None) {
            EXPECT_TRUE(declared_args(row.name)->empty()) << row.name;
        }
    }
    EXPECT_GT(keys, 700u);
}

// The generated reader gives what the reads one by one give, rejections too,
// and reads in the declared order, so the first missing key is the one named.
TEST(Declared, TheReaderReadsInDeclaredOrderWithTheSameTexts) {
    auto full = args::RunTargets::read(call_of("run_targets", Json{{"cwd", "/w"}, {"host", "h1"}}));
    ASSERT_TRUE(full.has_value()) << full.error().message;
    EXPECT_EQ(full->cwd, "/w");
    EXPECT_EQ(full->host, std::optional<std::string>("h1"));

    auto no_host = args::RunTargets::read(call_of("run_targets", Json{{"cwd", "/w"}, {"host", nullptr}}));
    ASSERT_TRUE(no_host.has_value());
    EXPECT_FALSE(no_host->host.has_value());

    const std::vector<Json> refused = {Json::object(), Json{{"cwd", 3}}, Json{{"cwd", "/w"}, {"host", false}}};
    for (const auto& args : refused) {
        auto call = call_of("run_targets", args);
        auto by_reader = args::RunTargets::read(call);
        ASSERT_FALSE(by_reader.has_value()) << args.dump();
        auto by_hand = [&]() -> Result<void> {
            TRY_VOID(call.arg<std::string>("cwd"));
            TRY_VOID(call.opt_arg<std::string>("host"));
            return {};
        }();
        ASSERT_FALSE(by_hand.has_value());
        EXPECT_EQ(by_reader.error().message, by_hand.error().message) << args.dump();
    }

    // Two keys missing: the first declared is named.
    auto first = args::RemoteMoveBack::read(call_of("remote_move_back", Json::object()));
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message, "invalid args `alias` for command `remote_move_back`: command remote_move_back missing required key alias");
}

// Stand-ins for a module's records: all a reader needs of one is its `from_json`.
struct Entry {
    std::string path;
    static std::expected<Entry, std::string> from_json(const Json& v) {
        if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected struct Entry", describe_json_value(v)));
        return Entry{v.get<std::string>()};
    }
};
struct Hosts {
    Json names;
    static std::expected<Hosts, std::string> from_json(const Json& v) {
        if (!v.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected a map", describe_json_value(v)));
        return Hosts{v};
    }
};

// A command reading records (touched_files: `list: list<TouchedArg>`,
// `hosts?: HostMap`) gets its reader with the module's types put in, and
// refuses with the texts the reads one by one give.
TEST(Declared, ARecordCommandsReaderReadsTheRecordsItIsGiven) {
    using Read = args::TouchedFiles<Entry, Hosts>;
    auto full = Read::read(call_of("touched_files", Json{{"list", {"a", "b"}}, {"hosts", {{"s1", "h"}}}}));
    ASSERT_TRUE(full.has_value()) << full.error().message;
    ASSERT_EQ(full->list.size(), 2u);
    EXPECT_EQ(full->list[1].path, "b");
    ASSERT_TRUE(full->hosts.has_value());
    EXPECT_EQ(full->hosts->names, (Json{{"s1", "h"}}));

    auto no_hosts = Read::read(call_of("touched_files", Json{{"list", Json::array()}}));
    ASSERT_TRUE(no_hosts.has_value()) << no_hosts.error().message;
    EXPECT_FALSE(no_hosts->hosts.has_value());

    const std::vector<Json> refused = {Json::object(), Json{{"list", {"a", 1}}}, Json{{"list", {"a"}}, {"hosts", "h"}}};
    for (const auto& args : refused) {
        auto call = call_of("touched_files", args);
        auto by_reader = Read::read(call);
        ASSERT_FALSE(by_reader.has_value()) << args.dump();
        auto by_hand = [&]() -> Result<void> {
            TRY_VOID(call.arg<std::vector<Entry>>("list"));
            TRY_VOID(call.opt_arg<Hosts>("hosts"));
            return {};
        }();
        ASSERT_FALSE(by_hand.has_value());
        EXPECT_EQ(by_reader.error().message, by_hand.error().message) << args.dump();
    }
    EXPECT_EQ(refusal_of(Read::read(call_of("touched_files", Json{{"list", {"a", 1}}}))),
              "invalid args `list` for command `touched_files`: invalid type: integer `1`, expected struct Entry");
}

}  // namespace
}  // namespace corvex::command
