// One chat-completion stream chunk per released token: the chunk writer's
// fixed prefix plus the escaped piece, against building the same record as an
// ordered JSON value and writing it.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "http/http.hpp"
#include "openai_compat/openai_compat.hpp"

namespace {

const std::string kId = "chatcmpl-0123456789abcdef0123456789abcdef";
const std::string kModel = "qwen3-8b-instruct-q4_k_m";
const std::string kPiece = " token";

void BM_ChunkWriter(benchmark::State& state) {
  tarvik::openai_compat::ChunkWriter writer(kId, kModel, 1797626140);
  for (auto _ : state) {
    std::string chunk = writer.token(kPiece);
    benchmark::DoNotOptimize(chunk);
  }
}
BENCHMARK(BM_ChunkWriter);

void BM_OrderedJsonRecord(benchmark::State& state) {
  for (auto _ : state) {
    nlohmann::ordered_json delta = nlohmann::ordered_json::object();
    delta["content"] = kPiece;
    delta["role"] = nullptr;
    nlohmann::ordered_json choice = nlohmann::ordered_json::object();
    choice["index"] = 0;
    choice["delta"] = std::move(delta);
    choice["finish_reason"] = nullptr;
    nlohmann::ordered_json chunk = nlohmann::ordered_json::object();
    chunk["id"] = kId;
    chunk["object"] = "chat.completion.chunk";
    chunk["created"] = 1797626140;
    chunk["model"] = kModel;
    chunk["choices"] = nlohmann::ordered_json::array({std::move(choice)});
    std::string text = tarvik::http::dump(chunk);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_OrderedJsonRecord);

}  // namespace

BENCHMARK_MAIN();
