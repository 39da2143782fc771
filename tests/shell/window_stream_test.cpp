// The real window and its page, in this process under a private X server:
// a terminal's output reaches the page's listener whole and in order while
// the window gathers events into one script per hop and holds the terminal
// back until the page has run them, and an answer never overtakes the events
// sent before it.
#include "shell/window.hpp"

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/base64.hpp"
#include "pty/pty.hpp"
#include "shell/bridge.hpp"
#include "shell/e2e_report.hpp"
#include "support/display.hpp"
#include "support/fixtures.hpp"

namespace corvex::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// xorshift32, four bytes per step, low byte first; the page runs the same.
constexpr std::uint32_t kSeed = 0x9E3779B9u;

std::string pseudo_random(size_t size) {
    std::string data(size, '\0');
    std::uint32_t s = kSeed;
    for (size_t i = 0; i < size; i += 4) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        for (size_t k = 0; k < 4 && i + k < size; ++k) data[i + k] = static_cast<char>((s >> (8 * k)) & 0xFF);
    }
    return data;
}

// Checks every byte of terminal `id` against the generator; reports once
// `want` bytes are in, or at the first wrong one.
constexpr const char* kStreamChecker = R"JS(((id, want) => {
  const SEED = 0x9E3779B9 | 0;
  let s = SEED, word = 0, got = 0, events = 0, done = false;
  const report = (bad) => {
    done = true;
    window.corvex.invoke("plugin:test|report", { stage: "stream", got, events, bad });
  };
  window.corvex.listen("pty-output", ({ payload }) => {
    if (payload.id !== id || done) return;
    const data = payload.data;
    if (!(data instanceof Uint8Array)) return report(-2);
    events++;
    for (let i = 0; i < data.length; i++, got++) {
      if ((got & 3) === 0) { s ^= s << 13; s ^= s >>> 17; s ^= s << 5; word = s; }
      if (data[i] !== ((word >>> ((got & 3) << 3)) & 255)) return report(got);
    }
    if (got >= want) report(-1);
  });
}))JS";

// Keeps each output event of terminal "split" as its byte values, and whether
// it came as a Uint8Array; reports once `want` events are in.
constexpr const char* kSplitWatcher = R"JS(((want) => {
  const heard = [];
  window.corvex.listen("pty-output", ({ payload }) => {
    if (payload.id !== "split") return;
    heard.push({ typed: payload.data instanceof Uint8Array, bytes: Array.from(payload.data) });
    if (heard.length === want) window.corvex.invoke("plugin:test|report", { stage: "split", heard });
  });
}))JS";

// Keeps the output events of terminals "joined" and "other" and the ticks,
// in the order heard; reports once `want` output bytes are in.
constexpr const char* kJoinWatcher = R"JS(((want) => {
  const heard = [];
  let got = 0;
  window.corvex.listen("test-tick", () => heard.push(["tick"]));
  window.corvex.listen("pty-output", ({ payload }) => {
    if (payload.id !== "joined" && payload.id !== "other") return;
    heard.push([payload.id, String.fromCharCode(...payload.data)]);
    got += payload.data.length;
    if (got === want) window.corvex.invoke("plugin:test|report", { stage: "joined", heard });
  });
}))JS";

// Keeps the output events of terminal `id` as text; the first one holds the
// page for `busy` ms (said at its start), so the batch it came in is on its
// way that long. Reports once "abc" is in.
constexpr const char* kBusyWatcher = R"JS(((id, busy) => {
  const heard = [];
  window.corvex.listen("pty-output", ({ payload }) => {
    if (payload.id !== id) return;
    const text = String.fromCharCode(...payload.data);
    heard.push(text);
    if (heard.length === 1) {
      window.corvex.invoke("plugin:test|report", { stage: "busy-" + id });
      const until = performance.now() + busy;
      while (performance.now() < until) {}
    }
    if (heard.join("") === "abc") window.corvex.invoke("plugin:test|report", { stage: id, heard });
  });
}))JS";

