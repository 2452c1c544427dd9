/*
 * Tests derive from Naming, which pins the zone so that kCreated reads as kStamp in local time,
 * and build a Fixture inside the test body. They change the job, env.cfg and env.dead between
 * calls to the landing, then check the returned paths, env.warnings and env.tested.
 */
#pragma once
// The landing tests' fixture: a fixed time zone, a temporary media folder and a
// landing over a fake environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ids.h"
#include "harness/harness.h"
#include "node/receive/naming.h"
#include "transfer/hash.h"

namespace cuebolt::node {

// 2026-03-05 09:07:30 in a zone seven hours east of UTC, without daylight saving.
inline constexpr int64_t kCreated = 1772676450000;
inline constexpr const char* kStamp = "05.03.2026 09h07p";

// Fixes the local time zone for a test and puts it back afterwards.
class Naming : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) oldTZ_ = tz;
    // POSIX zone strings count west as positive, so -7 is seven hours east: 02:07:30 UTC becomes
    // 09:07:30. The C library picks the change up at tzset().
    test::setEnv("TZ", "ICT-7");
    ::tzset();
  }
  void TearDown() override {
    if (oldTZ_)
      test::setEnv("TZ", *oldTZ_);
    else
      test::unsetEnv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, so TearDown unsets it rather than leaving an empty value.
  std::optional<std::string> oldTZ_;
};

struct TmpDir {
  fs::path path = fs::temp_directory_path() / ("cbt-naming-" + newId());
  TmpDir() { fs::create_directories(path); }
  ~TmpDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

inline void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// The fingerprint comes from a real scratch file, deleted on return; the default data gives size
// 9.
inline FileSpec fileSpecOf(const std::string& name, const std::string& data = "new bytes") {
  FileSpec f;
  f.name = name;
  f.size = static_cast<int64_t>(data.size());
  TmpDir d;
  writeFile(d.path / "x", data);
  f.fp = transfer::fingerprint(d.path / "x").fp;
  return f;
}

struct FakeEnv : Landing::Env {
  LandingConfig cfg;
  std::vector<std::string> warnings;
  std::set<std::string> dead;  // folders whose tests fail
  std::vector<std::pair<std::string, Duration>> tested;
  LandingConfig config() override { return cfg; }
  void warn(const std::string& m) override { warnings.push_back(m); }
  void statDir(const std::string& d, Duration limit) override {
    // Recorded before the failure, so a test can check the time limit of a refused folder too.
    tested.emplace_back(d, limit);
    if (dead.count(d)) throw Error("thư mục không trả lời (mạng / ổ chia sẻ bị ngắt?)");
  }
  void writable(const std::string& d, Duration limit) override {
    tested.emplace_back(d, limit);
    if (dead.count(d)) throw Error("not writable");
  }
  std::string shortErr(const std::exception& e) override { return "short: " + errorText(e); }
};

struct Fixture {
  TmpDir d;
  FakeEnv env;
  NameBook book;
  // Holds on to env and book, so both must be declared above it.
  Landing land{env, book};
  Job job;
  Fixture() {
    env.cfg.nodeId = "me";
    env.cfg.mediaRoot = (d.path / "media").string();
    job.id = "j";
    job.created = kCreated;
    job.stamp = kStamp;
    job.origin.name = "Stage";
  }
  fs::path media() const { return d.path / "media"; }
};

}  // namespace cuebolt::node
