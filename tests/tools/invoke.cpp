// invoke: runs one front-end command through the real dispatcher, without a
// window, and prints what the front end would get.
//
//   invoke [--data-dir DIR] [--bytes] COMMAND [PAYLOAD]
//   invoke --args
//
// With --args it prints, as one JSON object, the arguments every command is
// declared to read (src/command/commands.decl): {"COMMAND": {"args": [{"name",
// "type" (the C++ type read), "required", "as_written"}]}}; no handler runs.
//
// The application state is built in a fresh temporary data folder (removed at
// the end) or in DIR. PAYLOAD is JSON (default {}); with --bytes it is sent as
// raw bytes instead. Events the command emits are printed as they come, one
// line each ("event NAME JSON"); then the answer as JSON on stdout (exit 0),
// or the rejection text on stderr (exit 1).
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "app/wiring.hpp"
#include "base/json_raw.hpp"
#include "base/random_token.hpp"
#include "command/call.hpp"
#include "command/dispatch.hpp"
#include "command/declared.hpp"
#include "command/registry.hpp"
#include "companion/own_daemon.hpp"
#include "endpoint/agent.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvex;

class PrintingHost : public command::Host {
public:
    explicit PrintingHost(fs::path data_dir) : m_data_dir(std::move(data_dir)) {}
    void emit(const std::string& event, const Json& payload) override {
        std::lock_guard lock(m_mutex);
        std::cout << "event " << event << ' ' << json_raw::answer_text(payload) << std::endl;
    }
    void request_exit(int code) override {
        std::lock_guard lock(m_mutex);
        std::cout << "exit requested with code " << code << std::endl;
    }
    std::optional<fs::path> data_dir() const override { return m_data_dir; }

private:
    std::mutex m_mutex;
    fs::path m_data_dir;
};

int usage() {
    std::fputs("usage: invoke [--data-dir DIR] [--bytes] COMMAND [PAYLOAD]\n       invoke --args\n", stderr);
    return 2;
}

int print_args() {
    Json out = Json::object();
    for (const auto& row : command::command_table()) {
        Json& args = out[std::string(row.name)]["args"];
        args = Json::array();
        for (const auto& d : command::declared_args(row.name).value_or(std::span<const command::ArgDecl>())) {
            args.push_back({{"name", d.key},
                            {"type", d.cpp},
                            {"required", d.read != command::ArgRead::OptArg},
                            {"as_written", d.read == command::ArgRead::ArgAsWritten}});
        }
    }
    std::cout << out.dump() << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // As the program's own start does: what a folder below calls in a folder
    // above (the team signer, the agent profiles' names) is handed down first.
    app::wire();
    std::optional<fs::path> given_dir;
    bool bytes = false;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--data-dir" && i + 1 < argc) {
            given_dir = fs::absolute(argv[++i]);
        } else if (a == "--bytes") {
            bytes = true;
        } else if (a == "--args" && argc == 2) {
            return print_args();
        } else if (a == "-h" || a == "--help") {
            return usage();
        } else {
            rest.push_back(std::move(a));
        }
    }
    if (rest.empty() || rest.size() > 2) return usage();
    const std::string& name = rest[0];
    std::string payload_text = rest.size() == 2 ? rest[1] : "{}";

    command::Payload payload;
    if (bytes) {
        payload = command::RawBytes{payload_text};
    } else {
        try {
            payload = command::JsonText{.value = Json::parse(payload_text), .text = payload_text};
        } catch (const nlohmann::json::parse_error& e) {
            std::fprintf(stderr, "invoke: the payload is not JSON: %s\n", e.what());
            return 2;
        }
    }

    fs::path data_dir;
    if (given_dir) {
        data_dir = *given_dir;
        std::error_code ec;
        if (!fs::is_directory(data_dir, ec)) {
            fs::create_directories(data_dir, ec);
            if (ec) {
                std::fprintf(stderr, "invoke: cannot create %s: %s\n", data_dir.c_str(), ec.message().c_str());
                return 2;
            }
            ::chmod(data_dir.c_str(), 0700);
        }
    } else {
        std::string tmpl = (fs::temp_directory_path() / "corvex-invoke-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) {
            std::perror("invoke: mkdtemp");
            return 2;
        }
        data_dir = tmpl;
    }

    int code;
    {
        PrintingHost host(data_dir);
        auto registry = std::make_shared<command::Registry>();
        app::register_all_commands(*registry);
        command::Dispatcher dispatcher(registry, &host);
        // Headless: no hook receiver or agent endpoint runs, so the hook token
        // is this run's own and the port is the usual one; the agent token is
        // the data folder's, as at a real start.
        auto agent_token = agent::token(data_dir);
        dispatcher.manage(app::make_app_state({
            .data_dir = data_dir,
            .hook_token = random_token(),
            .agent_token = agent_token ? *agent_token : random_token(),
            .hook_port = app::DEFAULT_HOOK_PORT,
        }));

        std::mutex m;
        std::condition_variable cv;
        std::optional<Result<Json>> answer;
        bool found = dispatcher.dispatch(name, std::move(payload), [&](Result<Json> r) {
            std::lock_guard lock(m);
            answer = std::move(r);
            cv.notify_all();
        });
        if (!found) {
            std::fprintf(stderr, "Command %s not found\n", name.c_str());
            code = 1;
        } else {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return answer.has_value(); });
            if (*answer) {
                std::cout << json_raw::answer_text(**answer) << std::endl;
                code = 0;
            } else {
                std::fprintf(stderr, "%s\n", answer->error().message.c_str());
                code = 1;
            }
        }
    }
    // As the app's own exit does: a companion service this run started ends with it.
    (void)own_daemon::stop_on_exit();
    if (!given_dir) {
        std::error_code ec;
        fs::remove_all(data_dir, ec);
    }
    return code;
}