// Counts the output events of terminal "paced" and their bytes; reports once `want` bytes are in.
constexpr const char* kPaceWatcher = R"JS(((want) => {
  let events = 0, got = 0;
  window.corvex.listen("pty-output", ({ payload }) => {
    if (payload.id !== "paced") return;
    events++;
    got += payload.data.length;
    if (got === want) window.corvex.invoke("plugin:test|report", { stage: "paced", events });
  });
}))JS";

// Counts the batches that bring terminal "ticked" output: a batch's events
// are heard in one task, so output heard before a timeout set at the first
// of them has run is in the same batch. Reports once `want` bytes are in.
constexpr const char* kBatchWatcher = R"JS(((want) => {
  let batches = 0, got = 0, inBatch = false;
  window.corvex.listen("pty-output", ({ payload }) => {
    if (payload.id !== "ticked") return;
    if (!inBatch) {
      inBatch = true;
      batches++;
      setTimeout(() => (inBatch = false), 0);
    }
    got += payload.data.length;
    if (got === want) window.corvex.invoke("plugin:test|report", { stage: "ticked", batches });
  });
}))JS";

// The first output of terminal `id` answers a Hold: the page takes no more
// until window.__release() is called. Reports once it holds.
constexpr const char* kHoldWatcher = R"JS(((id) => {
  let release = null;
  window.corvex.listen("pty-output", ({ payload }) => {
    if (payload.id !== id || release) return;
    const until = new Promise((done) => (release = done));
    window.__release = () => release();
    window.corvex.invoke("plugin:test|report", { stage: "holding" });
    return { until };
  });
}))JS";

// Keeps the output of terminals "queued" and "typed" as "id:text", in the
// order heard; reports once "typed" is heard.
constexpr const char* kEchoWatcher = R"JS((() => {
  const heard = [];
  window.corvex.listen("pty-output", ({ payload }) => {
    if (payload.id !== "queued" && payload.id !== "typed") return;
    heard.push(payload.id + ":" + String.fromCharCode(...payload.data));
    if (payload.id === "typed") window.corvex.invoke("plugin:test|report", { stage: "echo", heard });
  });
})())JS";

// Sends back the text of each "test-text" event as the page holds it, as code units.
constexpr const char* kTextWatcher = R"JS(((want) => {
  const heard = [];
  window.corvex.listen("test-text", ({ payload }) => {
    heard.push({ text: payload, units: payload.length < 100 ? Array.from(payload, (c) => c.codePointAt(0)) : null });
    if (heard.length === want) window.corvex.invoke("plugin:test|report", { stage: "text", heard });
  });
}))JS";

// Records the order in which ticks, terminal output and an answer arrive.
constexpr const char* kOrderWatcher = R"JS((async () => {
  const seen = [];
  const all = () => { if (seen.length === 250) window.corvex.invoke("plugin:test|report", { stage: "all", seen }); };
  window.corvex.listen("test-tick", ({ payload }) => { seen.push("t" + payload); all(); });
  window.corvex.listen("pty-output", ({ payload }) => {
    if (payload.id === "mix") { seen.push("o" + String.fromCharCode(...payload.data)); all(); }
  });
  const answer = await window.corvex.invoke("plugin:test|burst");
  window.corvex.invoke("plugin:test|report", { stage: "answer", answer, heard: seen.length });
})())JS";

// The same for an answer large enough to travel as bytes: the page hands
// back what it got and what it had heard by then.
constexpr const char* kLargeWatcher = R"JS((async () => {
  const seen = [];
  const all = () => { if (seen.length === 175) window.corvex.invoke("plugin:test|report", { stage: "large-all", seen }); };
  window.corvex.listen("test-tick", ({ payload }) => { seen.push("t" + payload); all(); });
  window.corvex.listen("pty-output", ({ payload }) => {
    if (payload.id === "mix") { seen.push("o" + String.fromCharCode(...payload.data)); all(); }
  });
  const answer = await window.corvex.invoke("plugin:test|large");
  window.corvex.invoke("plugin:test|report", { stage: "large", answer, heard: seen.length });
})())JS";

