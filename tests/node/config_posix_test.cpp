// The configuration file's POSIX permission bits: the folder and the file are the
// owner's alone, and so is a broken file kept aside.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "config_fixture.h"
#include "sys/host.h"

namespace cuebolt::node {
namespace {

// Returns only the permission bits. The 07777 mask drops the file type but keeps setuid, setgid
// and sticky, so a comparison with 0600 also fails if one of those is set. The expectation does
// not stop the test: after a failed stat the zeroed struct gives mode 0, which matches no mode
// expected here.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(ConfigTest, UnreadableFileIsKeptAsBrokenAndDefaultsWritten) {
  struct Case {
    const char* content;
    bool broken;
  } cases[] = {
      {"{", true},
      {"", true},
      {"[]", true},
      {R"({"httpPort":"40404"})", true},  // a value of the wrong type
      {R"({"httpPort":1.5})", true},
      {R"({"httpPort":4.0e19})", true},  // whole, but past the 64-bit range
      {R"({"httpPort":-4.0e19})", true},
      {R"({"rules":[{"key":"a","layer":"1","clip":1}]})", true},
      {R"({"songNames":["1"]})", true},
      {R"({"group":"x"} trailing)", true},
      {"null", false},
      {R"({"group":"x","unknown":[1]})", false},
  };
  // Each case gets a folder of its own, so neither the defaults written for one content nor its
  // kept copy can reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir d;
    writeFileAtomic(d.path() / "config.json", c.content, 0600);
    // An earlier kept copy is already there. A broken file must replace it with its own bytes,
    // while a readable one must leave "old" untouched, so one file shows both outcomes.
    writeFileAtomic(d.path() / "config.json.broken", "old", 0600);

    auto store = loadConfig(d.path());
    Config got = store->get();
    EXPECT_TRUE(isHex(got.nodeId, 16));
    Json file = parseJSON(readFile(d.path() / "config.json"));
    // The id is made during the load, so finding the same one in the file shows that the record in
    // memory was also saved.
    EXPECT_EQ(file["nodeId"], got.nodeId);
    if (c.broken) {
      EXPECT_EQ(readFile(d.path() / "config.json.broken"), c.content);
      EXPECT_EQ(modeOf(d.path() / "config.json.broken"), 0600u);
      EXPECT_EQ(file["group"], "cbt");
      EXPECT_EQ(file["httpPort"], 40404);
    } else {
      EXPECT_EQ(readFile(d.path() / "config.json.broken"), "old");
    }
  }
}

TEST_F(ConfigTest, FreshFolderGetsDefaultsWrittenInKeyOrder) {
  // Neither level exists yet, so the load has to make both, and each is checked for 0700.
  fs::path dir = tmp.path() / "a" / "b";
  auto store = loadConfig(dir);
  Config c = store->get();
  EXPECT_TRUE(isHex(c.nodeId, 16)) << c.nodeId;
  EXPECT_TRUE(isHex(c.sessionKey, 64)) << c.sessionKey;
  EXPECT_EQ(modeOf(tmp.path() / "a"), 0700u);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir / "config.json"), 0600u);

  std::string want = R"({
  "nodeId": "@id",
  "nodeName": "@host",
  "group": "cbt",
  "httpPort": 40404,
  "discoveryPort": 40404,
  "useResolume": true,
  "resolumeHost": "127.0.0.1",
  "resolumePort": 8080,
  "mediaRoot": "/home/crew/Cuebolt/Media",
  "receive": true,
  "autoApply": true,
  "livePolicy": "wait",
  "restoreSettings": true,
  "keepSelection": true,
  "copyLocal": false,
  "speedLimitMBps": 300,
  "manualPeers": null,
  "excluded": null,
  "boxes": 1,
  "watchEnabled": false,
  "watchPath": "",
  "rules": null,
  "rescanMinutes": 10,
  "autostart": false,
  "lowPriority": true,
  "noRealtime": false,
  "noSameFile": false,
  "noRelay": false,
  "locked": false,
  "lockedSlots": null,
  "keepClipName": true,
  "saveBeside": false,
  "holdMismatch": true,
  "dxvOnly": true,
  "guestPass": "",
  "guestOff": false,
  "adminPass": "",
  "sessionKey": "@key",
  "songNames": null
})";
  // The id, host name and key differ between runs or machines, so they are filled in from the
  // loaded record and the host. Each length must equal its marker's: 3 for "@id", 5 for "@host", 4
  // for "@key".
  want.replace(want.find("@id"), 3, c.nodeId);
  want.replace(want.find("@host"), 5, sys::hostname());
  want.replace(want.find("@key"), 4, c.sessionKey);
  EXPECT_EQ(readFile(dir / "config.json"), want);

  // A second load reads the same record back and writes the same bytes.
  auto again = loadConfig(dir);
  EXPECT_EQ(again->get().nodeId, c.nodeId);
  EXPECT_EQ(readFile(dir / "config.json"), want);
}

}  // namespace
}  // namespace cuebolt::node
