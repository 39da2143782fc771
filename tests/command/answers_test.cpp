// Every declared command answers in its declared type: the shape check on a
// table of small shapes, then the sweep (support/answer_cases.hpp), which
// calls each command through the real dispatcher on a small place, and the
// count that every declared command has a case.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acp/conn.hpp"
#include "acp/driver.hpp"
#include "acp/session.hpp"
#include "access/store.hpp"
#include "access/vault.hpp"
#include "app/command_modules.hpp"
#include "gateway/health.hpp"
#include "gateway/support.hpp"
#include "hostfs/hostfs.hpp"
#include "hostfs/link.hpp"
#include "remote/master.hpp"
#include "media/tokens.hpp"
#include "orchestrator/lead.hpp"
#include "remote/remote.hpp"
#include "shell/first_show.hpp"
#include "claude/stream.hpp"
#include "app/state_setup.hpp"
#include "app/wiring.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "companion/own_daemon.hpp"
#include "command/answer_forms.hpp"
#include "support/answer_cases.hpp"
#include "support/answer_check.hpp"
#include "support/answer_shapes.hpp"
#include "support/fake_claude.hpp"
#include "support/fake_corvex.hpp"
#include "support/fake_landing_host.hpp"
#include "support/fixtures.hpp"
#include "support/memory_vault.hpp"
#include "support/sshd.hpp"
#include "support/recording_host.hpp"

namespace corvex::test {
namespace {

// ---- The shape check -------------------------------------------------------

// Shapes of the form tests/tools/answer_shapes.mjs writes, one per command
// name, with the object definitions they refer to.
AnswerShapes shapes_of(const char* commands, const char* defs = "[]") {
    auto shapes = AnswerShapes::from_json(
        Json{{"commands", Json::parse(commands)}, {"defs", Json::parse(defs)}});
    EXPECT_TRUE(shapes) << shapes.error();
    return std::move(*shapes);
}

struct ShapeCase {
    const char* what;
    const char* shape;  // one command's shape
    const char* answer;
    std::optional<std::string> why;  // nothing: the answer keeps the shape
};

// Five objects: d0 {name: string; size?: number; tags: string[]} taking no
// other member, d1 {kind: "a"} taking any member as a number, d2 a
// tree {label: string; children: d2[]}, d3 {kind: "b"} alone and d4
// {kind: "b"; why: string; missing?: true}.
constexpr const char* kDefs = R"([
  {"t": "object", "props": {"name": {"s": {"t": "string"}, "opt": false}, "size": {"s": {"t": "number"}, "opt": true},
                            "tags": {"s": {"t": "array", "of": {"t": "string"}}, "opt": false}}, "extra": null},
  {"t": "object", "props": {"kind": {"s": {"t": "literal", "v": "a"}, "opt": false}}, "extra": {"t": "number"}},
  {"t": "object", "props": {"label": {"s": {"t": "string"}, "opt": false},
                            "children": {"s": {"t": "array", "of": {"t": "ref", "d": 2}}, "opt": false}}, "extra": null},
  {"t": "object", "props": {"kind": {"s": {"t": "literal", "v": "b"}, "opt": false}}, "extra": null},
  {"t": "object", "props": {"kind": {"s": {"t": "literal", "v": "b"}, "opt": false}, "why": {"s": {"t": "string"}, "opt": false},
                            "missing": {"s": {"t": "literal", "v": true}, "opt": true}}, "extra": null}
])";