// An answer over the size that travels as bytes, with text that needs escaping and beyond ASCII.
Json large_answer() {
    std::string text;
    while (text.size() < 2 * bridge::LARGE_ANSWER) text += "a \"line\"\tof ünïcode ✓ \\ \n";
    return Json{{"text", text}, {"n", 3}};
}

class WindowStream : public test::TempHomeTest {
protected:
    static test::XServer& x() {
        // One server for the whole process: GTK keeps its first display.
        static test::XServer server;
        return server;
    }
    // GTK and WebKit reach a session bus (and through it the accessibility
    // bus) for the whole process; without one they start their own.
    static test::SessionBus& bus() {
        static test::SessionBus session;
        return session;
    }

    // GLib reads the XDG folders once per process and WebKit's sandbox binds
    // them, so every test of this process shares one private set.
    static const test::TempDir& desktop_home() {
        static test::TempDir dir;
        return dir;
    }

    void SetUp() override {
        // The process-wide helpers start before the test's private tree is
        // set, so they carry none of it: they outlive this test on purpose.
        (void)x();
        (void)bus();
        test::TempHomeTest::SetUp();
        ASSERT_TRUE(x().error().empty()) << x().error();
        ASSERT_FALSE(bus().address().empty()) << "no session bus";
        const auto& desk = desktop_home().path();
        for (const char* sub : {"data", "config", "cache", "runtime"}) std::filesystem::create_directories(desk / sub);
        std::filesystem::permissions(desk / "runtime", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        m_display_env.push_back(std::make_unique<test::ScopedEnv>("XDG_DATA_HOME", (desk / "data").string()));
        m_display_env.push_back(std::make_unique<test::ScopedEnv>("XDG_CONFIG_HOME", (desk / "config").string()));
        m_display_env.push_back(std::make_unique<test::ScopedEnv>("XDG_CACHE_HOME", (desk / "cache").string()));
        m_display_env.push_back(std::make_unique<test::ScopedEnv>("XDG_RUNTIME_DIR", (desk / "runtime").string()));
        m_display_env.push_back(std::make_unique<test::ScopedEnv>("DISPLAY", x().display()));
        m_display_env.push_back(std::make_unique<test::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus().address()));
        m_display_env.push_back(std::make_unique<test::ScopedEnv>("WAYLAND_DISPLAY", std::nullopt));
        m_display_env.push_back(std::make_unique<test::ScopedEnv>("GDK_BACKEND", "x11"));
        m_display_env.push_back(std::make_unique<test::ScopedEnv>("NO_AT_BRIDGE", "1"));
        m_display_env.push_back(std::make_unique<test::ScopedEnv>("GTK_A11Y", "none"));
        m_display_env.push_back(std::make_unique<test::ScopedEnv>("WEBKIT_DISABLE_COMPOSITING_MODE", "1"));
        if (!test::web_sandbox_possible())
            m_display_env.push_back(std::make_unique<test::ScopedEnv>("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"));
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display at " << x().display();

        window = MainWindow::create(
            {.data_dir = root() / "data", .cache_dir = root() / "cache", .version = "test", .report = made_report()});
        window->set_plugins([this](const std::string& name, const Json& args, PluginAnswer answer) {
            if (name == "plugin:test|report") {
                reports.push_back(nlohmann::json::parse(args.dump()));
                answer(Json(nullptr));
            } else if (name == "plugin:test|burst") {
                burst(std::move(answer));
            } else if (name == "plugin:test|large") {
                burst(std::move(answer), large_answer(), 60, true);
            } else {
                answer(fail("unknown"));
            }
        });
        bool loaded = false;
        g_signal_connect(window->view(), "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
                             if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
                         }),
                         &loaded);
        window->load_front_end();
        ASSERT_TRUE(window->show());
        ASSERT_TRUE(spin_until([&] { return loaded; }, 60s)) << "the page did not load";
        g_signal_handlers_disconnect_by_data(window->view(), &loaded);
    }

    // The report the window is made with (none unless a test wants one).
    virtual std::shared_ptr<E2eReport> made_report() { return nullptr; }

    void TearDown() override {
        (void)terminals.kill("stream");
        if (m_burst.joinable()) m_burst.join();
        if (window) window->destroy();
        spin_until([] { return false; }, 200ms);
        window.reset();
        m_display_env.clear();
        test::TempHomeTest::TearDown();
    }

    // Runs the main loop until `ready` or the limit.
    template <class F>
    bool spin_until(F ready, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
        while (!ready() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
        g_source_remove(tick);
        return ready();
    }

    // Runs `script` in the page and waits until it has run, so the listeners
    // it sets up hear what comes next. (Sent without waiting, a loaded
    // machine ran it after the first batch had come and gone.)
    void run_in_page(const std::string& script) {
        auto ran = std::make_shared<bool>(false);
        webkit_web_view_evaluate_javascript(
            window->view(), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<bool>> flag(static_cast<std::shared_ptr<bool>*>(data));
                GError* error = nullptr;
                if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
                    g_object_unref(value);
                if (error) g_error_free(error);
                **flag = true;
            },
            new std::shared_ptr<bool>(ran));
        EXPECT_TRUE(spin_until([&] { return *ran; }, 60s)) << "the page did not run the script";
    }

    std::optional<nlohmann::json> report(const std::string& stage) const {
        for (const auto& r : reports)
            if (r.value("stage", "") == stage) return r;
        return std::nullopt;
    }

    // A byte of `id`'s output every millisecond or so from another thread,
    // `chunks` times, with an event after every other byte when `ticks`; true
    // once the page reported on `id`, with the milliseconds that took.
    std::pair<bool, long> stream_slowly(const std::string& id, int chunks, bool ticks) {
        const auto start = Clock::now();
        std::thread writer([this, id, chunks, ticks] {
            for (int i = 0; i < chunks; ++i) {
                window->emit_output(id, "x", nullptr);
                if (ticks && i % 2 == 0) window->emit(command::Event::undeclared("test-tick"), Json(i));
                std::this_thread::sleep_for(1ms);
            }
        });
        const bool heard = spin_until([&] { return report(id).has_value(); }, 60s);
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        writer.join();
        return {heard, static_cast<long>(elapsed)};
    }

    // From a thread of its own: ticks and terminal output in turn, the answer,
    // then more ticks. A large answer's burst has 60 ticks and outputs before
    // it, and output among the ticks after.
    void burst(PluginAnswer answer, Json value = Json("answered"), int before = 100, bool output_after = false) {
        m_burst = std::thread([this, answer = std::move(answer), value = std::move(value), before, output_after] {
            for (int i = 0; i < before; ++i) {
                window->emit(command::Event::undeclared("test-tick"), Json(i));
                window->emit_output("mix", std::to_string(i), nullptr);
            }
            answer(value);
            for (int i = before; i < before + 50; ++i) {
                window->emit(command::Event::undeclared("test-tick"), Json(i));
                if (output_after && i % 10 == 0) window->emit_output("mix", std::to_string(i), nullptr);
            }
        });
    }

    std::unique_ptr<MainWindow> window;
    pty::PtyManager terminals;
    std::vector<nlohmann::json> reports;

