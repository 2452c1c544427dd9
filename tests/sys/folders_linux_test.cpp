/*
 * Checks the folder choices, the free space figure and the lowered priority against the real
 * system, with temporary folders, statvfs and live threads. EnvVar steers the folder and mount
 * lookups by changing the environment of the whole process and putting it back at the end of its
 * scope. Tests whose conditions the machine cannot meet, such as root rights or a separate
 * /dev/shm, are skipped, in one case after its first checks have run.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/ids.h"
#include "sys/folders.h"
#include "harness/harness.h"
#include "sys/host.h"
#include "sys/mounts.h"

namespace cuebolt::sys {
namespace {

namespace fs = std::filesystem;

using cuebolt::test::TempDir;

// Sets (or unsets, for nullopt) an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied at once, because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Not copied, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

using Env = std::optional<std::string>;

TEST(ConfigDirTest, FollowsTheOrderOfItsSources) {
  TempDir tmp;
  std::string uid = std::to_string(::geteuid());
  // nullopt leaves a variable unset, while "" sets it to nothing. The expected values also fix the
  // joining: "/h//" gives "/h/.config/Cuebolt", whereas BOLTCUE_HOME comes back unchanged, even as
  // "rel/../dir".
  struct Case {
    const char* reason;
    Env home, xdg, userHome;
    std::string want;
  } cases[] = {
      {"BOLTCUE_HOME wins and stays as written", "rel/../dir", "/x", "/h", "rel/../dir"},
      {"an empty BOLTCUE_HOME counts as unset", "", "/x/y", "/h", "/x/y/Cuebolt"},
      {"XDG_CONFIG_HOME when absolute", std::nullopt, "/x/y/", "/h", "/x/y/Cuebolt"},
      {"a relative XDG_CONFIG_HOME is ignored", std::nullopt, "rel", "/h", "/h/.config/Cuebolt"},
      {"else HOME/.config", std::nullopt, std::nullopt, "/h//", "/h/.config/Cuebolt"},
      {"else the per-user temporary folder", std::nullopt, std::nullopt, std::nullopt,
       (tmp.path() / ("Cuebolt-" + uid)).string()},
  };
  // Keeps the folder of the last case inside the test's own directory.
  EnvVar tmpdir("TMPDIR", tmp.path().string());
  for (const auto& c : cases) {
    EnvVar a("BOLTCUE_HOME", c.home), b("XDG_CONFIG_HOME", c.xdg), d("HOME", c.userHome);
    EXPECT_EQ(configDir(), c.want) << c.reason;
  }
}

TEST(ConfigDirTest, TemporaryFolderIsPrivateAndRefusedWhenNotOurs) {
  TempDir tmp;
  EnvVar tmpdir("TMPDIR", tmp.path().string());
  EnvVar a("BOLTCUE_HOME", std::nullopt), b("XDG_CONFIG_HOME", std::nullopt), d("HOME", std::nullopt);
  fs::path dir = tmp.path() / ("Cuebolt-" + std::to_string(::geteuid()));

  ASSERT_EQ(configDir(), dir.string());
  struct stat st {};
  // lstat does not follow links, so the mode is that of the entry itself.
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(configDir(), dir.string()) << "an existing folder of ours is taken as it is";

  // A link planted in the shared folder could point anywhere.
  fs::remove(dir);
  // The link gets an existing target of our own, so the refusal is due to the link and not to a
  // missing folder.
  fs::create_directory(tmp.path() / "elsewhere");
  fs::create_directory_symlink(tmp.path() / "elsewhere", dir);
  EXPECT_THROW(configDir(), Error);
  fs::remove(dir);

  fs::create_directory(dir);
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  // The name is still the expected one, but the owner is now user 65534 instead of the effective
  // user 0.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  EXPECT_THROW(configDir(), Error);
}

TEST(DefaultMediaRootTest, HomeElseConfigFolder) {
  {
    EnvVar h("HOME", "/home/crew/");
    EXPECT_EQ(defaultMediaRoot(), "/home/crew/Cuebolt/Media");
  }
  // Below the config folder just "Media" is added, without the "Cuebolt" level used under HOME.
  EnvVar h("HOME", std::nullopt), c("BOLTCUE_HOME", "/srv/cbt");
  EXPECT_EQ(defaultMediaRoot(), "/srv/cbt/Media");
}

TEST(ExeTest, IsTheResolvedPathOfThisProgram) {
  fs::path program = exe();
  EXPECT_TRUE(program.is_absolute());
  EXPECT_EQ(program.filename(), "sys_tests");
  // A path equal to its canonical form has no links or dot parts left in it.
  EXPECT_EQ(fs::canonical(program), program);
}

TEST(DiskFreeTest, MissingPathIsAnsweredForItsNearestFolder) {
  TempDir tmp;
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(tmp.path().c_str(), &vfs), 0);
  // f_bavail leaves out blocks reserved for root and counts in units of f_frsize.
  uint64_t direct = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  uint64_t viaMissing = diskFree((tmp.path() / "not" / "yet" / "clip.mov").string());
  // Other programs may write in between; the figure must be the same drive's.
  uint64_t diff = direct > viaMissing ? direct - viaMissing : viaMissing - direct;
  EXPECT_GT(viaMissing, 0u);
  // The tolerance is 256 MiB.
  EXPECT_LT(diff, uint64_t{256} << 20);
}

// A share's network path is measured on the mount it resolves to, not below the
// working folder. The mount here is /dev/shm, a file system of its own.
TEST(DiskFreeTest, AShareIsMeasuredOnItsMount) {
  struct stat shm {}, cwd {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(".", &cwd) != 0 || shm.st_dev == cwd.st_dev)
    GTEST_SKIP() << "no /dev/shm on a file system of its own";
  auto bytesOf = [](const char* path) {
    struct statvfs vfs {};
    EXPECT_EQ(::statvfs(path, &vfs), 0) << path;
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  };
  auto near = [](uint64_t a, uint64_t b) { return (a > b ? a - b : b - a) < (uint64_t{64} << 20); };
  const uint64_t onShm = bytesOf("/dev/shm");
  // With less than 64 MiB between them, a figure taken from the wrong file system would pass
  // unnoticed.
  if (near(onShm, bytesOf("."))) GTEST_SKIP() << "both file systems have the same room";
  EnvVar mounts("BOLTCUE_TEST_MOUNTS", "/dev/shm=//10.1.2.3/Clips");
  // Called before and after the checks, so that mounts remembered earlier do not hide the variable
  // and the test's mount does not outlast it.
  systemMounts().forget();
  // Either kind of slash and either case of the share name must find the mount, with folders below
  // it that need not exist.
  for (auto path : {"\\\\10.1.2.3\\clips\\Cuebolt", "//10.1.2.3/Clips/Cuebolt/Song 1"})
    EXPECT_TRUE(near(diskFree(path), onShm)) << path;
  try {
    diskFree("\\\\10.9.9.9\\Clips\\Cuebolt");
    ADD_FAILURE() << "a share not mounted here was measured";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(ErrShareNotMounted)) << e.text();
  }
  systemMounts().forget();
}

TEST(LowerPriorityTest, LowersEveryThreadButNeverRaises) {
  errno = 0;
  if (::getpriority(PRIO_PROCESS, 0) >= 10) GTEST_SKIP() << "already running below normal";

  std::mutex mu;
  std::condition_variable cv;
  pid_t lowTid = 0, otherTid = 0;
  bool done = false;
  auto park = [&](pid_t& tid, int nice) {
    std::unique_lock lk(mu);
    tid = ::gettid();
    // On Linux this sets the nice value of a single thread, which is why lowerPriority has to
    // reach each one.
    if (nice) ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
    cv.notify_all();
    cv.wait(lk, [&] { return done; });
  };
  std::jthread other([&] { park(otherTid, 0); });
  std::jthread low([&] { park(lowTid, 15); });
  {
    std::unique_lock lk(mu);
    // park holds the lock from storing its id until it waits, so once both ids are seen the nice
    // value 15 is set too.
    cv.wait(lk, [&] { return lowTid != 0 && otherTid != 0; });
  }

  lowerPriority();

  // A higher nice value means a lower priority: threads below 10 go to 10, and the one at 15
  // stays. This thread keeps its 10 after the test.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), 10);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(otherTid)), 10);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(lowTid)), 15);
  {
    std::lock_guard lk(mu);
    // The threads are joined when they go out of scope, before mu and cv are destroyed, and would
    // never end without this.
    done = true;
  }
  cv.notify_all();
}

}  // namespace
}  // namespace cuebolt::sys
