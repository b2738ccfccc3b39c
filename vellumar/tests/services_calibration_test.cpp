#include "vellumar/runtime/calibration.hpp"
#include "vellumar/runtime/forward.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace vellumar::runtime {
namespace {

namespace fs = std::filesystem;

class Calibration : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("s1_calibration_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "tdr-calibration.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& text) { std::ofstream(path_) << text; }
  std::string read() {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
  fs::path path_;
};

const char* kWith300 = R"({"version": 1, "gpu": "x", "last_updated": "2026-01-01", "extra": true,
  "pipelines": {"head_blob": {"2048": {"safe_workgroups": 300, "measured_ms": 1.5, "budget_ms": 2.0}}}})";

TEST_F(Calibration, PathFromTheEnvironment) {
  setenv("VELLUMAR_CACHE_DIR", dir_.c_str(), 1);
  EXPECT_EQ(tdr_calibration_path(), dir_ / "tdr-calibration.json");
  unsetenv("VELLUMAR_CACHE_DIR");
  setenv("LOCALAPPDATA", "/some/local", 1);
  EXPECT_EQ(tdr_calibration_path(), fs::path("/some/local/Vellumar/tdr-calibration.json"));
  unsetenv("LOCALAPPDATA");
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const std::string saved_home = home ? home : "";
  const std::string saved_xdg = xdg ? xdg : "";
  if (home != nullptr) {
    // An absolute XDG_CACHE_HOME is the base; a relative one is ignored.
    setenv("XDG_CACHE_HOME", "/some/cache", 1);
    EXPECT_EQ(tdr_calibration_path(), fs::path("/some/cache/Vellumar/tdr-calibration.json"));
    setenv("XDG_CACHE_HOME", "relcache", 1);
    EXPECT_EQ(tdr_calibration_path(), fs::path(home) / ".cache" / "Vellumar" / "tdr-calibration.json");
    unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(tdr_calibration_path(), fs::path(home) / ".cache" / "Vellumar" / "tdr-calibration.json");
  }
  // No folder private to this user: no cache at all (a shared temporary
  // folder could be prepared by another user).
  unsetenv("HOME");
  unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(tdr_calibration_path(), fs::path());
  EXPECT_EQ(safe_workgroups(tdr_calibration_path(), "head_blob", 2048), 512u);
  EXPECT_FALSE(write_calibration(tdr_calibration_path(), CalibrationCache{}));
  if (home) setenv("HOME", saved_home.c_str(), 1);
  if (xdg) setenv("XDG_CACHE_HOME", saved_xdg.c_str(), 1);
}

TEST_F(Calibration, ALinkAtThePathIsNotFollowed) {
  const fs::path victim = dir_ / "victim.txt";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, path_);
  EXPECT_EQ(safe_workgroups(path_, "head_blob", 2048), 512u);
  std::stringstream kept;
  kept << std::ifstream(victim).rdbuf();
  EXPECT_EQ(kept.str(), "keep");
  EXPECT_TRUE(fs::is_symlink(path_));
}

