/*
 * Checks profiling from its environment switches down to the JSON lines it writes and the totals
 * it aggregates. The sink tests create a sink, let load and generation spans write through it, and
 * read the file back line by line. Others fork processes or lower the file size limit to show that
 * records remain separate lines. The aggregation tests need no file: they feed hand-built pass
 * reports into a profile and inspect its counters or the summary record made from it. Environment
 * variables and resource limits belong to the whole process, so tests restore them or change them
 * in a child.
 */
#include "vellumar_observe/profiling.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace vellumar::observe {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The directory name contains the process id, so test runs going on at the same time do not share
// files. A leftover file or link of that name is removed, which means the returned path does not
// exist yet.
fs::path temp_file(const std::string& name) {
  auto dir = fs::temp_directory_path() / ("s1_profiling_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto p = dir / name;
  fs::remove(p);
  return p;
}

// A final line without a newline still counts as a line, which the cut-record checks rely on. A
// file that cannot be opened gives an empty list.
std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Keys of a compact JSON object line in the order they appear at top level.
std::vector<std::string> top_keys(const std::string& line) {
  std::vector<std::string> keys;
  // The ordered variant keeps keys as they stand in the text. The plain json type sorts them,
  // which would make the sorted-keys check pass for any input.
  const auto j = nlohmann::ordered_json::parse(line);
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// The two switches read their values differently. Timing stays off for "true" and turns on for
// "1", while GPU timing is on when unset, stays on for "false" and turns off for "0".
TEST(ProfileSink, SwitchesFromTheEnvironment) {
  unsetenv("VELLUMAR_TRACE_TIMING_PATH");
  unsetenv("VELLUMAR_TRACE_TIMING_GPU");
  setenv("VELLUMAR_TRACE_TIMING", "true", 1);
  EXPECT_EQ(ProfileSink::from_env(), nullptr);
  setenv("VELLUMAR_TRACE_TIMING", "1", 1);
  auto sink = ProfileSink::from_env();
  ASSERT_NE(sink, nullptr);
  EXPECT_TRUE(sink->gpu_timing());
  setenv("VELLUMAR_TRACE_TIMING_GPU", "false", 1);
  EXPECT_TRUE(ProfileSink::from_env()->gpu_timing());
  setenv("VELLUMAR_TRACE_TIMING_GPU", "0", 1);
  EXPECT_FALSE(ProfileSink::from_env()->gpu_timing());
  unsetenv("VELLUMAR_TRACE_TIMING");
  unsetenv("VELLUMAR_TRACE_TIMING_GPU");
}

TEST(ProfileSink, LoadAndGenerationRecordsWithSortedKeysAndSharedIds) {
  // Spans sit in their own blocks because leaving the block destroys them, and an unfinished span
  // writes its closing record at that point.
  const auto path = temp_file("records.jsonl");
  auto sink = ProfileSink::create(path.string(), true);
  sink->set_adapter("Vellumar CPU", "NativeCpu");
  sink->write_load_start();
  { LoadSpan span(sink); }  // not marked successful
  std::uint64_t first = 0, second = 0;
  {
    auto g = GenerationSpan::start(sink);
    first = g->generation_id();
    g->write_summary("complete");
    g->write_summary("error");  // only the first summary is written
  }
  {
    auto g = GenerationSpan::start(sink);
    second = g->generation_id();
    g->context().mark_failed();
    g->write_summary("complete");
  }
  { auto g = GenerationSpan::start(sink); }  // dropped unfinished
  EXPECT_EQ(second, first + 1);
  EXPECT_GT(first, sink->runtime_id());

  const auto lines = lines_of(path);
  // Two load records come first, then a start and a summary for each of three generations, so
  // summaries sit at indices 3, 5 and 7.
  ASSERT_EQ(lines.size(), 8u);
  for (const auto& l : lines) {
    auto keys = top_keys(l);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << l;
    // This textual test works as long as no string value in the records contains a colon followed
    // by a space.
    EXPECT_EQ(l.find(": "), std::string::npos) << "compact: " << l;
  }
  EXPECT_EQ(top_keys(lines[1]), (std::vector<std::string>{"elapsed_ns", "event", "runtime_id", "schema", "status"}));
  auto j = [&](std::size_t i) { return nlohmann::json::parse(lines[i]); };
  EXPECT_EQ(j(0)["event"], "load_start");
  EXPECT_EQ(j(0)["schema"], "vellumar.profile.v1");
  EXPECT_EQ(j(1)["status"], "error");
  EXPECT_EQ(j(2)["event"], "generation_start");
  EXPECT_EQ(j(3)["event"], "generation_summary");
  EXPECT_EQ(j(3)["status"], "complete");
  EXPECT_EQ(j(3)["adapter"], "Vellumar CPU");
  EXPECT_EQ(j(3)["backend"], "NativeCpu");
  EXPECT_TRUE(j(3)["gpu_timestamp_period_ns"].is_null());
  EXPECT_EQ(j(5)["status"], "error");  // the failed flag wins
  EXPECT_EQ(j(7)["status"], "aborted");
  EXPECT_EQ(j(5)["generation_id"], second);
}

TEST(ProfileSink, UnwritablePathFallsBackToStandardError) {
  testing::internal::CaptureStderr();
  // The parent directory does not exist, so opening fails, yet create still returns a usable sink.
  auto sink = ProfileSink::create(std::string("/nonexistent-dir/x/profile.jsonl"), true);
  sink->write_load_start();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[Vellumar] profiling sink unavailable; using stderr\n"));
  EXPECT_THAT(err, HasSubstr("\"event\":\"load_start\""));
}

// The sink's file is opened as the trace log is: private to this user, not
// inherited by child processes, and a link at the path is not followed.
TEST(ProfileSink, FileIsPrivateCloseOnExecAndLinksAreNotFollowed) {
  const fs::path path = temp_file("private.jsonl");
  {
    auto sink = ProfileSink::create(path.string(), true);
    sink->write_load_start();
    EXPECT_EQ(fs::status(path).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    int found = 0;
    // Each entry here is a link to what the descriptor has open, so comparing targets with the
    // path finds the sink's own descriptor.
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      // The error code overload avoids an exception if an entry cannot be read; the empty path it
      // then returns does not match.
      if (fs::read_symlink(e.path(), ec) != path) continue;
      ++found;
      const int fd = std::stoi(e.path().filename().string());
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
    }
    EXPECT_EQ(found, 1);
  }
  // Read after the block has released the sink, and the single record must be there.
  EXPECT_EQ(lines_of(path).size(), 1u);

  // The victim's unchanged text proves that nothing was written through the link.
  const fs::path victim = temp_file("victim.txt");
  { std::ofstream(victim) << "keep"; }
  const fs::path link = temp_file("link.jsonl");
  fs::create_symlink(victim, link);
  testing::internal::CaptureStderr();
  auto sink = ProfileSink::create(link.string(), true);
  sink->write_load_start();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[Vellumar] profiling sink unavailable; using stderr\n"));
  EXPECT_EQ(lines_of(victim), std::vector<std::string>{"keep"});
  fs::remove(link);
  fs::remove(victim);
  fs::remove(path);
}

// Processes appending to one sink file never split each other's records,
// and a record cut short (here by a file size limit, as by a full disk)
// leaves the next record a line of its own.
TEST(ProfileSink, RecordsStayWholeLinesAcrossProcessesAndAfterAShortWrite) {
  const fs::path path = temp_file("shared.jsonl");
  // Each writer pads with its own letter, 'a' for 0 and 'b' for 1, so records from different
  // processes differ through most of their length.
  auto record = [](int who, int i, std::size_t pad) {
    return nlohmann::json{{"event", "x"}, {"who", who}, {"i", i}, {"pad", std::string(pad, 'a' + who)}};
  };
  // Three writers with 40 records each give 120 lines. At over 30000 bytes a record, writes made
  // in several pieces would have ample chance to interleave.
  constexpr int kWriters = 3, kRecords = 40;
  std::vector<pid_t> kids;
  for (int who = 0; who < kWriters; ++who) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it neither continues with the parent's remaining tests
    // nor flushes output buffers copied by fork.
    if (pid == 0) {
      auto sink = ProfileSink::create(path.string(), true);
      for (int i = 0; i < kRecords; ++i) sink->write_event(record(who, i, 30000));
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  // Every child must have ended before the file is read, or the line count could be short.
  for (const pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), std::size_t{kWriters * kRecords});
  for (const auto& l : lines) ASSERT_TRUE(nlohmann::json::accept(l)) << l.substr(0, 80);

  // A write cut short by the size limit, then one after it is lifted.
  fs::remove(path);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The default action of this signal ends the process. With it ignored, a write crossing the
    // limit comes back short or fails, and the sink gets to handle that.
    std::signal(SIGXFSZ, SIG_IGN);
    auto sink = ProfileSink::create(path.string(), true);
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    // Only the soft limit drops to 10000 bytes. Keeping the hard limit lets the child raise the
    // soft one again afterwards.
    const rlimit small{10000, lim.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &small);
    ::close(2);  // the fallback copy on standard error is not wanted here
    sink->write_event(record(0, 0, 20000));
    ::setrlimit(RLIMIT_FSIZE, &lim);
    sink->write_event(record(1, 1, 10));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto after = lines_of(path);
  ASSERT_EQ(after.size(), 2u);
  // The cut piece fills the file exactly to the limit. The newline that separates it from the next
  // record is written after the limit is lifted.
  EXPECT_EQ(after[0].size(), 10000u);  // the piece of the cut record
  EXPECT_EQ(nlohmann::json::parse(after[1]), record(1, 1, 10));
  // A process that ended after a cut record: the next process's first
  // record starts a line of its own.
  { std::ofstream(path, std::ios::app | std::ios::binary) << R"({"event":"cut)"; }
  // This new sink took no part in the cut write, so the file's unfinished last line is its one
  // clue that a newline is needed first.
  ProfileSink::create(path.string(), true)->write_event(record(2, 2, 10));
  const auto later = lines_of(path);
  // The two earlier lines, the fragment and the new record make four.
  ASSERT_EQ(later.size(), 4u);
  EXPECT_EQ(later[2], R"({"event":"cut)");
  EXPECT_EQ(nlohmann::json::parse(later[3]), record(2, 2, 10));
  fs::remove(path);
}

// Builds a record with fixed dispatch and encode figures, so tests vary just the key and the GPU
// time. Passing nullopt means no GPU time was measured, and the missing reason is then what gets
// counted.
StageRecord rec(ProfilePhase phase, std::optional<std::uint32_t> layer, ProfileStage stage,
                std::optional<std::uint64_t> gpu_ns, MissingTiming missing = MissingTiming::HostOnly) {
  StageRecord r;
  r.key = StageKey{phase, layer, stage};
  r.dispatches = 2;
  r.host_encode_ns = 10;
  r.gpu_ns = gpu_ns;
  r.missing = missing;
  return r;
}

TEST(ProfileAggregation, CountersExtremesAndStageOrder) {
  GenerationProfile p;
  PassReport prefill;
  prefill.phase = ProfilePhase::Prefill;
  prefill.rows = 5;
  prefill.start = 0;
  prefill.compute_passes = 4;  // one more pass than records: one dropped
  prefill.dispatches = 9;
  prefill.wall_ns = 100;
  prefill.stages = {rec(ProfilePhase::Prefill, 1, ProfileStage::AttnNorm, 7),
                    rec(ProfilePhase::Prefill, 0, ProfileStage::PostFfnNorm, std::nullopt),
                    rec(ProfilePhase::Prefill, std::nullopt, ProfileStage::LmHead, 3)};
  PassReport decode;
  decode.phase = ProfilePhase::Decode;
  decode.rows = 1;
  decode.start = 5;
  decode.compute_passes = 2;
  decode.wall_ns = 50;
  decode.setup_ns = 20;
  decode.contaminated = true;
  // The second record carries the prefill phase although it arrives in the decode pass. Stages are
  // merged by the record's own key, so it joins the earlier prefill entry and brings its calls to
  // 2.
  decode.stages = {rec(ProfilePhase::Decode, 0, ProfileStage::AttnNorm, std::nullopt),
                   rec(ProfilePhase::Prefill, 0, ProfileStage::PostFfnNorm, std::nullopt)};
  aggregate_pass(p, prefill);
  aggregate_pass(p, decode);

  EXPECT_EQ(p.forward_count, 2u);
  EXPECT_EQ(p.prefill_forwards, 1u);
  EXPECT_EQ(p.decode_forwards, 1u);
  EXPECT_EQ(p.min_batch_size, 1u);
  EXPECT_EQ(p.max_batch_size, 5u);
  EXPECT_EQ(p.max_current_pos, 5u);
  // The length is start plus rows: 0 + 5 for the prefill and 5 + 1 for the decode, so the larger
  // is 6.
  EXPECT_EQ(p.max_seq_len, 6u);
  EXPECT_EQ(p.setup_wall_ns_sum, 120u);  // the prefill had no setup time: its wall time counts
  EXPECT_EQ(p.dropped_measurements, 1u);
  EXPECT_TRUE(p.contaminated);
  EXPECT_FALSE(p.counter_overflow);

  // No path is needed, since the summary record is built and inspected here without being written.
  auto sink = ProfileSink::create(std::nullopt, false);
  auto record = generation_summary_record(*sink, 9, "complete", 1, p);
  std::vector<std::string> order;
  for (const auto& s : record["stages"]) {
    order.push_back(std::string(s["phase"]) + ":" + (s["layer"].is_null() ? "-" : std::to_string(int(s["layer"]))) +
                    ":" + std::string(s["stage"]));
  }
  // Prefill precedes decode, and within a phase the entry without a layer precedes layer 0. The
  // lm_head stage was added last in its pass yet comes out first.
  EXPECT_EQ(order, (std::vector<std::string>{"prefill:-:lm_head", "prefill:0:post_ffn_norm",
                                             "prefill:1:attn_norm", "decode:0:attn_norm"}));
  const auto& twice = record["stages"][1]["totals"];
  EXPECT_EQ(twice["calls"], 2);
  // Neither of the two calls had a GPU time, so the sum is null and not 0, which would read as a
  // measured zero.
  EXPECT_TRUE(twice["gpu_ns_sum"].is_null());
  EXPECT_EQ(twice["missing_gpu"], nlohmann::json({{"host_only", 2}}));
  EXPECT_EQ(record["stages"][0]["totals"]["gpu_ns_sum"], 3);
  EXPECT_EQ(record["submissions"].size(), 3u);
}

TEST(ProfileAggregation, SaturationAndTheStageTableLimit) {
  GenerationProfile p;
  // One below the maximum, so adding 5 dispatches would wrap to a small number. The counter has to
  // stop at the maximum and raise the overflow flag.
  p.dispatch_count = std::numeric_limits<std::uint64_t>::max() - 1;
  PassReport pass;
  pass.dispatches = 5;
  // Every layer number makes a new key, three more than the table holds, and those three are
  // counted as dropped.
  for (std::uint32_t l = 0; l < kMaxStageEntries + 3; ++l) {
    pass.stages.push_back(rec(ProfilePhase::Decode, l, ProfileStage::Qkv, 1));
  }
  aggregate_pass(p, pass);
  EXPECT_EQ(p.dispatch_count, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(p.counter_overflow);
  EXPECT_EQ(p.stages.size(), kMaxStageEntries);
  EXPECT_EQ(p.dropped_measurements, 3u);
  // An existing key is still updated when the table is full.
  PassReport again;
  again.stages = {rec(ProfilePhase::Decode, 0, ProfileStage::Qkv, 1)};
  aggregate_pass(p, again);
  // The keys differ only in their layer, so the first entry is layer 0, the one just repeated.
  EXPECT_EQ(p.stages.begin()->second.calls, 2u);
  EXPECT_EQ(p.dropped_measurements, 3u);
}

}  // namespace
}  // namespace vellumar::observe