const ShapeCase kShapeCases[] = {
    {"a string", R"({"t": "string"})", R"("x")", std::nullopt},
    {"a number for a string", R"({"t": "string"})", "42", "at $: expected a string, got 42"},
    {"null for nothing", R"({"t": "null"})", "null", std::nullopt},
    {"an object for nothing", R"({"t": "null"})", "{}", "at $: expected null, got an object {}"},
    {"a boolean", R"({"t": "boolean"})", "false", std::nullopt},
    {"a literal", R"({"t": "literal", "v": "updated"})", R"("updated")", std::nullopt},
    {"another literal", R"({"t": "literal", "v": "updated"})", R"("rolled_back")",
     R"(at $: expected "updated", got "rolled_back")"},
    {"a number literal written as a float", R"({"t": "literal", "v": 2})", "2.0", std::nullopt},
    {"anything for unknown", R"({"t": "unknown"})", R"({"a": [1, null]})", std::nullopt},
    {"an object", R"({"t": "ref", "d": 0})", R"({"name": "n", "tags": ["x"]})", std::nullopt},
    {"an optional member given", R"({"t": "ref", "d": 0})", R"({"name": "n", "size": 3, "tags": []})", std::nullopt},
    {"an optional member as null", R"({"t": "ref", "d": 0})", R"({"name": "n", "size": null, "tags": []})",
     "at $.size: expected a number, got null"},
    {"a required member missing", R"({"t": "ref", "d": 0})", R"({"tags": []})",
     R"(at $: the member "name" is missing)"},
    {"a member the type does not name", R"({"t": "ref", "d": 0})", R"({"name": "n", "tags": [], "Name": "n"})",
     R"(at $: the member "Name" is not in the type)"},
    {"every member that differs", R"({"t": "ref", "d": 0})", R"({"size": "3", "tags": [], "Name": "n"})",
     R"(at $: the member "name" is missing; at $.size: expected a number, got "3"; at $: the member "Name" is not in the type)"},
    {"a wrong item deep in a list", R"({"t": "array", "of": {"t": "ref", "d": 0}})",
     R"([{"name": "a", "tags": []}, {"name": "b", "tags": ["x", 7]}])", "at $[1].tags[1]: expected a string, got 7"},
    {"other members held to the index type", R"({"t": "ref", "d": 1})", R"({"kind": "a", "n": 1, "m": 2.5})",
     std::nullopt},
    {"another member of the wrong type", R"({"t": "ref", "d": 1})", R"({"kind": "a", "n": "1"})",
     R"(at $.n: expected a number, got "1")"},
    {"a recursive type", R"({"t": "ref", "d": 2})",
     R"({"label": "r", "children": [{"label": "c", "children": [{"label": 3, "children": []}]}]})",
     "at $.children[0].children[0].label: expected a string, got 3"},
    {"a tuple", R"({"t": "tuple", "of": [{"t": "string"}, {"t": "number"}], "min": 2})", R"(["a", 1])",
     std::nullopt},
    {"a tuple too short", R"({"t": "tuple", "of": [{"t": "string"}, {"t": "number"}], "min": 2})", R"(["a"])",
     R"(at $: expected an array of 2 elements, got an array ["a"])"},
    {"a union's second form", R"({"t": "union", "of": [{"t": "null"}, {"t": "string"}]})", R"("x")", std::nullopt},
    {"a union none of whose forms fits",
     R"({"t": "union", "of": [{"t": "null"}, {"t": "ref", "d": 1}]})", R"({"kind": "b"})",
     R"(at $: no form of the union fits an object {"kind":"b"}; form 1: at $: expected null, got an object {"kind":"b"}; form 2: at $.kind: expected "a", got "b")"},
    {"a tagged union's form of the value's tag", R"({"t": "union", "of": [{"t": "ref", "d": 1}, {"t": "ref", "d": 3}]})",
     R"({"kind": "b", "n": 1})", R"(at $: the member "n" is not in the type)"},
    {"a form whose optional tag is absent", R"({"t": "union", "of": [{"t": "ref", "d": 3}, {"t": "ref", "d": 4}]})",
     R"({"kind": "b", "why": "w"})", std::nullopt},
};

class ShapeCheck : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ShapeCheck, SaysWhereAndWhyAnAnswerLeavesItsShape) {
    const ShapeCase& c = GetParam();
    AnswerShapes shapes = shapes_of(fmt::format(R"({{"c": {}}})", c.shape).c_str(), kDefs);
    ASSERT_NE(shapes.shape("c"), nullptr);
    EXPECT_EQ(shapes.keeps(*shapes.shape("c"), Json::parse(c.answer)), c.why);
}

INSTANTIATE_TEST_SUITE_P(Table, ShapeCheck, ::testing::ValuesIn(kShapeCases), [](const auto& test) {
    std::string name = test.param.what;
    std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
    return name;
});

