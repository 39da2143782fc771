/*
 * Feeds JSONL text to the transcript reader and checks what comes out: the items in order, the
 * token count, the open-turn flag, the pending question, artifacts and media. Most tests go
 * through chat_of, with text from a fixture file or joined from line() calls; the order of those
 * lines matters, since a tool result is matched by id to a call read before it. The window test
 * calls read_bytes directly, because it must pass a slice and the size of the whole separately.
 * The media tests write real files under a temporary root and pass the working folder that
 * relative names are resolved against.
 */
#include "session_data/transcript.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "media/kinds.hpp"
#include "transcript_fixture.hpp"

namespace corvex::session_data {
namespace {

using test::chat_of;
using test::fixture_text;
using test::line;

// Flattens each item to "kind:text", so that one comparison checks number, order, kind and wording
// at once. Times, tools, results and senders are not part of it and need checks of their own.
std::vector<std::string> texts(const Transcript& t) {
    std::vector<std::string> out;
    for (const auto& item : t.items) out.push_back(item.kind + ":" + item.text);
    return out;
}

TEST(TranscriptLines, UserAndAssistantText) {
    auto t = chat_of(fixture_text("user_text.jsonl"));
    EXPECT_EQ(texts(t), (std::vector<std::string>{"user:Fix the login page", "user:first\nsecond", "assistant:Done."}));
    EXPECT_EQ(t.context_tokens, 210u);
    EXPECT_EQ(t.model, "claude-x");
    EXPECT_FALSE(t.turn_open);
    EXPECT_FALSE(t.truncated);
    EXPECT_EQ(t.items[0].ts, "2025-06-01T10:00:00.000Z");
}

TEST(TranscriptLines, PastedBlocks) {
    EXPECT_EQ(texts(chat_of(fixture_text("pasted.jsonl"))), (std::vector<std::string>{"user:hello", "user:see x"}));
}

TEST(TranscriptLines, InterruptClosesTheTurnAndAnOpenAnswerReopensIt) {
    const std::string text = fixture_text("interrupt.jsonl");
    auto closed = chat_of(text);
    // The list holds the assistant's text alone: the interrupt adds no item and shows only in
    // turn_open.
    EXPECT_EQ(texts(closed), (std::vector<std::string>{"assistant:Working"}));
    EXPECT_FALSE(closed.turn_open);
    // A null stop_reason is that of an answer still being written, so adding such a line after a
    // closed turn must set turn_open again.
    auto reopened = chat_of(text + line("assistant", "a9", Json::array({{{"type", "text"}, {"text", "More"}}}), "t3",
                                        {{"message", {{"stop_reason", nullptr}, {"content", Json::array()}}}}));
    EXPECT_TRUE(reopened.turn_open);
}

TEST(TranscriptLines, MessagesFromOtherSessions) {
    auto t = chat_of(fixture_text("peer.jsonl"));
    // ASSERT rather than EXPECT, because the loop below indexes three items and must not run on a
    // shorter list.
    ASSERT_EQ(t.items.size(), 3u);
    const std::pair<std::string, std::string> expected[] = {
        {"reviewer", "Please rebase"}, {"another session", "Body here"}, {"lead", "Stop now"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(t.items[i].kind, "incoming");
        EXPECT_EQ(t.items[i].from, expected[i].first);
        EXPECT_EQ(t.items[i].text, expected[i].second);
    }
    EXPECT_TRUE(t.turn_open);
    // Comparing the dumped text pins the order of the keys as well as the values. An incoming item
    // carries no ids, notes or results, while a work item has all three and writes from as null.
    EXPECT_EQ(to_json(t.items[0]).dump(),
              R"({"kind":"incoming","text":"Please rebase","ts":"t1","tools":[],"from":"reviewer"})");
}

TEST(TranscriptLines, SubagentCallsAndQuestions) {
    const std::string text = fixture_text("agents_and_asks.jsonl");
    auto t = chat_of(text);
    ASSERT_EQ(t.items.size(), 3u);
    EXPECT_EQ(to_json(t.items[0])["agent"].dump(),
              R"({"tool_use_id":"task1","description":"Find callers","kind":"Explore","model":"haiku","background":true})");
    // The two absent values differ in form: the id is an empty string but the model is null, so a
    // reader of this JSON has to handle both.
    EXPECT_EQ(to_json(t.items[1])["agent"].dump(),
              R"({"tool_use_id":"","description":"Subagent","kind":"general-purpose","model":null,"background":false})");
    EXPECT_EQ(t.items[1].text, "Subagent");
    EXPECT_EQ(t.items[2].kind, "work");
    EXPECT_EQ(t.pending_ask.dump(), R"([{"question":"Which one?"}])");

    // The pending question is tied to its tool call: a result that carries the id ask1 answers it,
    // and pending_ask goes back to null.
    auto answered = chat_of(text + line("user", "u9", Json::array({{{"type", "tool_result"}, {"tool_use_id", "ask1"}, {"content", "A"}}})));
    EXPECT_TRUE(answered.pending_ask.is_null());
}

TEST(TranscriptLines, ArtifactsWrittenEditedAndPublished) {
    auto t = chat_of(fixture_text("artifacts.jsonl"));
    // The list does not follow the time of first touch: a.md was first written at 10:00 and still
    // stands second, behind page.html, which was touched last at 10:07. For a.md, count 3 covers
    // the span from first (10:00) to ts (10:06).
    ASSERT_EQ(t.artifacts.size(), 2u);
    EXPECT_EQ(to_json(t.artifacts[0]).dump(),
              R"({"path":"/w/page.html","url":"https://claude.ai/artifact/abc-123","action":"published","count":1,"ts":"2025-06-01T10:07:00Z","first":"2025-06-01T10:07:00Z"})");
    EXPECT_EQ(to_json(t.artifacts[1]).dump(),
              R"({"path":"/w/notes/a.md","url":null,"action":"written","count":3,"ts":"2025-06-01T10:06:00Z","first":"2025-06-01T10:00:00Z"})");
    ASSERT_EQ(t.items.size(), 1u);
    // Tool steps in a row share one work item. Its ts stays at the first step, 10:00, while its
    // text holds the time of the latest one, 10:07.
    EXPECT_EQ(t.items[0].tools.size(), 4u);
    EXPECT_EQ(t.items[0].ts, "2025-06-01T10:00:00Z");
    EXPECT_EQ(t.items[0].text, "2025-06-01T10:07:00Z");
    EXPECT_TRUE(allowed("/w/notes/a.md"));
    EXPECT_TRUE(allowed("/w/page.html"));
    // The path has to match exactly; a trailing slash is enough to have it refused.
    EXPECT_FALSE(allowed("/w/notes/a.md/"));
}

TEST(TranscriptLines, StepsNotesAndResults) {
    auto t = chat_of(fixture_text("results.jsonl"));
    ASSERT_EQ(t.items.size(), 3u);
    EXPECT_EQ(to_json(t.items[0]).dump(),
              R"({"kind":"work","text":"t1","ts":"t1","tools":[["Bash","ls -la"]],"ids":["r1"],"notes":["I should look first"],"results":["file-a\nfile-b"],"from":null})");
    EXPECT_EQ(texts(t)[1], "assistant:Reading.");
    const Item& work = t.items[2];
    // tools, notes and results run in parallel: index 1 is the Grep step, with an empty note and
    // the error sentence as its result. Steps without a note or a result get an empty string,
    // since leaving the entry out would shift the later ones onto the wrong step.
    EXPECT_EQ(work.tools, (std::vector<std::pair<std::string, std::string>>{{"Read", "/w/x.txt"}, {"Grep", "TODO"}, {"Bash", "make"}}));
    EXPECT_EQ(work.notes, (std::vector<std::string>{"", "", ""}));
    EXPECT_EQ(work.results, (std::vector<std::string>{"line one\nline two", "The tool reported an error.", ""}));
    EXPECT_EQ(work.text, "t6");
    EXPECT_TRUE(t.turn_open);
}

TEST(TranscriptLines, DuplicatesAndSideChains) {
    const std::string text = fixture_text("duplicate_and_sidechain.jsonl");
    // The repeated line is dropped in both calls. Only the last argument differs in effect: true
    // lets the side chain's lines in, and they are left out by default.
    EXPECT_EQ(texts(chat_of(text)), (std::vector<std::string>{"user:hello"}));
    EXPECT_EQ(texts(chat_of(text, 400, true)), (std::vector<std::string>{"user:hello", "assistant:from a subagent"}));
}

TEST(TranscriptLines, AResultFurtherBackThanEightItemsIsNotShown) {
    // The call becomes item 0 and the eight messages become items 1 to 8. When the result arrives,
    // its item is the ninth from the end, so the search stops before it and the result stays
    // empty.
    std::string text = line("assistant", "a0", Json::array({{{"type", "tool_use"}, {"id", "far"}, {"name", "Bash"}, {"input", {{"command", "x"}}}}}));
    for (int i = 0; i < 8; ++i) text += line("user", "u" + std::to_string(i), "message " + std::to_string(i));
    text += line("user", "r", Json::array({{{"type", "tool_result"}, {"tool_use_id", "far"}, {"content", "late"}}}));
    auto t = chat_of(text);
    EXPECT_EQ(t.items[0].results, (std::vector<std::string>{""}));
}

TEST(TranscriptLines, LongLines) {
    // Both long lines carry 600 KiB, so size alone cannot explain why one is skipped and the other
    // kept; what differs is that one is a tool result and the other the person's text.
    const std::string big(600 * 1024, 'r');
    std::string text = line("assistant", "a1", Json::array({{{"type", "tool_use"}, {"id", "b1"}, {"name", "Bash"}, {"input", {{"command", "cat"}}}}}));
    text += line("user", "u1", Json::array({{{"type", "tool_result"}, {"tool_use_id", "b1"}, {"content", big}}}));
    text += line("user", "u2", std::string(600 * 1024, 'q'));
    auto t = chat_of(text);
    ASSERT_EQ(t.items.size(), 2u);
    // The long result line is skipped unread; the long text line is parsed.
    EXPECT_EQ(t.items[0].results, (std::vector<std::string>{""}));
    EXPECT_EQ(t.items[1].text.size(), 600u * 1024);
}

TEST(TranscriptLines, AWindowThatStartsMidFileDropsItsFirstLine) {
    // The reader sees just the slice and the size of the whole text. A slice shorter than that
    // size is its sign that the window starts mid-file, and it then sets truncated.
    const std::string first = line("user", "u1", "first message");
    const std::string rest = line("user", "u2", "second") + line("user", "u3", "third");
    const std::string text = first + rest;
    // The window begins inside the first line.
    auto cut = read_bytes(std::string_view(text).substr(5), text.size(), "/w", "abc", 400, false);
    EXPECT_EQ(texts(cut), (std::vector<std::string>{"user:second", "user:third"}));
    EXPECT_TRUE(cut.truncated);
    // A window that begins exactly at a line start still drops that line.
    auto aligned = read_bytes(std::string_view(text).substr(first.size()), text.size(), "/w", "abc", 400, false);
    // The line u2 is lost although it is whole: from the slice alone the reader cannot tell
    // whether the byte before it ended a line.
    EXPECT_EQ(texts(aligned), (std::vector<std::string>{"user:third"}));
}

TEST(TranscriptLines, TokensAndTurns) {
    // Builds the extra fields for a line: a message with the given usage and stop reason and no
    // content, so these lines test the counters without adding text.
    auto usage = [](Json u, Json stop) {
        return Json{{"message", {{"usage", std::move(u)}, {"stop_reason", std::move(stop)}, {"content", Json::array()}}}};
    };
    // The three counts add up to the context size: 10 + 200 + 0 = 210.
    std::string text = line("assistant", "a1", Json::array(), "t", usage({{"input_tokens", 10}, {"cache_read_input_tokens", 200}, {"cache_creation_input_tokens", 0}}, "tool_use"));
    // Neither a negative number nor a number in a string counts as tokens. This line therefore has
    // no usable total, and the 210 from the line before stands instead of falling to 0. Its stop
    // reason max_tokens still closes the turn.
    text += line("assistant", "a2", Json::array(), "t", usage({{"input_tokens", -5}, {"cache_read_input_tokens", "9"}}, "max_tokens"));
    auto t = chat_of(text);
    EXPECT_EQ(t.context_tokens, 210u);
    EXPECT_FALSE(t.turn_open);
    EXPECT_TRUE(t.model == std::nullopt);
}

class TranscriptMedia : public test::TempHomeTest {};

TEST_F(TranscriptMedia, TheLimitKeepsTheNewestItemsAndTheirMedia) {
    const fs::path cwd = root() / "proj";
    test::write_file(cwd / "a.png", "png");
    test::write_file(cwd / "b.png", "png");
    std::string text = line("user", "u0", "start");
    text += line("assistant", "a1", Json::array({{{"type", "text"}, {"text", "looking"}}}));
    // The tool call names the file relative to the working folder; the media entry must hold the
    // full path.
    text += line("assistant", "a2", Json::array({{{"type", "tool_use"}, {"id", "r1"}, {"name", "Read"}, {"input", {{"file_path", "a.png"}}}}}));
    text += line("user", "u3", "see @" + (cwd / "b.png").string());
    text += line("assistant", "a4", Json::array({{{"type", "text"}, {"text", "ok"}}}));

    // The text gives five items, 0 to 4, and the field at is an index into them: the Read step is
    // item 2.
    auto all = chat_of(text, 400, false, cwd.string());
    ASSERT_EQ(all.media.size(), 2u);
    EXPECT_EQ(media::to_json(all.media[0]).dump(), Json({{"path", (cwd / "a.png").string()}, {"at", 2}, {"via", "read"}}).dump());

    // A limit of 2 keeps items 3 and 4. Indexes are counted anew from the first kept item, so
    // b.png moves from 3 to 0, and a.png goes because its item 2 was cut. An index left as it was
    // would point past the end of the list.
    auto two = chat_of(text, 2, false, cwd.string());
    EXPECT_EQ(texts(two), (std::vector<std::string>{"user:see @" + (cwd / "b.png").string(), "assistant:ok"}));
    EXPECT_TRUE(two.truncated);
    ASSERT_EQ(two.media.size(), 1u);
    EXPECT_EQ(two.media[0], (media::MediaRef{(cwd / "b.png").string(), 0, "attached"}));
    EXPECT_EQ(to_json(two)["media"][0].dump(), R"({"path":")" + (cwd / "b.png").string() + R"(","at":0,"via":"attached"})");
}

// Only what the person typed notes a file for the session: a tool result or
// an injected line that names one would let an agent bring any file into view.
TEST_F(TranscriptMedia, OnlyThePersonsOwnTextNotesAFile) {
    const fs::path cwd = root() / "proj";
    fs::create_directories(cwd);
    // The folder lies beside proj and not in it, so being under the working folder cannot be why a
    // path is noted.
    const fs::path out = fs::canonical(root()) / "outside";
    for (const char* name : {"result.png", "injected.png", "caveat.png", "typed.png"}) test::write_file(out / name, "png");
    std::string text = line("assistant", "a1", Json::array({{{"type", "tool_use"}, {"id", "r1"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}}}));
    text += line("user", "u2", Json::array({{{"type", "tool_result"}, {"tool_use_id", "r1"}, {"content", "see @" + (out / "result.png").string()}}}));
    text += line("user", "u3", "<command-message>see @" + (out / "injected.png").string() + "</command-message>");
    text += line("user", "u4", "Caveat: see @" + (out / "caveat.png").string());
    text += line("user", "u5", "see @" + (out / "typed.png").string());
    // The transcript is thrown away on purpose: what counts is the record that reading leaves
    // behind, which media::noted looks up under the session id abc.
    chat_of(text, 400, false, cwd.string());
    const std::pair<const char*, bool> rows[] = {
        {"result.png", false}, {"injected.png", false}, {"caveat.png", false}, {"typed.png", true}};
    for (const auto& [name, noted] : rows) EXPECT_EQ(media::noted("abc", (out / name).string()), noted) << name;
}

TEST_F(TranscriptMedia, ResultsNameFilesInTheirTexts) {
    const fs::path cwd = fs::canonical(root()) / "proj";
    // All five files exist, so a name that is absent from the result below was turned down for the
    // way it was written or the result it stood in, not because the file is missing.
    for (const char* name : {"a.png", "b.png", "c.pdf", "d.png", "e.png"}) test::write_file(cwd / name, "x");
    const std::string p = cwd.string() + "/";
    auto result = [](const std::string& id, Json content, bool error = false) {
        return Json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", std::move(content)}, {"is_error", error}}});
    };
    std::string text = line("assistant", "a1", Json::array({{{"type", "tool_use"}, {"id", "r1"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}}}));
    // Texts of an array are joined by LF, which separates words.
    text += line("user", "u1", result("r1", Json::array({{{"type", "text"}, {"text", "made"}}, {{"type", "text"}, {"text", p + "a.png."}}})));
    // White space beyond ASCII separates words too; other letters do not.
    text += line("user", "u2", result("r1", "saved\u00a0" + p + "b.png\u3000and (" + p + "c.pdf) x\u00e9" + p + "e.png"));
    // A result marked as an error names no files, though d.png exists and its path is written
    // plainly.
    text += line("user", "u3", result("r1", p + "d.png", true));
    auto t = chat_of(text, 400, false, cwd.string());
    std::vector<std::string> found;
    for (const auto& m : t.media) found.push_back(m.path + " " + m.via + " " + std::to_string(m.at));
    // The full stop after a.png and the brackets around c.pdf are stripped from the word. e.png is
    // not found because the letters glued to its front make the word begin with x. All results
    // answer r1, so each entry points at item 0.
    EXPECT_EQ(found, (std::vector<std::string>{p + "a.png result 0", p + "b.png result 0", p + "c.pdf result 0"}));
}

TEST(TranscriptJson, KeysInTheirOrderAndEmptyOnesLeftOut) {
    Transcript t;
    EXPECT_EQ(to_json(t).dump(),
              R"({"items":[],"context_tokens":0,"model":null,"truncated":false,"artifacts":[],"pending_ask":null,"turn_open":false})");
    // An empty stamp leaves its key out entirely, as the dump above shows, whereas an absent model
    // or question is written as null.
    t.stamp = "1:2";
    EXPECT_EQ(to_json(t)["stamp"], "1:2");
}

}  // namespace
}  // namespace corvex::session_data
