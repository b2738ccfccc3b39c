/*
 * Keeps a private npm project in the build tree in step with the one in the source tree. Each call
 * probes for npm, takes an exclusive lock, refreshes the scripts, and reinstalls only if the
 * installed state differs from the source lock file. The lock serialises installers across
 * processes, while readers do not take it, which is why scripts are swapped in by rename. Failures
 * of npm come back in the outcome, whose default value means installed.
 */
#include "support/reference_packages.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tarviktok::testing {

namespace fs = std::filesystem;

namespace {
// A file that cannot be opened reads as an empty string, so callers test for existence before
// comparing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

fs::path reference_dir(const fs::path& binary_dir) { return binary_dir / "tarviktok-reference"; }

InstallOutcome install_reference_packages(const fs::path& source_dir, const fs::path& dir) {
  using Status = InstallOutcome::Status;
  if (std::system("npm --version > /dev/null 2>&1") != 0) return {Status::Unreachable, "npm is not installed"};
  const fs::path src = source_dir / "tarviktok" / "tests" / "reference";
  fs::create_directories(dir);
  const int lock = ::open((dir / ".lock").c_str(), O_CREAT | O_RDWR, 0644);
  if (lock < 0) return {Status::Failed, "cannot create the install lock in " + dir.string()};
  ::flock(lock, LOCK_EX);
  InstallOutcome outcome;
  // Other test processes may be reading these files right now (they run the
  // dump outside the lock): replace a file only when it changed, and then by
  // renaming a complete copy over it.
  for (const char* f : {"package.json", "corpus.js", "dump.js"}) {
    if (fs::exists(dir / f) && slurp(dir / f) == slurp(src / f)) continue;
    // The process id keeps temporary names apart, and staying in the same directory lets the
    // rename replace the target in one step.
    const fs::path tmp = dir / (std::string(f) + ".tmp." + std::to_string(::getpid()));
    fs::copy_file(src / f, tmp, fs::copy_options::overwrite_existing);
    fs::rename(tmp, dir / f);
  }
  // The copied lock file records which versions were last installed.
  const bool current = fs::exists(dir / "node_modules" / "@lenml" / "tokenizers") &&
                       fs::exists(dir / "package-lock.json") &&
                       slurp(dir / "package-lock.json") == slurp(src / "package-lock.json");
  if (!current) {
    fs::copy_file(src / "package-lock.json", dir / "package-lock.json", fs::copy_options::overwrite_existing);
    const std::string cmd = "cd '" + dir.string() + "' && npm ci --no-audit --no-fund > npm-ci.log 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      // The new lock file is already in place, so removing node_modules is what makes the next
      // call try again instead of taking the failed install for current.
      fs::remove_all(dir / "node_modules");
      const std::string log = (dir / "npm-ci.log").string();
      // The ping tells a broken install from a missing network.
      const std::string ping = "cd '" + dir.string() + "' && npm ping > /dev/null 2>&1";
      if (std::system(ping.c_str()) == 0) {
        outcome = {Status::Failed, "npm ci failed although the registry answers; see " + log};
      } else {
        outcome = {Status::Unreachable, "the npm registry is unreachable (npm ci failed; see " + log + ")"};
      }
    }
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return outcome;
}

fs::path package_model_file(const fs::path& dir, const std::string& short_name, const std::string& file) {
  return dir / "node_modules" / "@lenml" / ("tokenizer-" + short_name) / "models" / file;
}

}  // namespace tarviktok::testing