private:
    std::vector<std::unique_ptr<test::ScopedEnv>> m_display_env;
    std::thread m_burst;
};

TEST_F(WindowStream, TerminalOutputReachesThePageWholeAndInOrder) {
    // Three times what a terminal may have in flight: the stream only ends if
    // the page's runs of the scripts keep releasing the terminal.
    const size_t size = 3 * pty::UNSHOWN_MAX + 12345;
    const auto file = root() / "stream.bin";
    test::write_file(file, pseudo_random(size));
    run_in_page(fmt::format("{}({}, {});", kStreamChecker, nlohmann::json("stream").dump(), size));
    auto pid = terminals.spawn(window.get(), "stream",
                               pty::SpawnPlan{.argv = {"/bin/sh", "-c", "stty raw -echo; exec cat \"$0\"", file.string()},
                                              .cwd = home().string()});
    ASSERT_TRUE(pid) << pid.error().message;
    ASSERT_TRUE(spin_until([&] { return report("stream").has_value(); }, 120s)) << "the page heard too little";
    auto stream = *report("stream");
    EXPECT_EQ(stream["bad"], -1) << "the first wrong byte is at this offset (-2: the output was no Uint8Array)";
    EXPECT_EQ(stream["got"], size);
    EXPECT_GE(stream["events"].get<size_t>(), 1u);
}

