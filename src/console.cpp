/*
 * Runs the probe, bench and generate commands as coroutines and prints the gpu-info text. The
 * three coroutines share one path: look the model name up in the registry, load the resulting spec
 * through the engine, then use the loaded model and write the outcome to standard output. A failed
 * step ends the command early by handing an error to the caller; probe alone also writes its own
 * report when the load fails.
 */
#include "console.hpp"

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "engine/engine.hpp"
#include "vellumar/device/device.hpp"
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
    // std::to_string drops leading zeros, so they are put back before the trailing ones go: rest
    // 5000000 with 9 digits becomes 005000000, then 005. The rest must be below 10 to the power of
    // digits, or the unsigned subtraction wraps.
    frac.insert(0, static_cast<std::size_t>(digits) - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += unit;
  return out;
}

}  // namespace

// Picks the largest unit that gives a whole part of at least 1 and keeps every nanosecond without
// rounding: 850200000 ns takes the second branch as 850 and rest 200000, giving 850.2ms. Negative
// durations count as 0ns.
std::string format_elapsed(std::chrono::nanoseconds d) {
  auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return std::to_string(ns) + "ns";
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Here text is longer than max_bytes, so text[cut] is a valid byte, the first one left out. For
  // bytes 61 C3 A9 and a limit of 2, A9 is a continuation byte, so cut drops to 1 and only 61
  // remains.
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
    // The failure report with "probe failed: " for "Error: ": the message,
    // then its causes ("Vellumar GPU load failed" alone does not say why).
    const std::string report = terminal_report(loaded.error());
    // Cutting a fixed 7 bytes relies on the report starting with "Error: ".
    const std::string line = "probe failed: " + report.substr(std::string_view("Error: ").size());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // The report is already written, so the caller gets an exit status in place of the load error.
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
  // The clock starts after the load, so load time is in neither the elapsed nor the prefill
  // figure.
  auto started = std::chrono::steady_clock::now();
  auto options = engine::GenerationOptions::defaults();
  options.limit_tokens(command.max_tokens);
  options.stream = false;
  // The first released piece ends the prefill (the prompt's forward pass and
  // the first token); the rest of the run is decoding.
  auto first_piece = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  // The sink is moved into the generation, so the time point sits in shared storage that this
  // coroutine can still read afterwards. Only the first call sets it.
  engine::TokenSink sink = [first_piece](std::string) {
    if (!*first_piece) *first_piece = std::chrono::steady_clock::now();
  };
  auto task = (*loaded)->generate_with_usage("Say hi.", std::move(options), std::move(sink));
  auto result = co_await std::move(task);
  if (!result) co_return unexpected(std::move(result).error());
  const auto finished = std::chrono::steady_clock::now();
  auto elapsed = finished - started;
  std::cout << "bench output (truncated): " << utf8_prefix(result->text, 120) << "\n"
            << "elapsed: " << format_elapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)) << "\n";
  // Without token usage or a released piece there is no split to compute, and only the total time
  // is printed.
  if (result->usage && *first_piece) {
    const auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
    const double prefill_s = seconds(**first_piece - started), decode_s = seconds(finished - **first_piece);
    const std::uint64_t prompt = result->usage->prompt_tokens;
    // The first token belongs to the prefill, so 64 completion tokens give 63 decoded ones; the
    // check for zero keeps the unsigned subtraction from wrapping.
    const std::uint64_t decoded = result->usage->completion_tokens > 0 ? result->usage->completion_tokens - 1 : 0;
    std::cout << fmt::format("prefill: {} tokens in {:.3f}s ({:.1f} tok/s)\n", prompt, prefill_s,
                             prefill_s > 0 ? static_cast<double>(prompt) / prefill_s : 0.0)
              << fmt::format("decode: {} tokens in {:.3f}s ({:.1f} tok/s)\n", decoded, decode_s,
                             decode_s > 0 ? static_cast<double>(decoded) / decode_s : 0.0);
  }
  std::cout << std::flush;
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> run_generate(const AppState& state, cli::Generate command) {
  auto spec = spec_of(state, command.name);
  if (!spec) co_return unexpected(std::move(spec).error());
  auto loaded = co_await state.engine->load(*spec);
  if (!loaded) co_return unexpected(std::move(loaded).error());
  auto options = engine::GenerationOptions::defaults();
  // An explicit count goes through limit_tokens; the default is assigned to the field directly,
  // which keeps it apart from a limit the user asked for.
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
  // No sink is passed, so the text is printed in one go once generation has ended.
  auto text = co_await (*loaded)->generate(command.prompt, std::move(options), std::nullopt);
  if (!text) co_return unexpected(std::move(text).error());
  std::cout << *text << "\n" << std::flush;
  co_return Result<void>{};
}

namespace {
// The CPU device's own limits (fixed, so no device is queried): the
// output head keeps an F32 copy only when 4 × rows × width bytes fit both.
std::string cpu_limits_text() {
  const vellumar::device::Limits l{};
  const auto mib = [](std::uint64_t b) { return std::to_string(b / 1048576) + " MiB"; };
  return "\n   CPU device limits: max_buffer_size " + mib(l.max_buffer_size) + ", max_storage_buffer_binding_size " +
         mib(l.max_storage_buffer_binding_size) + "\n";
}
}  // namespace

std::string gpu_info_text() {
  return "🖥️  GPU Backend Information\n"
         "\n"
         "⚡ Vellumar Engine: ✅ Enabled (WebGPU via the Vellumar CPU device layer)\n"
         "   Adapter is selected automatically at runtime.\n"
         "   Run `tarvik serve` to see which GPU adapter is chosen.\n"
         "   Supported: NVIDIA, AMD, Intel, Apple Silicon (Metal), integrated GPUs.\n"
         "\n"
         "💡 GPU acceleration: download a release binary from GitHub Releases.\n"
         "   https://github.com/tarvik-ai/tarvik/releases\n" +
         cpu_limits_text();
}

Result<void> run_gpu_info() {
  std::cout << gpu_info_text() << std::flush;
  return {};
}

}  // namespace tarvik
