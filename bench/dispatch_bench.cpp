// The dispatcher's own cost per call: a synchronous and an asynchronous
// command that do nothing, with a small payload. Not run by CI.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/state_setup.hpp"
#include "command/call.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"

namespace {

using namespace corvex;

class NullHost : public command::Host {
public:
    void deliver(command::Event, const Json&) override {}
};

struct Fixture {
    NullHost host;
    std::shared_ptr<command::Registry> registry = std::make_shared<command::Registry>();
    std::unique_ptr<command::Dispatcher> dispatcher;
    Json payload = Json{{"id", "cv-0123456789abcdef"}, {"name", "review"}, {"count", 3}};

    Fixture() {
        // Each reads one argument, as a typical command does.
        registry->add("session_name", [](command::Call& call) -> Result<Json> {
            TRY(auto id, call.arg<std::string>("id"));
            benchmark::DoNotOptimize(id);
            return Json(nullptr);
        });
        registry->add("git_origin", [](command::Call& call) -> Result<Json> {
            TRY(auto id, call.arg<std::string>("id"));
            benchmark::DoNotOptimize(id);
            return Json(nullptr);
        });
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
        dispatcher->manage(app::make_app_state({.data_dir = "/tmp/corvex-bench"}));
    }
};

void BM_SyncNoop(benchmark::State& state) {
    Fixture f;
    int answered = 0;
    for (auto _ : state) {
        f.dispatcher->dispatch("session_name", command::Payload(f.payload), [&](Result<Json> r) {
            if (r) ++answered;
        });
    }
    if (answered != static_cast<int>(state.iterations())) state.SkipWithError("a call was not answered");
}
BENCHMARK(BM_SyncNoop);

// Dispatch and wait for the answer from the task's thread: the round trip.
void BM_AsyncNoopRoundTrip(benchmark::State& state) {
    Fixture f;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    for (auto _ : state) {
        {
            std::lock_guard lock(m);
            done = false;
        }
        f.dispatcher->dispatch("git_origin", command::Payload(f.payload), [&](Result<Json>) {
            std::lock_guard lock(m);
            done = true;
            cv.notify_one();
        });
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
    }
}
BENCHMARK(BM_AsyncNoopRoundTrip)->UseRealTime();

// Many calls in flight: dispatch a batch of 64, then wait for all answers.
void BM_AsyncNoopBatch64(benchmark::State& state) {
    Fixture f;
    std::mutex m;
    std::condition_variable cv;
    int pending = 0;
    for (auto _ : state) {
        {
            std::lock_guard lock(m);
            pending = 64;
        }
        for (int i = 0; i < 64; ++i) {
            f.dispatcher->dispatch("git_origin", command::Payload(f.payload), [&](Result<Json>) {
                std::lock_guard lock(m);
                if (--pending == 0) cv.notify_one();
            });
        }
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return pending == 0; });
    }
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_AsyncNoopBatch64)->UseRealTime();

}  // namespace
