// The JSON entry point on the shapes outside text can take: an object with
// many members (the ordered JSON type alone looks each key up one by one, so
// its own reader takes quadratic time there), nesting at the limit, and a
// plain document. Not run by CI.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"

namespace {

using namespace corvex;

std::string wide_object(int members) {
    std::string out = "{";
    for (int i = 0; i < members; ++i) out += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    out += "\"end\":1}";
    return out;
}

void ParseWideObject(benchmark::State& state) {
    const std::string text = wide_object(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(parse_json(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(ParseWideObject)->Arg(1'000)->Arg(10'000)->Arg(100'000);

void ParseNestedAtTheLimit(benchmark::State& state) {
    std::string text;
    for (std::size_t i = 0; i + 1 < kJsonDepthLimit; ++i) text += "{\"a\":";
    text += "[1]";
    text += std::string(kJsonDepthLimit - 1, '}');
    for (auto _ : state) benchmark::DoNotOptimize(parse_json(text));
}
BENCHMARK(ParseNestedAtTheLimit);

void ParseDocument(benchmark::State& state) {
    std::string text = "[";
    for (int i = 0; i < 1000; ++i) {
        if (i) text += ",";
        text += R"({"id":"s-)" + std::to_string(i) + R"(","name":"session","cwd":"/home/p/src","open":true,"cols":80})";
    }
    text += "]";
    for (auto _ : state) benchmark::DoNotOptimize(parse_json(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(ParseDocument);

}  // namespace
