// Share probes against POSIX file permissions and the system's own error texts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "shares_fixture.h"

namespace cuebolt::node {
namespace {

TEST_F(Shares, ProbesTellFoldersFilesAndMissingPathsApartAndLeaveNothingBehind) {
  std::ofstream(tmp / "file") << "x";
  for (auto probe : {&writable, &statDir}) {
    EXPECT_EQ(errorOf([&] { probe(p("z/Show"), kShareProbeLimit, Context::background()); }), "");
    EXPECT_EQ(errorOf([&] { probe("\\\\10.0.1.5\\Clips\\Show", kShareProbeLimit, Context::background()); }),
              "");  // through the mount
    EXPECT_EQ(errorOf([&] { probe(p("file"), kShareProbeLimit, Context::background()); }), "không phải thư mục");
    EXPECT_EQ(errorOf([&] { probe(p("gone"), kShareProbeLimit, Context::background()); }), "No such file or directory");
  }
  EXPECT_EQ(entries("z/Show"), 0u);
  EXPECT_EQ(entries("y/Show"), 0u);
  if (::geteuid() != 0) {  // root writes into a read-only folder anyway
    ::chmod(p("n").c_str(), 0555);
    EXPECT_EQ(errorOf([&] { writable(p("n"), kShareProbeLimit); }), "Permission denied");
    EXPECT_EQ(errorOf([&] { statDir(p("n"), kShareProbeLimit); }), "");
    ::chmod(p("n").c_str(), 0755);
  }
}

}  // namespace
}  // namespace cuebolt::node