TEST(AnswerShapesFile, HoldsEveryDeclaredCommandAndNoOther) {
    std::set<std::string> declared;
    for (const auto& row : command::command_table()) declared.emplace(row.name);
    auto listed = answer_shapes().commands();
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), declared);
    // A shape the page's compiler gave for a known type.
    const Json* info = answer_shapes().shape("keys_file_load");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(answer_shapes().keeps(*info, Json{{"path", "/p"}, {"text", "{}"}, {"damaged", nullptr}}), std::nullopt);
    EXPECT_EQ(answer_shapes().keeps(*info, Json{{"path", "/p"}, {"damaged", "/p.damaged"}}),
              R"(at $: the member "text" is missing)");
}

TEST(AnswerShapesFile, RefusesADocumentThatIsNoShapesFile) {
    EXPECT_FALSE(AnswerShapes::from_json(Json::array()));
    EXPECT_FALSE(AnswerShapes::from_json(Json{{"commands", Json::object()}}));
    TempDir dir;
    EXPECT_FALSE(AnswerShapes::load(dir / "none.json"));
    write_file(dir / "bad.json", "{");
    EXPECT_FALSE(AnswerShapes::load(dir / "bad.json"));
}

// ---- The check on every registered command function ------------------------

TEST(AnswerObserver, FailsATestWhoseCommandAnswersOutsideItsType) {
    // keys_file_load answers {path, text}; a function answering a number under
    // its name must fail the running test.
    command::Registry registry;
    registry.add("keys_file_load", [](command::Call&) -> Result<Json> { return Json(42); });
    command::Call call("keys_file_load", command::Payload(Json::object()), nullptr, nullptr);
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
        (void)(*registry.find("keys_file_load"))(call);
    }
    ASSERT_EQ(failures.size(), 1);
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message())
                  .find("The answer of keys_file_load leaves its declared type, at $: expected an object, got 42"),
              std::string::npos)
        << failures.GetTestPartResult(0).message();
}

TEST(AnswerObserver, LeavesRefusalsAndStandInsUnchecked) {
    command::Registry registry;
    registry.add("keys_file_load", [](command::Call&) -> Result<Json> { return fail("No keys file here."); });
    command::Call call("keys_file_load", command::Payload(Json::object()), nullptr, nullptr);
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
        EXPECT_FALSE((*registry.find("keys_file_load"))(call));
        command::Registry stand_in;
        {
            UncheckedAnswers unchecked;
            stand_in.add("keys_file_load", [](command::Call&) -> Result<Json> { return Json(42); });
        }
        EXPECT_EQ((*stand_in.find("keys_file_load"))(call).value(), Json(42));
    }
    EXPECT_EQ(failures.size(), 0);
}

// ---- The sweep -------------------------------------------------------------

// The app's host for a case: its data folder, and the events sent, which a
// case may wait for.
class SweepHost final : public command::Host {
public:
    explicit SweepHost(fs::path data) : m_data(std::move(data)) {}
    ~SweepHost() override { retire(); }
    void deliver(command::Event event, const Json& payload) override {
        std::lock_guard lock(m_mutex);
        m_events.emplace_back(event, payload);
        m_cv.notify_all();
    }
    void request_exit(int) override {}
    std::optional<fs::path> data_dir() const override { return m_data; }