TEST_F(WindowStream, OutputSplitAcrossBatchesKeepsEveryByte) {
    // Sequences cut between batches (a three-byte and a four-byte character,
    // an escape), bytes that are no text, NUL and an empty chunk; each chunk
    // waits until the page has run the one before, so each is its own batch.
    const std::vector<std::string> chunks{"\xe2\x82", "\xac", std::string("\0", 1), "", "\xff\xfe\r\n",
                                          "\x1b[3",   "1m",   "\xf0\x9f",            "\x98\x80"};
    run_in_page(fmt::format("{}({});", kSplitWatcher, chunks.size()));
    for (const auto& chunk : chunks) {
        auto shown = std::make_shared<bool>(false);
        // Shown once the window lets go of the receipt, not when a temporary goes.
        std::shared_ptr<void> receipt(new char, [shown](void* p) {
            delete static_cast<char*>(p);
            *shown = true;
        });
        window->emit_output("split", chunk, std::move(receipt));
        ASSERT_TRUE(spin_until([&] { return *shown; }, 30s)) << "the page never ran the batch";
    }
    ASSERT_TRUE(spin_until([&] { return report("split").has_value(); }, 30s)) << "the page heard too little";
    const auto heard = (*report("split"))["heard"];
    ASSERT_EQ(heard.size(), chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
        std::vector<int> want(chunks[i].begin(), chunks[i].end());
        for (int& b : want) b &= 0xFF;
        EXPECT_TRUE(heard[i]["typed"].get<bool>()) << "chunk " << i;
        EXPECT_EQ(heard[i]["bytes"].get<std::vector<int>>(), want) << "chunk " << i;
    }
}

TEST_F(WindowStream, ATerminalsOutputFollowingItsOwnInABatchIsOneEvent) {
    run_in_page(fmt::format("{}({});", kJoinWatcher, 11));
    // All from this thread before the loop runs again: one batch.
    for (const char* bytes : {"ab", "cd"}) window->emit_output("joined", bytes, nullptr);
    window->emit_output("other", "x", nullptr);
    window->emit_output("joined", "ef", nullptr);
    window->emit(command::Event::undeclared("test-tick"), Json(1));
    for (const char* bytes : {"gh", "ij"}) window->emit_output("joined", bytes, nullptr);
    ASSERT_TRUE(spin_until([&] { return report("joined").has_value(); }, 30s)) << "the page heard too little";
    const nlohmann::json expected = {{"joined", "abcd"}, {"other", "x"}, {"joined", "ef"}, {"tick"}, {"joined", "ghij"}};
    EXPECT_EQ((*report("joined"))["heard"], expected);
}

TEST_F(WindowStream, OutputThatComesWhileThePageRunsABatchGoesInTheNextOne) {
    // The page holds its first batch; what comes meanwhile, over several runs
    // of the loop, waits and arrives as one event. Where the machine was too
    // slow to send both chunks before the page let go, the page holds longer.
    for (int busy_ms : {1000, 3000, 9000}) {
        const std::string id = fmt::format("held-{}", busy_ms);
        run_in_page(fmt::format("{}({}, {});", kBusyWatcher, nlohmann::json(id).dump(), busy_ms));
        auto ran = std::make_shared<bool>(false);
        std::shared_ptr<void> receipt(new char, [ran](void* p) {
            delete static_cast<char*>(p);
            *ran = true;
        });
        window->emit_output(id, "a", std::move(receipt));
        ASSERT_TRUE(spin_until([&] { return report("busy-" + id).has_value(); }, 60s)) << "the page never heard \"a\"";
        window->emit_output(id, "b", nullptr);
        spin_until([] { return false; }, 100ms);
        window->emit_output(id, "c", nullptr);
        spin_until([] { return false; }, 100ms);
        const bool held_throughout = !*ran;
        ASSERT_TRUE(spin_until([&] { return report(id).has_value(); }, 60s)) << "the page heard too little";
        if (!held_throughout) continue;
        const nlohmann::json expected = {"a", "bc"};
        EXPECT_EQ((*report(id))["heard"], expected);
        return;
    }
    FAIL() << "the page never held its batch long enough to tell";
}

