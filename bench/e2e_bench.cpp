// End-to-end generation on a generated 1.1B-shaped model (22 layers, width
// 2048, 32 query and 4 KV heads, FFN 5632, vocabulary 32000, context 2048,
// random weights) in Q4_0 and Q8_0, through the whole engine (load, rule
// program, chunked prefill, decode steps, quantised head, sampler).
//
//   build/bench/e2e_bench [--types Q4_0,Q8_0] [--threads 8,all] [--repeat 3] [--dir /tmp]
//
// Each (type, threads) runs in processes of its own (the pool is sized once
// per process by VELLUMAR_THREADS). Printed, each as the median of the
// repeats:
// - prefill tok/s of a 512-token prompt, and its multiply-adds per second
//   (weights plus attention) as a fraction of the FMA peak measured in the
//   same process;
// - decode tok/s of 128 tokens after 2 and after 1,500 cached tokens, and
//   the bytes one decode step reads (the weights of every layer and the
//   head, plus the K and V rows of the cached positions) divided by the
//   step time, as a fraction of the read bandwidth measured in the same
//   process; the long-context rate against the short one, and against what
//   the extra KV bytes alone would allow (and 0.9 of that, the target);
// - time to first token of a cold process (start of the process to the
//   first token of an 8-token prompt, the model file in the page cache)
//   beside the time to read the file once, and the peak RSS of that
//   process.
// The model files are generated once into --dir and kept for later runs.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "machine_probe.hpp"
#include "tarvik/testing/fixture_models.hpp"
#include "vellumar/device/thread_pool.hpp"
#include "vellumar/runtime/generate.hpp"
#include "vellumar/runtime/load.hpp"