    // The payload of the first event `name` that `which` takes (any when
    // empty), or nothing when none comes within `limit`.
    std::optional<Json> first(const std::string& name, std::chrono::seconds limit,
                              const std::function<bool(const Json&)>& which = {}) const {
        std::unique_lock lock(m_mutex);
        std::optional<Json> found;
        m_cv.wait_for(lock, limit, [&] {
            for (const auto& [event, payload] : m_events) {
                if (event == name && (!which || which(payload))) {
                    found = payload;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    fs::path m_data;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<std::pair<std::string, Json>> m_events;
};

// The host the session drivers report to. They are registered once per
// program and hold their host for good, so theirs passes events on to the
// running case's host, if any.
class DriversHost final : public command::Host {
public:
    void to(command::Host* host) {
        std::lock_guard lock(m_mutex);
        m_to = host;
    }
    void deliver(command::Event event, const Json& payload) override {
        std::lock_guard lock(m_mutex);
        if (m_to) m_to->emit(event, payload);
    }
    std::optional<fs::path> data_dir() const override {
        std::lock_guard lock(m_mutex);
        return m_to ? m_to->data_dir() : std::nullopt;
    }

private:
    mutable std::mutex m_mutex;
    command::Host* m_to = nullptr;
};

DriversHost& drivers_host() {
    // Never destroyed: the drivers keep it until the program ends.
    static DriversHost* host = new DriversHost;
    static const bool installed = [] {
        acp::install(host);
        claude_stream::register_driver(app::relay_notice());
        return true;
    }();
    (void)installed;
    return *host;
}

class SweepPlace final : public AnswerPlace {
public:
    SweepPlace(fs::path root, fs::path home, fs::path bin, fs::path data, SweepHost& host)
        : m_root(std::move(root)), m_home(std::move(home)), m_bin(std::move(bin)), m_data(std::move(data)),
          m_host(host) {}
    fs::path repo() const override { return m_root / "repo"; }
    fs::path data() const override { return m_data; }
    fs::path home() const override { return m_home; }
    fs::path bin() const override { return m_bin; }
    fs::path root() const override { return m_root; }
    FakeCorvex& companion() override {
        if (!m_companion) m_companion = std::make_unique<FakeCorvex>(m_bin, m_root / "companion");
        return *m_companion;
    }
    FakeClaude& claude() override {
        if (!m_claude) {
            m_claude = std::make_unique<FakeClaude>(m_root / "claude");
            for (const auto& [name, value] : m_claude->env()) env(name, value);
            fs::create_symlink(FakeClaude::program(), m_bin / "claude");
        }
        return *m_claude;
    }
    Sshd& host() override {
        if (!m_sshd) {
            m_sshd = std::make_unique<Sshd>();
            hostfs::testing::reset();
            fs::create_directories(m_sshd->host_bin());
            const fs::path companion = m_sshd->host_bin() / "cor-vex";
            const std::string home = m_sshd->host_home().string();
            write_file(companion, "#!/bin/sh\nCOR_VEX_FAKE_SCENARIO='" + home + "/cor-vex.json' COR_VEX_FAKE_LOG='" + home +
                                      "/cor-vex.log' exec '" + FakeCorvex::source().string() + "' \"$@\"\n");
            fs::permissions(companion, fs::perms::owner_all);
            set("HOSTHOME", home);
            set("HOST", m_sshd->alias());
        }
        return *m_sshd;
    }
    FakeLandingHost& landing() override {
        if (!m_landing) m_landing = std::make_unique<FakeLandingHost>(m_root / "landing-host");
        return *m_landing;
    }
    command::Host& app() override { return m_host; }
    void env(const std::string& name, std::optional<std::string> value) override {
        m_env.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
    }
    void set(const std::string& name, std::string value) override { m_vars[name] = std::move(value); }
    const std::map<std::string, std::string>& vars() const { return m_vars; }
    Json event(const std::string& name) override {
        if (auto payload = m_host.first(name, std::chrono::seconds(30))) return *payload;
        ADD_FAILURE() << "the app sent no event " << name;
        return Json();
    }
    Json event_where(const std::string& name, std::function<bool(const Json&)> which) override {
        if (auto payload = m_host.first(name, std::chrono::seconds(30), which)) return *payload;
        ADD_FAILURE() << "the app sent no event " << name << " of the kind the case waits for";
        return Json();
    }
    void background(std::function<void()> work) override { m_threads.emplace_back(std::move(work)); }
    void at_end(std::function<void()> undo) override { m_undo.push_back(std::move(undo)); }
    void end() {
        for (auto& t : m_threads) t.join();
        m_threads.clear();
        for (auto& undo : m_undo) undo();
        m_undo.clear();
        if (m_companion) m_companion->stop_services();
        m_companion.reset();
        if (m_sshd) {
            remote::disconnect(m_sshd->alias());
            hostfs::testing::reset();
            m_sshd.reset();
        }
        m_claude.reset();
        m_landing.reset();
        m_env.clear();
    }

private:
    fs::path m_root, m_home, m_bin, m_data;
    SweepHost& m_host;
    std::unique_ptr<FakeCorvex> m_companion;
    std::unique_ptr<FakeLandingHost> m_landing;
    std::unique_ptr<FakeClaude> m_claude;
    std::unique_ptr<Sshd> m_sshd;
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
    std::map<std::string, std::string> m_vars;
    std::vector<std::thread> m_threads;
    std::vector<std::function<void()>> m_undo;
};

// A small project: a commit of a few files, one of them changed since.
void make_repo(const fs::path& dir) {
    GitRepo repo(dir);
    write_file(dir / "README.md", "# Fixture\n\nA small project.\n");
    write_file(dir / "package.json", R"({"name": "fixture", "scripts": {"build": "tsc", "test": "vitest"}})");
    write_file(dir / "src/main.ts", "export const answer = 1;\n");
    write_file(dir / "docs/notes.md", "# Notes\n");
    // One transparent pixel.
    static const unsigned char kPng[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
        0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60, 0x60, 0x60, 0xf8, 0x0f, 0x00, 0x01, 0x04, 0x01, 0x00,
        0xc1, 0x2d, 0x8e, 0x50, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    write_file(dir / "docs/dot.png", std::string(reinterpret_cast<const char*>(kPng), sizeof kPng));
    repo.git({"add", "-A"});
    repo.git({"commit", "-q", "-m", "First"});
    write_file(dir / "src/main.ts", "export const answer = 2;\n");
}

// `text` with the place's folders and earlier answers put in.
std::string fill(std::string text, const SweepPlace& place, const std::vector<Json>& answers) {
    auto put = [&](const std::string& token, const std::string& value) {
        for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size())) {
            text.replace(at, token.size(), value);
        }
    };
    put("$REPO", place.repo().string());
    put("$DATA", place.data().string());
    put("$HOME", place.home().string());
    put("$ROOT", place.root().string());
    for (const auto& [name, value] : place.vars()) put("$" + name, value);
    // "$N/POINTER": the string at POINTER in step N's answer.
    for (size_t at = text.find('$'); at != std::string::npos; at = text.find('$', at + 1)) {
        size_t digits = at + 1;
        while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
        if (digits == at + 1 || digits >= text.size() || text[digits] != '/') continue;
        size_t step = std::stoul(text.substr(at + 1, digits - at - 1));
        size_t end = text.find_first_of("\"", digits);
        std::string pointer = text.substr(digits, end - digits);
        if (pointer == "/") pointer.clear();  // "$N/": the whole answer
        if (step >= answers.size()) {
            ADD_FAILURE() << "a payload names step " << step << " of " << answers.size();
            continue;
        }
        const Json& picked = answers[step].at(Json::json_pointer(pointer));
        // A quoted token stands for the value itself when it is no string;
        // a string goes in escaped, inside whatever quotes hold the token.
        const bool quoted = at > 0 && text[at - 1] == '"' && end < text.size() && text[end] == '"';
        if (quoted && !picked.is_string()) {
            text.replace(at - 1, end - at + 2, picked.dump());
        } else {
            std::string value = picked.is_string() ? Json(picked.get<std::string>()).dump() : Json(picked.dump()).dump();
            text.replace(at, end - at, value.substr(1, value.size() - 2));
        }
    }
    return text;
}

// The window `window_ground` acts on in the sweep (the window tests drive the
// real one): it takes every colour and shows at once; no timer is ever due.
class SweepWindow final : public first_show::Window {
public:
    bool set_window_ground(first_show::Rgba) override { return true; }
    void set_view_ground(first_show::Rgba) override {}
    Status show() override { return {}; }
    void run_later(std::chrono::milliseconds, std::function<void()>) override {}
};

class AnswerSweep : public TempHomeTest, public ::testing::WithParamInterface<AnswerCase> {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        fs::create_directories(app_data());
        make_repo(root() / "repo");
        host = std::make_unique<SweepHost>(app_data());
        place = std::make_unique<SweepPlace>(root(), home(), bin(), app_data(), *host);
        place->env("SHELL", "/bin/bash");
        // Keys go to a keyring of the case's own, never the machine's.
        access::testing::set_keychain(std::make_shared<MemoryVault>());
        write_file(home() / ".profile", "export PATH='" + bin().string() + "':\"$PATH\"\n");
    }
    void TearDown() override {
        if (place) place->end();
        // Driven sessions a case started end with it.
        std::vector<std::string> open;
        if (auto held = acp::conns().lock()) {
            for (const auto& [id, conn] : **held) open.push_back(id);
        }
        for (const auto& id : open) acp::stop(id);
        drivers_host().to(nullptr);
        dispatcher.reset();
        state.reset();
        host.reset();
        access::testing::set_keychain(nullptr);
        (void)own_daemon::stop_on_exit();
        TempHomeTest::TearDown();
    }

    void start() {
        drivers_host().to(host.get());
        // The data folder the app's start-up gives the modules that keep their own files.
        access::init(app_data());
        health::init(app_data());
        hostfs::init(app_data());
        lead::init(app_data());
        media::init(app_data());
        remote::init(app_data());
        support::init(app_data());
        auto registry = std::make_shared<command::Registry>();
        app::register_all_commands(*registry);
        // The shell registers the window's command beside the modules'.
        first_show::register_command(*registry, [this]() -> first_show::FirstShow& { return first; });
        dispatcher = std::make_unique<command::Dispatcher>(registry, host.get());
        state = app::make_app_state(app::AppStateOptions{.data_dir = app_data()});
        dispatcher->manage(state);
    }

    // The reply to one call, which must come; nothing when it did not.
    std::optional<Answer> call(const std::string& command, const std::string& payload_text) {
        std::string text = fill(payload_text, *place, answers);
        Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded()) {
            ADD_FAILURE() << command << ": the payload is not JSON: " << text;
            return std::nullopt;
        }
        Answer got = invoke(*dispatcher, command, command::JsonText{.value = value, .text = text});
        if (!got.found || !got.answered) {
            ADD_FAILURE() << command << (got.found ? " did not answer" : " is not in the table");
            return std::nullopt;
        }
        return got;
    }

    // The answer of one step, which must come and not be a refusal.
    std::optional<Json> answer(const std::string& command, const std::string& payload_text) {
        auto reply = call(command, payload_text);
        if (!reply) return std::nullopt;
        Answer& got = *reply;
        const std::string text = fill(payload_text, *place, answers);
        if (!got.value) {
            ADD_FAILURE() << command << " refused: " << got.rejection << "\n(payload " << text << ")";
            return std::nullopt;
        }
        answers.push_back(*got.value);
        return got.value;
    }

    std::unique_ptr<SweepHost> host;
    std::unique_ptr<SweepPlace> place;
    std::shared_ptr<app::AppState> state;
    std::unique_ptr<command::Dispatcher> dispatcher;
    std::vector<Json> answers;
    SweepWindow window;
    first_show::FirstShow first{window};
};

// The case's name in the sweep: its command, and its own name after "_".
std::string case_name(const AnswerCase& c) { return c.name.empty() ? c.command : c.command + "_" + c.name; }

TEST_P(AnswerSweep, AnswersInItsDeclaredType) {
    const AnswerCase& c = GetParam();
    if (c.prepare) c.prepare(*place);
    start();
    if (c.during) c.during(*place);
    for (const AnswerStep& step : c.before) {
        ASSERT_TRUE(answer(step.command, step.payload)) << "before " << c.command;
        if (step.after) step.after(*place);
    }
    if (c.refuses) {
        // Only a command declared to answer nothing refuses by design; any
        // other must answer in its type.
        const Json* shape = answer_shapes().shape(c.command);
        ASSERT_NE(shape, nullptr) << c.command;
        ASSERT_EQ(shape->value("t", ""), "never") << c.command << " is declared to answer: its case must make it answer";
        auto reply = call(c.command, c.payload);
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply->value) << c.command << " answered " << reply->value->dump();
        EXPECT_EQ(reply->rejection, *c.refuses);
        return;
    }
    auto got = answer(c.command, c.payload);
    ASSERT_TRUE(got);
    // A union's case meets the form it is listed with, so that every form is seen.
    if (!answer_shapes().forms(c.command).empty()) {
        const auto met = answer_forms(c.command, *got);
        const auto named = kCaseForms.find(case_name(c));
        ASSERT_NE(named, kCaseForms.end()) << "the case " << case_name(c)
                                           << " answers a union: list the form it meets in kCaseForms (it met "
                                           << fmt::format("{}", fmt::join(met, ", ")) << ")";
        EXPECT_NE(std::find(met.begin(), met.end(), named->second), met.end())
            << case_name(c) << " is listed with form " << named->second << " but met "
            << fmt::format("{}", fmt::join(met, ", ")) << ": " << got->dump().substr(0, 300);
    }
    for (const AnswerStep& step : c.then) EXPECT_TRUE(answer(step.command, step.payload)) << "after " << c.command;
    // The observer held it to its type; a wrong one has failed the test already.
    EXPECT_TRUE(kept_answers().contains(c.command)) << c.command << "'s answer was not checked";
}

INSTANTIATE_TEST_SUITE_P(Commands, AnswerSweep, ::testing::ValuesIn(all_answer_cases()), [](const auto& test) {
    return case_name(test.param);
});

TEST(AnswerCoverage, EachFormOfAUnionAnswerIsMet) {
    std::set<std::string> names;
    std::map<std::string, std::set<std::size_t>> met;
    for (const AnswerCase& c : all_answer_cases()) {
        names.insert(case_name(c));
        if (auto f = kCaseForms.find(case_name(c)); f != kCaseForms.end()) met[c.command].insert(f->second);
    }
    std::vector<std::string> unknown;
    for (const auto& [name, form] : kCaseForms)
        if (!names.contains(name)) unknown.push_back(name);
    EXPECT_EQ(unknown, std::vector<std::string>{}) << "kCaseForms lists cases the sweep does not hold";
    std::vector<std::string> unmet, listed;
    for (const std::string& command : answer_shapes().commands()) {
        const auto forms = answer_shapes().forms(command);
        const auto gaps = kFormsNotYetMet.find(command);
        const auto gap = [&](std::size_t i) { return gaps != kFormsNotYetMet.end() && gaps->second.contains(i); };
        for (std::size_t i = 1; i <= forms.size(); ++i) {
            if (!met[command].contains(i) && !gap(i))
                unmet.push_back(fmt::format("{} form {}: {}", command, i, forms[i - 1].dump().substr(0, 120)));
        }
        if (gaps == kFormsNotYetMet.end()) continue;
        for (std::size_t i : gaps->second)
            if (i > forms.size() || met[command].contains(i)) listed.push_back(fmt::format("{} form {}", command, i));
    }
    for (const auto& [command, gaps] : kFormsNotYetMet)
        if (!answer_shapes().shape(command)) listed.push_back(command + " (not declared)");
    EXPECT_EQ(unmet, std::vector<std::string>{}) << "forms of union answers that no case meets";
    EXPECT_EQ(listed, std::vector<std::string>{}) << "kFormsNotYetMet lists forms a case meets or no command declares";
}

TEST(AnswerCoverage, EveryDeclaredCommandHasACase) {
    std::set<std::string> covered;
    std::vector<std::string> undeclared;
    for (const AnswerCase& c : all_answer_cases()) {
        if (!command::find_command(c.command)) undeclared.push_back(c.command);
        covered.insert(c.command);
    }
    EXPECT_EQ(undeclared, std::vector<std::string>{}) << "cases of commands that are not declared";
    std::vector<std::string> missing;
    size_t declared = 0;
    for (const auto& row : command::command_table()) {
        ++declared;
        if (!covered.contains(std::string(row.name))) missing.emplace_back(row.name);
    }
    EXPECT_EQ(missing, std::vector<std::string>{})
        << fmt::format("{} of {} declared commands have an answer case; these have none", declared - missing.size(),
                       declared);
}

}  // namespace
}  // namespace corvex::test