// With the shell's record on: each answer to one of the page's own calls
// (its front end starting) goes at once and takes the output waiting with
// it, so the record's answers are what may come between two gaps.
class WindowStreamAnswers : public WindowStream {
protected:
    std::shared_ptr<E2eReport> made_report() override {
        return std::make_shared<E2eReport>(root() / "answers.jsonl");
    }
    long answers() const {
        long n = 0;
        std::istringstream lines(test::read_file(root() / "answers.jsonl"));
        for (std::string line; std::getline(lines, line);)
            if (line.find("\"kind\":\"answer\"") != std::string::npos) ++n;
        return n;
    }
};

TEST_F(WindowStreamAnswers, StreamingOutputReachesThePageAtMostOnceAGap) {
    // A byte every millisecond or so from another thread, for a while: the
    // page hears them in batches at least the gap apart, not one by one.
    constexpr int kChunks = 200;
    run_in_page(fmt::format("{}({});", kPaceWatcher, kChunks));
    const long before = answers();
    const auto [heard, elapsed] = stream_slowly("paced", kChunks, false);
    ASSERT_TRUE(heard) << "the page heard too little";
    const auto events = (*report("paced"))["events"].get<long>();
    EXPECT_GE(events, 1);
    // Each answer sent meanwhile (the report's own among them) goes at once,
    // and so does the batch after it (a key's echo after its answer): two
    // batches more an answer at most. Unpaced, the page would hear 200.
    const long answered = answers() - before;
    EXPECT_LE(events, 1 + elapsed / OUTPUT_GAP_MS + 2 * answered)
        << "over " << elapsed << " ms, " << answered << " answers";
}

TEST_F(WindowStream, EventsAmongStreamingOutputDoNotLetItThroughMoreOften) {
    // As above, with an event after every other byte (an agent's status, the
    // channel's state): the output still comes at most once a gap.
    constexpr int kChunks = 200;
    run_in_page(fmt::format("{}({});", kBatchWatcher, kChunks));
    const auto [heard, elapsed] = stream_slowly("ticked", kChunks, true);
    ASSERT_TRUE(heard) << "the page heard too little";
    const auto batches = (*report("ticked"))["batches"].get<long>();
    EXPECT_GE(batches, 1);
    constexpr long kAnswered = 8;  // the front end's own calls, as above
    EXPECT_LE(batches, 1 + elapsed / OUTPUT_GAP_MS + kAnswered) << "over " << elapsed << " ms";
}

// The batch's records become the page's string from their bytes: text
// beyond ASCII (two, three and four bytes a character, the line separators
// JSON leaves unescaped) and a large record come through as they were sent.
TEST_F(WindowStream, TextBeyondAsciiReachesThePageAsSent) {
    const std::vector<std::string> texts{"plain", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c",
                                         std::string(3 << 20, 'x') + "\xc3\xa9"};
    run_in_page(fmt::format("{}({});", kTextWatcher, texts.size()));
    for (const auto& text : texts) window->emit(command::Event::undeclared("test-text"), Json(text));
    ASSERT_TRUE(spin_until([&] { return report("text").has_value(); }, 60s)) << "the page heard too little";
    const auto heard = (*report("text"))["heard"];
    ASSERT_EQ(heard.size(), texts.size());
    const std::vector<std::vector<int>> units{{'p', 'l', 'a', 'i', 'n'},
                                              {'c', 'a', 'f', 0xe9, ' ', 0x20ac, ' ', 0x1f600},
                                              {'a', 0x2028, 'b', 0x2029, 'c'}};
    for (size_t i = 0; i < units.size(); ++i) EXPECT_EQ(heard[i]["units"].get<std::vector<int>>(), units[i]) << "text " << i;
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(heard[i]["text"].get<std::string>(), texts[i]) << "text " << i;
}