TEST_F(Calibration, WrittenPrivatelyByReplacingTheWholeFile) {
  write(kWith300);
  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(safe_workgroups(path_, "head_blob", 4096), 512u);
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // The new contents arrived whole and no temporary file is left behind.
  EXPECT_EQ(parse_calibration(read())->pipelines["head_blob"].size(), 2u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(Calibration, OnlyASmallRegularFileIsRead) {
  // A FIFO at the path: answered at once, never waited on.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  auto answer = std::async(std::launch::async, [&] { return safe_workgroups(path_, "head_blob", 2048); });
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "reading the calibration FIFO blocked";
    ::close(::open(path_.c_str(), O_WRONLY | O_NONBLOCK));  // ends the blocked read
  }
  EXPECT_EQ(answer.get(), 512u);
  fs::remove(path_);
  // A valid file beyond the size cap counts as absent, and is left as it
  // is: written back from what could be read, its entries would be lost.
  const std::string large = std::string(kMaxCalibrationBytes, ' ') + kWith300;
  write(large);
  EXPECT_EQ(safe_workgroups(path_, "head_blob", 2048), 512u);
  EXPECT_EQ(read(), large);
}

// Where the default cannot be stored, the lookup fails at every forward pass;
// its notice is written once.
TEST_F(Calibration, TheNoticeOfAMissingEntryIsWrittenOnce) {
  write("not a folder");
  ASSERT_EQ(::setenv("VELLUMAR_CACHE_DIR", path_.c_str(), 1), 0);  // a file: nothing can be stored below it
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(head_safe_workgroups(4096), 512u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("VELLUMAR_CACHE_DIR");
  EXPECT_EQ(err,
            "[TDR-CAL] no calibration for head_blob dim=4096; using conservative default 512 WGs. Run "
            "--recalibrate-tdr after timestamp queries land for optimal splitting.\n");
}

TEST_F(Calibration, AStoredEntryIsUsedWithoutAWrite) {
  write(kWith300);
  EXPECT_EQ(safe_workgroups(path_, "head_blob", 2048), 300u);
  EXPECT_EQ(read(), kWith300);
}

// A pass reuses what the last one read only while the file is unchanged:
// rewritten in place with the same size, or replaced by another file, it
// is read again. (The file is first left alone for longer than the window
// in which a just-changed file is always read again.)
TEST_F(Calibration, EachPassSeesTheFileAsItIsNow) {
  write(kWith300);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(safe_workgroups(path_, "head_blob", 2048), 300u);
  EXPECT_EQ(safe_workgroups(path_, "head_blob", 2048), 300u);
  std::string same_size = kWith300;
  same_size.replace(same_size.find("300"), 3, "301");
  write(same_size);
  EXPECT_EQ(safe_workgroups(path_, "head_blob", 2048), 301u);
  const fs::path other = dir_ / "other.json";
  std::string replaced = kWith300;
  replaced.replace(replaced.find("300"), 3, "302");
  std::ofstream(other) << replaced;
  fs::rename(other, path_);
  EXPECT_EQ(safe_workgroups(path_, "head_blob", 2048), 302u);
  fs::remove(path_);
  EXPECT_EQ(safe_workgroups(path_, "head_blob", 2048), 512u);
}

TEST_F(Calibration, AMissingEntryGetsTheDefaultAndIsWrittenBackWithTheOthers) {
  write(kWith300);
  EXPECT_EQ(safe_workgroups(path_, "head_blob", 4096), 512u);
  auto cache = parse_calibration(read());
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->gpu, "x");
  EXPECT_EQ(cache->pipelines["head_blob"]["2048"], (PipelineCalibration{300, 1.5, 2.0}));
  EXPECT_EQ(cache->pipelines["head_blob"]["4096"], (PipelineCalibration{512, 0.0, 0.0}));
  // Now it is found.
  EXPECT_EQ(safe_workgroups(path_, "head_blob", 4096), 512u);
}

TEST_F(Calibration, AnUnusableFileCountsAsAbsent) {
  for (const char* text : {
           R"({"version": 1, "gpu": "x", "pipelines": {"head_blob": {"64": {"safe_workgroups": 3, "measured_ms": 0, "budget_ms": 0}}}})",
           R"({"version": 1, "gpu": "x", "last_updated": "", "pipelines": {"head_blob": {"64": {"safe_workgroups": 3}}}})",
           "not json",
           R"({"version": -1, "gpu": "x", "last_updated": "", "pipelines": {}})",
       }) {
    SCOPED_TRACE(text);
    write(text);
    EXPECT_EQ(safe_workgroups(path_, "head_blob", 64), 512u);
    CalibrationCache fresh;
    fresh.pipelines["head_blob"]["64"] = PipelineCalibration{512, 0.0, 0.0};
    EXPECT_EQ(parse_calibration(read()), fresh);
  }
}

TEST_F(Calibration, IndentedOutputInDeclarationOrder) {
  CalibrationCache c;
  c.pipelines["head_blob"]["2048"] = PipelineCalibration{512, 0.0, 0.0};
  EXPECT_EQ(serialize_calibration(c),
            "{\n"
            "  \"version\": 1,\n"
            "  \"gpu\": \"unknown\",\n"
            "  \"last_updated\": \"\",\n"
            "  \"pipelines\": {\n"
            "    \"head_blob\": {\n"
            "      \"2048\": {\n"
            "        \"safe_workgroups\": 512,\n"
            "        \"measured_ms\": 0.0,\n"
            "        \"budget_ms\": 0.0\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST_F(Calibration, AFailedWriteIsIgnored) {
  // The parent "folder" is a file: nothing can be created under it.
  write("x");
  const fs::path blocked = path_ / "sub" / "tdr-calibration.json";
  EXPECT_FALSE(write_calibration(blocked, CalibrationCache{}));
  EXPECT_EQ(safe_workgroups(blocked, "head_blob", 2048), 512u);
}

}  // namespace
}  // namespace vellumar::runtime
