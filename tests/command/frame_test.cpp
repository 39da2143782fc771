/*
 * Checks how a command's work is run on another thread and how its failures become answers. A
 * table of payloads is sent to three test commands that share their arguments and work but differ
 * in how they report a bad host, an exception or a refused start. The expected texts contain a
 * process-wide task number, so the test reads it just before each call, and no other task may
 * start in between. Two smaller tests cover the numbering and the quoting of exception messages.
 */
#include "command/frame.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "support/answer_check.hpp"
#include "support/recording_host.hpp"

namespace corvex::command {
namespace {

using test::invoke;
using test::json_payload;

// ValueOrError rejects with the message, Document answers successfully with
// {"ok":false,"error":...}, and Fallback answers an empty array and drops the message. Argument
// errors are rejections in all three.
enum class Shape { ValueOrError, Document, Fallback };

// One test command per shape, over the same arguments and work:
// `projectRoot` (required text), `limit` (optional u32), `host` (optional),
// `mode` (optional: "throw", "throw_bare").
struct FrameCommands {
    std::atomic<int> works{0};
    // Starts true and is only ever cleared, so one work on the command's own thread is enough to
    // fail the check at the end of the test.
    std::atomic<bool> other_thread{true};

    // `caller` is the command's thread, passed in for comparison with the thread this runs on. The
    // count goes up before either throw, so a work that throws still counts as run.
    Json work(const std::string& root, std::optional<std::uint32_t> limit, const hostfs::At& at,
              const std::optional<std::string>& mode, std::thread::id caller) {
        ++works;
        if (std::this_thread::get_id() == caller) other_thread = false;
        // The quotes, newline and tab show that the message is escaped in the answer. An absent
        // mode equals neither text, so the work goes on to build its value.
        if (mode == "throw") throw std::runtime_error("bad \"root\"\n\tthere");
        // An int carries no message, which gives the shorter text "task {N} panicked".
        if (mode == "throw_bare") throw 7;
        Json v = Json::object();
        v["root"] = root;
        v["limit"] = limit ? Json(*limit) : Json(nullptr);
        v["host"] = at.alias() ? Json(*at.alias()) : Json(nullptr);
        return v;
    }

    // All four arguments are read before the host's result is looked at, so a wrong `limit` is
    // reported even when the host is bad too. The handler keeps `this`, so the FrameCommands
    // object must outlive the registry's use.
    void add(Registry& r, const std::string& name, Shape shape) {
        r.add(name, [this, shape](Call& call) -> Result<Json> {
            TRY(auto root, call.arg<std::string>("projectRoot"));
            TRY(auto limit, call.opt_arg<std::uint32_t>("limit"));
            TRY(auto host, call.opt_arg<std::string>("host"));
            TRY(auto mode, call.opt_arg<std::string>("mode"));
            // Surrounding blanks are dropped: " local " gives no alias, while " LOCAL " gives the
            // alias "LOCAL", so the match with "local" depends on case. "a b" is an error.
            auto at = frame::place(host);
            const auto caller = std::this_thread::get_id();
            switch (shape) {
                case Shape::ValueOrError:
                    if (!at) return std::unexpected(at.error());
                    // The lambda borrows this handler's locals by reference from another thread.
                    // That holds because the wrapper returns the work's own result and so waits
                    // for it.
                    return frame::value_or_error([&]() -> Result<Json> { return work(root, limit, *at, mode, caller); });
                case Shape::Document:
                    if (!at) return frame::error_document(at.error().message);
                    return frame::failure_document([&] { return work(root, limit, *at, mode, caller); },
                                                   frame::error_document);
                case Shape::Fallback:
                    if (!at) return Json::array();
                    return frame::fallback_value([&] { return work(root, limit, *at, mode, caller); }, Json::array());
            }
            // None of the three shapes gets here; it gives the function a return on every path.
            return Json(nullptr);
        });
    }
};

struct Row {
    const char* what;
    const char* payload;
    int refuse = 0;
    // What each shape answers; "{N}" is the task's number. A text starting
    // with "!" is a rejection; otherwise the JSON value answered.
    const char* value_or_error;
    const char* document;
    const char* fallback;
    // Rows whose work never starts leave this out and get false. Rows whose work throws set it to
    // true.
    bool works = false;
};

TEST(CommandFrame, EveryOutcomeInEveryShape) {
    // The rows keep only pointers into this string, so it must stay alive and unchanged while they
    // are used.
    const std::string ok = R"({"root":"/p","limit":null,"host":null})";
    const Row rows[] = {
        {"a missing required key", R"({"limit":3})", 0,
         "!invalid args `projectRoot` for command `{C}`: command {C} missing required key projectRoot",
         "!invalid args `projectRoot` for command `{C}`: command {C} missing required key projectRoot",
         "!invalid args `projectRoot` for command `{C}`: command {C} missing required key projectRoot"},
        {"a required key given as null", R"({"projectRoot":null})", 0,
         "!invalid args `projectRoot` for command `{C}`: invalid type: null, expected a string",
         "!invalid args `projectRoot` for command `{C}`: invalid type: null, expected a string",
         "!invalid args `projectRoot` for command `{C}`: invalid type: null, expected a string"},
        {"a wrong type after a bad host: arguments come first", R"({"projectRoot":"/p","limit":"3","host":"-x"})", 0,
         "!invalid args `limit` for command `{C}`: invalid type: string \"3\", expected u32",
         "!invalid args `limit` for command `{C}`: invalid type: string \"3\", expected u32",
         "!invalid args `limit` for command `{C}`: invalid type: string \"3\", expected u32"},
        {"an optional null and an unknown key", R"({"projectRoot":"/p","limit":null,"other":1,"host":" local "})", 0,
         ok.c_str(), ok.c_str(), ok.c_str(), true},
        {"a host alias", R"({"projectRoot":"/p","limit":9,"host":" LOCAL "})", 0,
         R"({"root":"/p","limit":9,"host":"LOCAL"})", R"({"root":"/p","limit":9,"host":"LOCAL"})",
         R"({"root":"/p","limit":9,"host":"LOCAL"})", true},
        {"a bad host", R"({"projectRoot":"/p","host":"a b"})", 0, "!invalid host",
         R"({"ok":false,"error":"invalid host"})", "[]"},
        {"a work that throws with a message", R"({"projectRoot":"/p","mode":"throw"})", 0,
         "!task {N} panicked with message \"bad \\\"root\\\"\\n\\tthere\"",
         R"({"ok":false,"error":"task {N} panicked with message \"bad \\\"root\\\"\\n\\tthere\""})", "[]", true},
        {"a work that throws without a message", R"({"projectRoot":"/p","mode":"throw_bare"})", 0,
         "!task {N} panicked", R"({"ok":false,"error":"task {N} panicked"})", "[]", true},
        {"a work that cannot start", R"({"projectRoot":"/p"})", 1, "!task {N} was cancelled",
         R"({"ok":false,"error":"task {N} was cancelled"})", "[]"},
    };
    // The names are taken from the command table, because the dispatcher does not find any others.
    const std::pair<const char*, Shape> shapes[] = {
        {"knowledge_related", Shape::ValueOrError},
        {"project_knowledge", Shape::Document},
        {"token_account", Shape::Fallback},
    };