TEST_F(WindowStream, AnswersNeverOvertakeTheEventsSentBeforeThem) {
    run_in_page(kOrderWatcher);
    ASSERT_TRUE(spin_until([&] { return report("answer") && report("all"); }, 30s));
    std::vector<std::string> expected;
    for (int i = 0; i < 100; ++i) {
        expected.push_back("t" + std::to_string(i));
        expected.push_back("o" + std::to_string(i));
    }
    for (int i = 100; i < 150; ++i) expected.push_back("t" + std::to_string(i));
    EXPECT_EQ((*report("all"))["seen"].get<std::vector<std::string>>(), expected);
    auto answer = *report("answer");
    EXPECT_EQ(answer["answer"], "answered");
    EXPECT_GE(answer["heard"].get<int>(), 200) << "the answer came before events sent ahead of it";
}

// A large answer is read off the page's thread; it still comes whole, after
// every event sent before it and before those sent after it.
TEST_F(WindowStream, ALargeAnswerKeepsItsTextAndItsPlace) {
    run_in_page(kLargeWatcher);
    ASSERT_TRUE(spin_until([&] { return report("large") && report("large-all"); }, 60s));
    std::vector<std::string> expected;
    for (int i = 0; i < 60; ++i) {
        expected.push_back("t" + std::to_string(i));
        expected.push_back("o" + std::to_string(i));
    }
    for (int i = 60; i < 110; ++i) {
        expected.push_back("t" + std::to_string(i));
        if (i % 10 == 0) expected.push_back("o" + std::to_string(i));
    }
    ASSERT_EQ(expected.size(), 175u);
    EXPECT_EQ((*report("large-all"))["seen"].get<std::vector<std::string>>(), expected);
    auto large = *report("large");
    EXPECT_EQ(large["answer"], nlohmann::json::parse(large_answer().dump()));
    EXPECT_GE(large["heard"].get<int>(), 120) << "the answer came before events sent ahead of it";
}

// A page that takes no more yet holds its batch, and with it the terminal
// behind it, until it has room; a page that goes while it holds one lets
// it go too, or the window would send nothing more to the page after it.
TEST_F(WindowStream, ABatchThePageHoldsGoesOnlyOnceThePageHasRoomOrGoes) {
    const std::pair<const char*, std::function<void()>> ends[] = {
        {"room", [this] { run_in_page("window.__release();"); }},
        {"reload", [this] { webkit_web_view_reload(window->view()); }},
    };
    for (const auto& [how, end] : ends) {
        SCOPED_TRACE(how);
        reports.clear();
        const std::string id = fmt::format("hold-{}", how);
        run_in_page(fmt::format("{}({});", kHoldWatcher, nlohmann::json(id).dump()));
        auto ran = std::make_shared<bool>(false);
        std::shared_ptr<void> receipt(new char, [ran](void* p) {
            delete static_cast<char*>(p);
            *ran = true;
        });
        window->emit_output(id, "a", std::move(receipt));
        ASSERT_TRUE(spin_until([&] { return report("holding").has_value(); }, 60s)) << "the page never heard \"a\"";
        // Nothing the page does while it holds can let the batch go; this
        // only gives a wrong window its chance to.
        spin_until([] { return false; }, 300ms);
        EXPECT_FALSE(*ran) << "the batch went while the page held it";
        end();
        EXPECT_TRUE(spin_until([&] { return *ran; }, 60s)) << "the batch was never let go";
        if (std::string_view(how) == "reload") continue;
        // The window goes on sending once it has.
        run_in_page(fmt::format("{}({});", kPaceWatcher, 1));
        spin_until([] { return false; }, 200ms);  // the listener is in
        window->emit_output("paced", "x", nullptr);
        EXPECT_TRUE(spin_until([&] { return report("paced").has_value(); }, 60s)) << "nothing reached the page after";
    }
}