namespace {

namespace fs = std::filesystem;
namespace tt = tarvik::testing;
namespace vr = vellumar::runtime;
using Clock = std::chrono::steady_clock;

// The model's shape, as the fixture preset writes it.
const tt::FixtureOptions kShape = tt::llama_1b1_shape(tt::kGgmlF32);
const std::uint64_t kLayers = kShape.layers, kDim = kShape.hidden, kHeads = kShape.heads, kKvHeads = kShape.kv_heads,
                    kHeadDim = kShape.hidden / kShape.heads, kFfn = kShape.ffn, kVocab = kShape.vocab_size,
                    kContext = kShape.context;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

struct Type {
  const char* name;
  std::uint32_t ggml;
  double bytes_per_weight;
};
constexpr Type kTypes[] = {{"Q4_0", tt::kGgmlQ4_0, 18.0 / 32}, {"Q8_0", tt::kGgmlQ8_0, 34.0 / 32}};

const Type* type_named(const std::string& name) {
  for (const Type& t : kTypes) {
    if (name == t.name) return &t;
  }
  return nullptr;
}

fs::path model_path(const fs::path& dir, const Type& t) { return dir / (std::string("tarvik_e2e_1b1_") + t.name + ".gguf"); }

void ensure_model(const fs::path& path, const Type& t) {
  if (fs::exists(path)) return;
  std::printf("generating %s ...\n", path.c_str());
  std::fflush(stdout);
  const tt::FixtureOptions o = tt::llama_1b1_shape(t.ggml);
  fs::create_directories(path.parent_path());
  const fs::path tmp = path.string() + ".part";
  tt::FixtureModel::generate(o).write(tmp);
  fs::rename(tmp, path);
}

// Weights one decode step reads: every layer matrix and the head (the
// embedding contributes one row).
double step_weight_bytes(const Type& t) {
  const std::uint64_t qw = kHeads * kHeadDim, kvw = kKvHeads * kHeadDim;
  const std::uint64_t per_layer = qw * kDim + 2 * kvw * kDim + kDim * qw + 3 * kFfn * kDim;
  return static_cast<double>(kLayers * per_layer + kVocab * kDim + kDim) * t.bytes_per_weight;
}
// K and V rows a decode step at `cached` positions reads.
double step_kv_bytes(double cached) { return cached * 2.0 * kKvHeads * kHeadDim * 4.0 * kLayers; }
// Multiply-adds of a prompt of n tokens: the layer weights per token and
// the attention's scores and values over the positions each token sees.
double prefill_macs(std::uint64_t n) {
  const std::uint64_t qw = kHeads * kHeadDim, kvw = kKvHeads * kHeadDim;
  const double per_token = static_cast<double>(kLayers * (qw * kDim + 2 * kvw * kDim + kDim * qw + 3 * kFfn * kDim));
  const double attention = static_cast<double>(kLayers) * 2.0 * kHeads * kHeadDim * (static_cast<double>(n) * (n + 1) / 2);
  return per_token * static_cast<double>(n) + attention + static_cast<double>(kVocab * kDim);
}

// ---- In-process machine figures --------------------------------------------


// ---- Child processes ---------------------------------------------------------

// Where a child writes its figures: the parent's standard output, while the
// engine's own progress lines (standard output too) are dropped.
std::FILE* g_out = stdout;
void figures_only() {
  const int fig = dup(1);
  if (std::FILE* null = std::fopen("/dev/null", "w")) dup2(fileno(null), 1);
  if (std::FILE* f = fdopen(fig, "w")) g_out = f;
}

// Token times of one greedy generation; the end-of-sequence token is masked
// so every run decodes exactly `tokens` tokens.
struct Timed {
  Clock::time_point start;
  std::vector<Clock::time_point> tokens;
  bool ok = false;
};

Timed timed_generate(vellumar::GpuRuntime& rt, std::uint32_t prompt_len, std::uint64_t tokens) {
  std::vector<std::uint32_t> ids(prompt_len);
  for (std::uint32_t i = 0; i < prompt_len; ++i) ids[i] = 3 + (i * 7919u) % (kVocab - 3);
  vr::GenerationParams p;
  p.max_tokens = tokens;
  Timed t;
  vellumar::TokenCallback on_token = [&t](std::string_view) { t.tokens.push_back(Clock::now()); };
  vellumar::LogitMask no_eos = [](std::span<float> logits) {
    for (std::uint32_t id : {0u, 1u, 2u}) {
      if (id < logits.size()) logits[id] = -1e30f;
    }
  };
  t.start = Clock::now();
  auto out = vr::generate(rt, vr::PromptTokens{ids}, p, on_token, std::nullopt, no_eos);
  t.ok = out.has_value() && t.tokens.size() == tokens;
  if (!out) std::fprintf(stderr, "generation failed: %s\n", out.error().report().c_str());
  return t;
}

int child_run(const fs::path& path, const Type& type, int repeat) {
  vr::set_trace_log_path("/dev/null");
  auto& pool = vellumar::device::ThreadPool::global();
  auto rt = vellumar::load_gpu_runtime(path, kContext);
  if (!rt) {
    std::fprintf(stderr, "load failed: %s\n", rt.error().report().c_str());
    return 1;
  }
  const bool blob_head = !(*rt)->head_f32.has_value();
  const double w = step_weight_bytes(type);
  // Average cached positions over the 128 steps.
  const double kv2 = step_kv_bytes(2 + 64), kv1500 = step_kv_bytes(1500 + 64);
  // The machine figures are measured again before each repeat and each
  // fraction uses the figure of its own repeat (the host may be shared).
  std::vector<double> prefill, decode_short, decode_long, bws, peaks, f_prefill, f_short, f_long, ratio, dispatches,
      sleeps;
  timed_generate(**rt, 16, 4);  // warm-up: pages, pool, caches
  for (int r = 0; r < repeat; ++r) {
    const double peak = tarvik::bench::fma_peak(pool, pool.threads());
    Timed a = timed_generate(**rt, 512, 1);
    if (!a.ok) return 1;
    const double bw = tarvik::bench::read_bandwidth(pool);
    const std::uint64_t d0 = pool.dispatches(), s0 = pool.sleeps();
    Timed b = timed_generate(**rt, 2, 129);
    if (!b.ok) return 1;
    dispatches.push_back(double(pool.dispatches() - d0) / 129.0);
    sleeps.push_back(double(pool.sleeps() - s0) / 129.0);
    Timed c = timed_generate(**rt, 1500, 129);
    if (!c.ok) return 1;
    prefill.push_back(512.0 / secs(a.tokens[0] - a.start));
    decode_short.push_back(128.0 / secs(b.tokens.back() - b.tokens.front()));
    decode_long.push_back(128.0 / secs(c.tokens.back() - c.tokens.front()));
    bws.push_back(bw);
    peaks.push_back(peak);
    f_prefill.push_back(prefill_macs(512) * prefill.back() / 512.0 / peak);
    f_short.push_back((w + kv2) * decode_short.back() / bw);
    f_long.push_back((w + kv1500) * decode_long.back() / bw);
    ratio.push_back(decode_long.back() / decode_short.back());
  }
  const double p512 = median(prefill), d2 = median(decode_short), d1500 = median(decode_long);
  auto list = [](const std::vector<double>& v, const char* fmt) {
    std::string out;
    for (double x : v) {
      char buf[32];
      std::snprintf(buf, sizeof buf, fmt, x);
      out += buf;
    }
    return out;
  };
  std::fprintf(g_out, "  threads %zu (%s head), medians of %d:\n", pool.threads(),
               blob_head ? "quantised blob" : "F32", repeat);
  std::fprintf(g_out, "    in-run read bandwidth %.1f GB/s, FMA peak %.0f G multiply-adds/s\n", median(bws) / 1e9,
               median(peaks) / 1e9);
  std::fprintf(g_out, "    prefill 512 tokens: %.1f tok/s, %.0f G multiply-adds/s = %.2f of the FMA peak\n", p512,
               prefill_macs(512) * p512 / 512.0 / 1e9, median(f_prefill));
  std::fprintf(g_out, "    decode after 2: %.1f tok/s, %.0f MB/step, %.1f GB/s = %.2f of the bandwidth\n", d2,
               (w + kv2) / 1e6, (w + kv2) * d2 / 1e9, median(f_short));
  std::fprintf(g_out, "    decode after 1500: %.1f tok/s, %.0f MB/step, %.1f GB/s = %.2f of the bandwidth\n", d1500,
               (w + kv1500) / 1e6, (w + kv1500) * d1500 / 1e9, median(f_long));
  // The target: 0.9 of the short-context rate, less only the extra KV bytes.
  std::fprintf(g_out, "    after 1500 / after 2: %.2f (the extra KV bytes alone allow %.2f; 0.9 of that: %.2f)\n",
               median(ratio), (w + kv2) / (w + kv1500), 0.9 * (w + kv2) / (w + kv1500));
  std::fprintf(g_out, "    per decode token: %.0f dispatches, %.1f worker sleeps (wake-ups)\n", median(dispatches),
               median(sleeps));
  std::vector<double> gb;
  for (double b : bws) gb.push_back(b / 1e9);
  std::fprintf(g_out, "    repeats: prefill%s tok/s; decode@2%s; decode@1500%s; bandwidth%s GB/s\n",
               list(prefill, " %.1f").c_str(), list(decode_short, " %.1f").c_str(), list(decode_long, " %.1f").c_str(),
               list(gb, " %.1f").c_str());
  std::fflush(g_out);
  return 0;
}

// From process start (the parent's clock reading) to the first token.
int child_ttft(const fs::path& path, long long start_ns) {
  vr::set_trace_log_path("/dev/null");
  auto rt = vellumar::load_gpu_runtime(path, kContext);
  if (!rt) return 1;
  const auto loaded = Clock::now();
  Timed t = timed_generate(**rt, 8, 1);
  if (!t.ok) return 1;
  const auto start = Clock::time_point(std::chrono::nanoseconds(start_ns));
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::fprintf(g_out, "    cold process: first token %.3f s (load %.3f s), peak RSS %.0f MB\n", secs(t.tokens[0] - start),
              secs(loaded - start), static_cast<double>(ru.ru_maxrss) / 1024.0);
  std::fflush(g_out);
  return 0;
}

// ---- Parent ------------------------------------------------------------------

int spawn(const std::vector<std::string>& args, const std::string& threads) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (threads == "all") {
      setenv("VELLUMAR_THREADS", std::to_string(std::max(1u, std::thread::hardware_concurrency())).c_str(), 1);
    } else {
      setenv("VELLUMAR_THREADS", threads.c_str(), 1);
    }
    // The engine's progress lines go to standard error; only the figures stay.
    if (std::FILE* null = std::fopen("/dev/null", "w")) dup2(fileno(null), 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

double read_once(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> buf(8 << 20);
  const auto t0 = Clock::now();
  while (f.read(buf.data(), static_cast<std::streamsize>(buf.size())) || f.gcount() > 0) {
  }
  return secs(Clock::now() - t0);
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= s.size()) {
    const std::size_t comma = s.find(',', at);
    out.push_back(s.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2 && args[1].rfind("--child-", 0) == 0) figures_only();
  if (args.size() >= 5 && args[1] == "--child-run") {
    const Type* t = type_named(args[3]);
    return t == nullptr ? 2 : child_run(args[2], *t, std::atoi(args[4].c_str()));
  }
  if (args.size() >= 5 && args[1] == "--child-decode") {
    // One generation, for profiling a decode step: --child-decode PATH PROMPT TOKENS.
    vr::set_trace_log_path("/dev/null");
    auto rt = vellumar::load_gpu_runtime(args[2], kContext);
    if (!rt) return 1;
    auto& pool = vellumar::device::ThreadPool::global();
    const std::uint64_t d0 = pool.dispatches(), s0 = pool.sleeps();
    Timed t = timed_generate(**rt, static_cast<std::uint32_t>(std::atoi(args[3].c_str())), std::atoll(args[4].c_str()));
    if (!t.ok) return 1;
    std::fprintf(g_out, "decode %.1f tok/s, %.0f dispatches and %.1f worker sleeps per token\n",
                 (t.tokens.size() - 1) / secs(t.tokens.back() - t.tokens.front()),
                 double(pool.dispatches() - d0) / double(t.tokens.size()),
                 double(pool.sleeps() - s0) / double(t.tokens.size()));
    return 0;
  }
  if (args.size() >= 4 && args[1] == "--child-prefill") {
    // Prompts of 512 tokens, for profiling a prefill: --child-prefill PATH REPEATS.
    vr::set_trace_log_path("/dev/null");
    auto rt = vellumar::load_gpu_runtime(args[2], kContext);
    if (!rt) return 1;
    timed_generate(**rt, 16, 4);
    for (int i = 0; i < std::atoi(args[3].c_str()); ++i) {
      Timed a = timed_generate(**rt, 512, 1);
      std::fprintf(g_out, "prefill %.1f tok/s\n", 512.0 / secs(a.tokens[0] - a.start));
    }
    return 0;
  }
  if (args.size() >= 4 && args[1] == "--child-ttft") return child_ttft(args[2], std::atoll(args[3].c_str()));

  std::string types = "Q4_0,Q8_0", threads = "8,all", dir = fs::temp_directory_path().string();
  int repeat = 3;
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--types") types = args[i + 1];
    else if (args[i] == "--threads") threads = args[i + 1];
    else if (args[i] == "--repeat") repeat = std::max(1, std::atoi(args[i + 1].c_str()));
    else if (args[i] == "--dir") dir = args[i + 1];
    else {
      std::fprintf(stderr, "usage: %s [--types Q4_0,Q8_0] [--threads 8,all] [--repeat 3] [--dir DIR]\n", argv[0]);
      return 2;
    }
  }
  std::printf("1.1B-shaped model: %llu layers, width %llu, %llu/%llu heads, FFN %llu, vocabulary %llu; %u vCPUs\n",
              static_cast<unsigned long long>(kLayers), static_cast<unsigned long long>(kDim),
              static_cast<unsigned long long>(kHeads), static_cast<unsigned long long>(kKvHeads),
              static_cast<unsigned long long>(kFfn), static_cast<unsigned long long>(kVocab),
              std::thread::hardware_concurrency());
  for (const std::string& tn : split(types)) {
    const Type* t = type_named(tn);
    if (t == nullptr) {
      std::fprintf(stderr, "unknown type %s\n", tn.c_str());
      return 2;
    }
    const fs::path path = model_path(dir, *t);
    ensure_model(path, *t);
    read_once(path);  // into the page cache
    const double read_s = read_once(path);
    std::printf("%s: %s, %.0f MB, read once in %.3f s\n", t->name, path.c_str(),
                static_cast<double>(fs::file_size(path)) / 1e6, read_s);
    std::fflush(stdout);
    for (const std::string& th : split(threads)) {
      if (spawn({args[0], "--child-run", path.string(), t->name, std::to_string(repeat)}, th) != 0) {
        std::printf("  threads %s: run failed\n", th.c_str());
        continue;
      }
      const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
      if (spawn({args[0], "--child-ttft", path.string(), std::to_string(now)}, th) != 0) {
        std::printf("    cold process: failed\n");
      }
      std::fflush(stdout);
    }
  }
  return 0;
}
