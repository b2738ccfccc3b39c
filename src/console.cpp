#include "console.hpp"

#include <cstdio>
#include <iostream>

#include "engine/engine.hpp"
#include "entry.hpp"

namespace tarvik {

namespace {

Result<ModelSpec> spec_of(const AppState& state, const std::string& name) {
  auto spec = state.registry.to_spec(name);
  if (!spec) return unexpected(Error("no model " + name));
  return std::move(*spec);
}

// "<whole>[.<fraction without trailing zeros>]<unit>"
std::string with_fraction(std::uint64_t whole, std::uint64_t rest, int digits, std::string_view unit) {
  std::string out = std::to_string(whole);
  if (rest != 0) {
    std::string frac = std::to_string(rest);
    frac.insert(0, static_cast<std::size_t>(digits) - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += unit;
  return out;
}

}  // namespace

std::string format_elapsed(std::chrono::nanoseconds d) {
  auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return std::to_string(ns) + "ns";
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  // Step back over continuation bytes to the start of the cut character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

boost::asio::awaitable<Result<void>> run_probe(const AppState& state, cli::Probe command) {
  auto spec = spec_of(state, command.name);
  if (!spec) co_return unexpected(std::move(spec).error());
  auto loaded = co_await state.engine->load(*spec);
  if (!loaded) {
    std::string line = "probe failed: " + loaded.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    co_return unexpected(ProcessExit{2});
  }
  loaded->reset();
  std::cout << "ok: loaded " << command.name << "\n" << std::flush;
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> run_bench(const AppState& state, cli::Bench command) {
  auto spec = spec_of(state, command.name);
  if (!spec) co_return unexpected(std::move(spec).error());
  auto loaded = co_await state.engine->load(*spec);
  if (!loaded) co_return unexpected(std::move(loaded).error());
  auto started = std::chrono::steady_clock::now();
  auto options = engine::GenerationOptions::defaults();
  options.limit_tokens(command.max_tokens);
  options.stream = false;
  auto text = co_await (*loaded)->generate("Say hi.", std::move(options), std::nullopt);
  if (!text) co_return unexpected(std::move(text).error());
  auto elapsed = std::chrono::steady_clock::now() - started;
  std::cout << "bench output (truncated): " << utf8_prefix(*text, 120) << "\n"
            << "elapsed: " << format_elapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)) << "\n"
            << std::flush;
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> run_generate(const AppState& state, cli::Generate command) {
  auto spec = spec_of(state, command.name);
  if (!spec) co_return unexpected(std::move(spec).error());
  auto loaded = co_await state.engine->load(*spec);
  if (!loaded) co_return unexpected(std::move(loaded).error());
  auto options = engine::GenerationOptions::defaults();
  if (command.max_tokens_given) {
    options.limit_tokens(command.max_tokens);
  } else {
    options.max_tokens = command.max_tokens;
  }
  options.grammar_mode = command.grammar_mode;
  options.sievo_reject = command.sievo_reject;
  options.trace_path = command.trace_path;
  options.session_id = command.session_id;
  options.math_bypass = command.math_bypass;
  options.raw = command.raw;
  options.stream = false;
  auto text = co_await (*loaded)->generate(command.prompt, std::move(options), std::nullopt);
  if (!text) co_return unexpected(std::move(text).error());
  std::cout << *text << "\n" << std::flush;
  co_return Result<void>{};
}

std::string gpu_info_text() {
  return "🖥️  GPU Backend Information\n"
         "\n"
         "⚡ Vellumar Engine: ✅ Enabled (WebGPU via the Vellumar CPU device layer)\n"
         "   Adapter is selected automatically at runtime.\n"
         "   Run `tarvik serve` to see which GPU adapter is chosen.\n"
         "   Supported: NVIDIA, AMD, Intel, Apple Silicon (Metal), integrated GPUs.\n"
         "\n"
         "💡 GPU acceleration: download a release binary from GitHub Releases.\n"
         "   https://github.com/tarvik-ai/tarvik/releases\n";
}

Result<void> run_gpu_info() {
  std::cout << gpu_info_text() << std::flush;
  return {};
}

}  // namespace tarvik