// A key's echo does not wait for a batch the page still holds: it goes at
// once, with the output that came before it, in order.
TEST_F(WindowStream, AKeysEchoGoesWhileThePageHoldsABatch) {
    run_in_page(fmt::format("{}({});", kHoldWatcher, nlohmann::json("held").dump()));
    run_in_page(kEchoWatcher);
    window->emit_output("held", "a", nullptr);
    ASSERT_TRUE(spin_until([&] { return report("holding").has_value(); }, 60s)) << "the page never heard \"a\"";
    window->emit_output("queued", "q", nullptr);
    window->emit_echo("typed", "e", nullptr);
    const bool heard = spin_until([&] { return report("echo").has_value(); }, 60s);
    run_in_page("window.__release();");
    ASSERT_TRUE(heard) << "the echo waited for the batch the page held";
    const nlohmann::json expected = {"queued:q", "typed:e"};
    EXPECT_EQ((*report("echo"))["heard"], expected);
}

// The page's carets stay on: blinking is on with a cycle of a day or more,
// before and after a key. Switched off, WebKit's caret asks for a frame
// after every frame.
TEST_F(WindowStream, ThePagesCaretStaysOnWithoutDrawingAtRest) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(window->view()));
    GtkSettings* settings = gtk_widget_get_settings(top);
    // The caret's blink, as WebKit reads it: off, or its whole cycle in ms.
    auto blink = [&]() -> std::optional<gint> {
        gboolean on = FALSE;
        gint ms = 0;
        g_object_get(settings, "gtk-cursor-blink", &on, "gtk-cursor-blink-time", &ms, nullptr);
        if (!on) return std::nullopt;
        return ms;
    };
    constexpr gint kDayMs = 24 * 60 * 60 * 1000;
    ASSERT_TRUE(blink().has_value()) << "blinking is off: the caret would draw every frame";
    EXPECT_GE(*blink(), kDayMs) << "the caret blinks at the start";

    GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
    key->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(top)));
    key->key.keyval = GDK_KEY_a;
    key->key.time = GDK_CURRENT_TIME;
    gdk_event_set_device(key, gdk_seat_get_keyboard(gdk_display_get_default_seat(gtk_widget_get_display(top))));
    gtk_widget_event(top, key);
    gdk_event_free(key);
    ASSERT_TRUE(blink().has_value()) << "a key switched blinking off";
    EXPECT_GE(*blink(), kDayMs) << "a key started the caret blinking";
}

// A scrolled element's scrollbar takes room of its own, as one that stays
// drawn does: an overlay one takes none, and WebKit fades it in and out
// around every scroll, a composited frame for each step.
TEST_F(WindowStream, ThePagesScrollbarsStayDrawn) {
    run_in_page(R"JS((() => {
  const box = document.createElement("div");
  box.style.cssText = "position:fixed;left:0;top:0;width:100px;height:50px;overflow-y:auto";
  box.append(Object.assign(document.createElement("div"), { style: "height:500px" }));
  document.body.append(box);
  const bar = box.offsetWidth - box.clientWidth;
  box.remove();
  window.corvex.invoke("plugin:test|report", { stage: "scrollbar", bar });
})())JS");
    ASSERT_TRUE(spin_until([&] { return report("scrollbar").has_value(); }, 60s)) << "the page did not report";
    EXPECT_GT((*report("scrollbar"))["bar"].get<int>(), 0) << "the scrollbar is an overlay one";
}

// The window is made with a report its maker keeps no hold of, as
// `shell::run` lets its own go at its end while terminal readers still write.
class WindowStreamReport : public WindowStream {
protected:
    std::shared_ptr<E2eReport> made_report() override {
        auto made = std::make_shared<E2eReport>(root() / "report.jsonl");
        weak = made;
        return made;
    }
    std::weak_ptr<E2eReport> weak;
};

// The end-to-end report lives as long as the window that writes to it: a
// terminal's reader thread still writes through the window to it.
TEST_F(WindowStreamReport, TheReportLivesAsLongAsTheWindowThatWritesToIt) {
    ASSERT_FALSE(weak.expired()) << "the report went with its maker's scope";
    std::thread reader([&] { window->emit_output("late", "bytes after the maker", nullptr); });
    reader.join();
    const std::string text = test::read_file(root() / "report.jsonl");
    EXPECT_NE(text.find(base64::encode("bytes after the maker")), std::string::npos) << text;
}

}  // namespace
}  // namespace corvex::shell