    // The stand-ins read a test's own arguments under these commands' names.
    const testing::UndeclaredReads unchecked;
    // Declared before the registry and the dispatcher so that it is destroyed after them; the
    // handlers point back to it.
    FrameCommands commands;
    auto registry = std::make_shared<Registry>();
    {
        // ...and answer what they read, not those commands' answers.
        const test::UncheckedAnswers stand_ins;
        for (const auto& [name, shape] : shapes) commands.add(*registry, name, shape);
    }
    test::RecordingHost host;
    Dispatcher dispatcher(registry, &host);

    // Puts the command name and task number into an expected text: with n = 12, "task {N}
    // panicked" becomes "task 12 panicked". Each loop ends because the inserted text does not
    // contain the marker again.
    auto fill = [](std::string text, const std::string& command, std::uint64_t n) {
        for (std::size_t at; (at = text.find("{C}")) != std::string::npos;) text.replace(at, 3, command);
        for (std::size_t at; (at = text.find("{N}")) != std::string::npos;) text.replace(at, 3, std::to_string(n));
        return text;
    };

    for (const Row& row : rows) {
        for (const auto& [name, shape] : shapes) {
            SCOPED_TRACE(fmt::format("{} / {}", row.what, name));
            const char* expected = shape == Shape::ValueOrError ? row.value_or_error
                                   : shape == Shape::Document   ? row.document
                                                                : row.fallback;
            const int works_before = commands.works.load();
            frame::testing::refuse_starts(row.refuse);
            // Reading the number does not use it up: the next task gets exactly n, even when its
            // start is refused.
            const std::uint64_t n = frame::next_task_number();
            auto answer = invoke(dispatcher, name, json_payload(row.payload));
            // Normal starts are restored before the assertions, since a failed ASSERT leaves the
            // test and would carry the refusal into later ones.
            frame::testing::refuse_starts(0);
            ASSERT_TRUE(answer.answered);
            EXPECT_EQ(answer.replies, 1);
            const std::string want = fill(expected, name, n);
            if (want.starts_with('!')) {
                EXPECT_FALSE(answer.value);
                EXPECT_EQ(answer.rejection, want.substr(1));
            } else {
                ASSERT_TRUE(answer.value) << answer.rejection;
                EXPECT_EQ(*answer.value, Json::parse(want));
            }
            // Fallback answers [] both for a bad host and for a work that threw; only this count
            // tells whether the work ran.
            EXPECT_EQ(commands.works.load() - works_before, row.works ? 1 : 0);
        }
    }
    EXPECT_TRUE(commands.other_thread.load()) << "a work ran on the command's own thread";
}

// A task uses up one number whether it returns or throws: `one` takes first, `two` takes first +
// 1, and first + 2 is next. The checks are relative because earlier tests in the process may have
// used numbers.
TEST(CommandFrame, TaskNumbersGrowOverTheProcess) {
    const std::uint64_t first = frame::next_task_number();
    auto one = frame::blocking<int>([] { return 1; });
    auto two = frame::blocking<int>([]() -> int { throw std::logic_error(""); });
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, 1);
    ASSERT_FALSE(two);
    // An empty message is still a message.
    EXPECT_EQ(two.error(), fmt::format("task {} panicked with message \"\"", first + 1));
    EXPECT_EQ(frame::next_task_number(), first + 2);
}

TEST(CommandFrame, DebugQuoting) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plain", "\"plain\""},
        {"a\\b", "\"a\\\\b\""},
        {std::string_view("nul\0x\x01\x7f", 7), "\"nul\\0x\\u{1}\\u{7f}\""},
        {"r\r", "\"r\\r\""},
        {"é'", "\"é'\""},
        {"\xff", "\"\xEF\xBF\xBD\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(frame::debug_quoted(in), out) << in;
}

}  // namespace
}  // namespace corvex::command
