/*
 * Takes the node's configuration record through load, sanitizing, change, save and reload, mostly
 * by placing a config.json in a temporary folder, calling loadConfig and reading back the file it
 * leaves. The store that comes back is then changed through update or setId, and the record in
 * memory is checked apart from the file, because the two can differ after a failed save. A few
 * tests need no store and work directly on toOJson, fromJSON and the song and slot key helpers.
 */
#include "node/common/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "base/ids.h"
#include "config_fixture.h"
#include "harness/harness.h"
#include "sys/host.h"

namespace cuebolt::node {
namespace {

// A default record leaves out keys such as selfOff, links and remotes, so each of these must be
// given a value before the full order can be seen. A new key has to be added both to the record
// here and to the expected list, at the place where it is written.
TEST_F(ConfigTest, EveryKeyIsWrittenInOrderWhenSet) {
  Config c = defaultConfig();
  c.excluded.emplace();  // read as [] and never rebuilt: stays []
  c.selfOff = c.lockDrop = c.lockCopy = c.agentless = true;
  c.copyExcluded = {"p"};
  c.boxes = 1;
  // Given out of order on purpose: the map writes its keys by byte value, so "B" comes first, then
  // "a", then "b".
  c.links = {{"b", "wifi"}, {"B", "direct"}, {"a", "other"}};
  c.songNames.emplace();  // empty but present: {}
  c.remotes = {RemoteRes{"r1", "Máy A", {}, 8080, {"\\\\srv\\x"}, "D:\\Show", false},
               RemoteRes{"r2", "Máy B", {"10.0.0.5"}, 8081, {}, "", true}};
  c.resolumeAlt = {"h2"};
  c.shareLocal = {"/mnt/x"};
  c.shareRemote = "D:\\x";
  c.rules = {Rule{"intro", 1, 2}};

  // The parsed copy serves only for checking values. Key order is read from the OJson value,
  // before any parsing could rearrange it.
  Json j = parseJSON(dumpJSONIndent(toOJson(c)));
  OJson o = toOJson(c);
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> want = {
      "nodeId", "nodeName", "group", "httpPort", "discoveryPort", "useResolume",
      "resolumeHost", "resolumePort", "mediaRoot", "receive", "autoApply", "livePolicy",
      "restoreSettings", "keepSelection", "copyLocal", "speedLimitMBps", "manualPeers",
      "excluded", "selfOff", "copyExcluded", "boxes", "links", "lockDrop", "lockCopy",
      "watchEnabled", "watchPath", "rules", "rescanMinutes", "autostart", "lowPriority",
      "noRealtime", "noSameFile", "noRelay", "locked", "lockedSlots", "keepClipName",
      "saveBeside", "holdMismatch", "dxvOnly", "guestPass", "guestOff", "adminPass",
      "sessionKey", "songNames", "remotes", "agentless", "resolumeAlt", "shareLocal",
      "shareRemote"};
  EXPECT_EQ(keys, want);

  EXPECT_EQ(j["excluded"], Json::array());
  EXPECT_EQ(j["songNames"], Json::object());
  EXPECT_EQ(dumpJSON(o["links"]), R"({"B":"direct","a":"other","b":"wifi"})");
  EXPECT_EQ(dumpJSON(o["rules"]), R"([{"key":"intro","layer":1,"clip":2}])");
  // The two remotes cover both shapes of each optional part. An empty hosts or share list is
  // written as null, not [], and "off" appears only when it is true, so r1 has no such key.
  EXPECT_EQ(dumpJSON(o["remotes"]),
            R"([{"id":"r1","name":"Máy A","hosts":null,"port":8080,"share":["\\\\srv\\x"],)"
            R"("remoteDir":"D:\\Show"},{"id":"r2","name":"Máy B","hosts":["10.0.0.5"],)"
            R"("port":8081,"share":null,"remoteDir":"","off":true}])");
}

// Every sanitize rule, as a file on disk that is loaded and written back. `want`
// lists the keys to check in the written file: "@host" and "@media" stand for the
// defaults, "<absent>" for a key left out.
TEST_F(ConfigTest, LoadSanitizesEveryField) {
  // Builds numbered entries: list("h", 3) gives h0, h1, h2. A capped result can then be written as
  // the same call with a smaller count.
  auto list = [](const std::string& prefix, int n) {
    Json a = Json::array();
    for (int i = 0; i < n; ++i) a.push_back(prefix + std::to_string(i));
    return a;
  };
  Json manyLinks = Json::object();
  // Starting at 100 keeps all the names at three digits, n100 to n169, so the 70 keys are distinct
  // and valid and only the cap of 64 can remove some.
  for (int i = 0; i < 70; ++i) manyLinks["n" + std::to_string(100 + i)] = "ethernet";
  Json manyRemotes = Json::array();
  for (int i = 0; i < 20; ++i) manyRemotes.push_back({{"id", "r" + std::to_string(10 + i)}});
  Json manySongs = Json::object();
  // Keys 0 to 2099 have at most four digits and are therefore valid song keys, so the loss of 100
  // entries comes from the cap alone.
  for (int i = 0; i < 2100; ++i) manySongs[std::to_string(i)] = "t";

  struct Case {
    Case(const char* r, Json in, Json w, std::function<void(const Json&)> e = nullptr)
        : reason(r), input(std::move(in)), want(std::move(w)), extra(std::move(e)) {}
    const char* reason;
    Json input;
    // Only the keys named here are compared; other keys in the written file may hold anything
    // without failing the case.
    Json want;
    // For results that no fixed value can describe, such as a generated key or the size of a
    // capped list. Left empty, it is skipped.
    std::function<void(const Json& file)> extra;
  };
  auto j = [](const char* s) { return Json::parse(s); };
  // Some inputs sit just beside a rule. Port 4294976296 is 2^32 + 9000, so narrowing it to 32 bits
  // before the range check would turn it into the valid port 9000 instead of the default 8080. The
  // name of 45 "ấ" is cut to 40 characters, not bytes, as each takes several bytes in UTF-8. Slots
  // allow four digits for the layer and five for the clip: L9999C99999 stays, L12345 and L1C123456
  // go.
  std::vector<Case> cases = {
      {"blank name becomes the host name", j(R"({"nodeName":" \u3000 "})"),
       j(R"({"nodeName":"@host"})")},
      {"name trimmed, then cut to 40 characters",
       {{"nodeName", " " + repeat("ấ", 45) + "abcde "}}, {{"nodeName", repeat("ấ", 40)}}},
      {"control characters leave the name", j(R"({"nodeName":"Sân\u0000 khấu\n"})"), j(R"({"nodeName":"Sân khấu"})")},
      {"a media folder or watch folder with a control character is no folder",
       j(R"({"mediaRoot":"/show\u0000/x","watchPath":"/in\u0001","watchEnabled":true})"),
       j(R"({"mediaRoot":"@media","watchPath":"","watchEnabled":false})")},
      {"blank group", j(R"({"group":"  "})"), j(R"({"group":"cbt"})")},
      {"group trimmed", j(R"({"group":" crew "})"), j(R"({"group":"crew"})")},
      {"ports out of range", j(R"({"httpPort":0,"discoveryPort":70000,"resolumePort":-1})"),
       j(R"({"httpPort":40404,"discoveryPort":40404,"resolumePort":8080})")},
      {"ports at the edges stay, a huge one does not wrap into range",
       j(R"({"httpPort":65535,"discoveryPort":1,"resolumePort":4294976296})"),
       j(R"({"httpPort":65535,"discoveryPort":1,"resolumePort":8080})")},
      {"blank Resolume host and media folder",
       j(R"({"resolumeHost":" ","mediaRoot":"\t"})"),
       j(R"({"resolumeHost":"127.0.0.1","mediaRoot":"@media"})")},
      {"host and media folder trimmed",
       j(R"({"resolumeHost":" 10.0.0.9 ","mediaRoot":" /data/media "})"),
       j(R"({"resolumeHost":"10.0.0.9","mediaRoot":"/data/media"})")},
      {"live policy is case-sensitive", j(R"({"livePolicy":"Wait"})"), j(R"({"livePolicy":"wait"})")},
      {"known live policy stays", j(R"({"livePolicy":"skip"})"), j(R"({"livePolicy":"skip"})")},
      {"negative limits become 0", j(R"({"speedLimitMBps":-5,"rescanMinutes":-1})"),
       j(R"({"speedLimitMBps":0,"rescanMinutes":0})")},
      {"zero limits stay", j(R"({"speedLimitMBps":0,"rescanMinutes":0})"),
       j(R"({"speedLimitMBps":0,"rescanMinutes":0})")},
      {"manual peers trimmed, blanks and repeats dropped",
       j(R"({"manualPeers":[" b ","","a","b"," "]})"), j(R"({"manualPeers":["b","a"]})")},
      {"no manual peer left is null", j(R"({"manualPeers":[" "]})"), j(R"({"manualPeers":null})")},
      {"rules need a key and a slot",
       j(R"({"rules":[{"key":" intro ","layer":1,"clip":2},{"key":" ","layer":1,"clip":1},
                      {"key":"x","layer":0,"clip":1},{"key":"y","layer":1,"clip":0}]})"),
       j(R"({"rules":[{"key":"intro","layer":1,"clip":2}]})")},
      {"locked slots normalised, invalid and repeats dropped",
       j(R"({"lockedSlots":["l1 c2","L1C2","L1·C2"," L3 ","X9","L12345","L1C123456","L9999C99999","L1C"]})"),
       j(R"({"lockedSlots":["L1C2","L3","L9999C99999"]})")},
      {"song names: keys normalised, titles trimmed and cut",
       {{"songNames",
         {{" 007 ", " Intro "}, {"000", "Zero"}, {"12345", "x"}, {"1a", "y"}, {"5", "  "},
          {"8", repeat("ờ", 61)}}}},
       {{"songNames", {{"7", "Intro"}, {"0", "Zero"}, {"8", repeat("ờ", 60)}}}}},
      {"empty song names stay an empty map", j(R"({"songNames":{}})"), j(R"({"songNames":{}})")},
      {"at most 2000 song names", {{"songNames", manySongs}}, j("{}"),
       [](const Json& f) { EXPECT_EQ(f["songNames"].size(), 2000u); }},
      {"a session key of the right length stays", {{"sessionKey", repeat("k", 64)}},
       {{"sessionKey", repeat("k", 64)}}},
      {"a short session key is replaced", j(R"({"sessionKey":"short"})"), j("{}"),
       [](const Json& f) {
         std::string k = f["sessionKey"];
         // The new key is random, so only its form can be checked. The case above keeps 64 letters
         // "k", which are not hex: an existing key is judged by its length alone.
         EXPECT_TRUE(isHex(k, 64)) << k;
       }},
      {"copy exclusions cleaned, at most 64",
       {{"boxes", 1}, {"copyExcluded", [&] {
          // The first three entries come down to a single "x" once trimmed, with the repeat and
          // the blank dropped. That leaves 63 of the 64 places for p0 to p62.
          Json a = Json::array({" x ", "x", ""});
          for (auto& e : list("p", 70)) a.push_back(e);
          return a;
        }()}},
       j("{}"),
       [&](const Json& f) {
         Json want = Json::array({"x"});
         for (int i = 0; i < 63; ++i) want.push_back("p" + std::to_string(i));
         EXPECT_EQ(f["copyExcluded"], want);
       }},
      {"no copy exclusion left is left out", j(R"({"boxes":1,"copyExcluded":[" "]})"),
       j(R"({"copyExcluded":"<absent>"})")},
      {"links need a key and a known kind",
       j(R"({"links":{"a":"wifi"," ":"wifi","b":"fast"," c ":"direct","d":"WiFi"}})"),
       j(R"({"links":{"a":"wifi","c":"direct"}})")},
      {"at most 64 links", {{"links", manyLinks}}, j("{}"),
       [](const Json& f) { EXPECT_EQ(f["links"].size(), 64u); }},
      {"Resolume hosts and shares cleaned and capped",
       {{"resolumeAlt", list("h", 10)}, {"shareLocal", list("s", 30)}, {"shareRemote", " D:\\Show "}},
       {{"resolumeAlt", list("h", 8)}, {"shareLocal", list("s", 24)}, {"shareRemote", "D:\\Show"}}},
      {"at most 16 remotes, first of a repeated id kept",
       {{"remotes", [&] {
          // Once trimmed, this id equals the first of manyRemotes, so that later one is dropped.
          // The 20 ids left are r10 to r29, and the cap keeps the first 16, which is why index 15
          // holds r25: a dropped repeat takes no place.
          Json a = Json::array({{{"id", " r10 "}, {"name", "first"}}});
          for (auto& e : manyRemotes) a.push_back(e);
          return a;
        }()}},
       j("{}"),
       [](const Json& f) {
         // Stops here on a wrong size, because the lines below index the array and reading past
         // the end of a const array is undefined.
         ASSERT_EQ(f["remotes"].size(), 16u);
         EXPECT_EQ(f["remotes"][0]["id"], "r10");
         EXPECT_EQ(f["remotes"][0]["name"], "first");
         EXPECT_EQ(f["remotes"][15]["id"], "r25");
       }},
      {"remote fields cleaned, names filled in",
       j(R"({"remotes":[
           {"id":"a","name":"","hosts":[" 10.0.0.5 ","10.0.0.5","","h2"],"port":0,
            "share":[" s ","s"],"remoteDir":" D:\\x ","off":true},
           {"id":"b","name":"  ","port":70000},
           {"id":"c","name":" Máy quay chính phía sân khấu bên trái số một ","port":7000}]})"),
       j(R"({"remotes":[
           {"id":"a","name":"Máy Resolume 10.0.0.5","hosts":["10.0.0.5","h2"],"port":8080,
            "share":["s"],"remoteDir":"D:\\x","off":true},
           {"id":"b","name":"Máy Resolume","hosts":null,"port":8080,"share":null,"remoteDir":""},
           {"id":"c","name":"Máy quay chính phía sân khấu bên trái số","hosts":null,"port":7000,
            "share":null,"remoteDir":""}]})")},
      {"a remote whose folder name an earlier one holds is dropped like a repeated id",
       j(R"({"remotes":[{"id":"a_b","name":"first"},{"id":"a.b","name":"second"},{"id":"a/b"},
                        {"id":"..","name":"up"},{"id":"__","name":"same folder as .."}]})"),
       j("{}"),
       [](const Json& f) {
         // The ids a_b, a.b and a/b lead to one folder name, and so do ".." and "__", which leaves
         // two of the five. The kept id is stored as typed; only the comparison uses the folder
         // name.
         ASSERT_EQ(f["remotes"].size(), 2u) << f["remotes"].dump();
         EXPECT_EQ(f["remotes"][0]["name"], "first");
         EXPECT_EQ(f["remotes"][1]["id"], "..");
       }},
      {"a remote without id gets one", j(R"({"remotes":[{"id":" ","name":"x"}]})"), j("{}"),
       [](const Json& f) {
         std::string id = f["remotes"][0]["id"];
         EXPECT_EQ(id.substr(0, 4), "res-");
         // The generated id is "res-" followed by 12 hex digits, so the four characters of the
         // prefix are cut off before the check.
         EXPECT_TRUE(isHex(id.substr(4), 12)) << id;
       }},
      {"old files seed the copy exclusions once",
       j(R"({"excluded":["x","y"],"copyExcluded":["y"]})"),
       j(R"({"excluded":["x","y"],"copyExcluded":["y","x"],"boxes":1})")},
      {"seeded files are left alone", j(R"({"boxes":1,"excluded":["x"],"copyExcluded":["y"]})"),
       j(R"({"copyExcluded":["y"],"boxes":1})")},
      {"exclusions are never cleaned, [] stays []", j(R"({"boxes":1,"excluded":[" x","x",""]})"),
       j(R"({"excluded":[" x","x",""]})")},
      {"an empty exclusion list stays a list", j(R"({"excluded":[]})"), j(R"({"excluded":[]})")},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    TempDir d;
    writeFileAtomic(d.path() / "config.json", c.input.dump(), 0600);
    auto store = loadConfig(d.path());
    // A value out of range is repaired, not treated as a broken file. Had the file been put aside,
    // the checks below would look at plain defaults, so the test ends here.
    ASSERT_FALSE(fs::exists(d.path() / "config.json.broken"));
    Json file = parseJSON(readFile(d.path() / "config.json"));
    for (auto it = c.want.begin(); it != c.want.end(); ++it) {
      // A copy, since a marker is swapped for the real value below while the case itself is const.
      Json want = it.value();
      if (want == "@host") want = sys::hostname();
      if (want == "@media") want = media;
      if (want == "<absent>") {
        // Absence has to be asked with contains: indexing a missing key yields null, which would
        // look the same as a key written as null.
        EXPECT_FALSE(file.contains(it.key())) << it.key();
      } else {
        EXPECT_EQ(file[it.key()], want) << it.key();
      }
    }
    if (c.extra) c.extra(file);
  }
}

TEST_F(ConfigTest, UpdateSanitizesSavesAndKeepsTheNodeId) {
  auto store = loadConfig(tmp.path());
  std::string id = store->get().nodeId;

  Config got = store->update([](Config& c) {
    // An id set inside update is put back to the old one; setId is the call that changes it.
    c.nodeId = "ffffffffffffffff";
    c.httpPort = 0;
    c.manualPeers = {" 10.0.0.7 ", "10.0.0.7"};
    c.songNames = std::map<std::string, std::string>{{"03", "Ba"}};
  });
  EXPECT_EQ(got.nodeId, id);
  EXPECT_EQ(got.httpPort, 40404);
  EXPECT_EQ(got.manualPeers, std::vector<std::string>{"10.0.0.7"});
  // What update returns is the sanitized record, the same one that went to disk, so the file must
  // match it byte for byte.
  EXPECT_EQ(readFile(store->path()), dumpJSONIndent(toOJson(got)));
  EXPECT_EQ(got.songNames->at("3"), "Ba");

  // Copies handed out are the caller's own.
  got.manualPeers.push_back("x");
  // Changes both a list and an optional map in the returned record, so a store sharing either with
  // its callers would show it in the next get.
  got.songNames->clear();
  Config again = store->get();
  EXPECT_EQ(again.manualPeers.size(), 1u);
  EXPECT_EQ(again.songNames->size(), 1u);

  // A change that throws leaves the store as it was.
  EXPECT_THROW(store->update([](Config& c) {
    // The group is assigned before the throw, so this passes only if the change is made on a copy
    // that is dropped when the function fails.
    c.group = "other";
    throw Error("no");
  }),
               Error);
  EXPECT_EQ(store->get().group, "cbt");

  // A failed save is reported, and the change is in effect all the same.
  fs::remove(store->path());
  // A folder with something in it now has the file's name, so the save cannot put its file there.
  fs::create_directories(store->path() / "in-the-way");
  EXPECT_THROW(store->update([](Config& c) { c.group = "stage"; }), Error);
  // Unlike a throw from the change itself, an error from the save undoes nothing. A caller that
  // catches it must not assume that the old settings still hold.
  EXPECT_EQ(store->get().group, "stage");
}

// A start that changes nothing writes nothing: the node answers without waiting
// for the drive. Any change is written as before.
TEST_F(ConfigTest, ARecordTheFileHoldsAlreadyIsNotWrittenAgain) {
  const fs::path file = tmp.path() / "config.json";
  loadConfig(tmp.path())->update([](Config& c) { c.httpPort = 40500; });
  // A whole second: Wine keeps a file's time no finer than that.
  const auto old = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() - std::chrono::hours(24));
  // The time is set a day back so that any later write shows as a different time, however quickly
  // the test runs.
  fs::last_write_time(file, old);
  const std::string text = readFile(file);

  auto store = loadConfig(tmp.path());
  store->update([](Config& c) { c.httpPort = 40500; });  // as a start with the same --port
  // Setting the id it already has is no change either, so this must not touch the file.
  store->setId(store->get().nodeId);
  EXPECT_EQ(fs::last_write_time(file), old) << "the unchanged record was written again";
  EXPECT_EQ(readFile(file), text);

  store->update([](Config& c) { c.httpPort = 40501; });
  EXPECT_NE(fs::last_write_time(file), old);
  EXPECT_EQ(parseJSON(readFile(file))["httpPort"], 40501);

  // A file that holds the record in another form (an older program's) is rewritten.
  writeFileAtomic(file, R"({"nodeId":")" + store->get().nodeId + R"("})", 0600);
  // Set back again, because the write above gave the file a fresh time; a difference after the
  // load can then come only from the load.
  fs::last_write_time(file, old);
  loadConfig(tmp.path());
  EXPECT_NE(fs::last_write_time(file), old);
  // The file held nothing but the id, so the port falls back to its default and the 40501 saved
  // earlier is gone.
  EXPECT_EQ(parseJSON(readFile(file))["httpPort"], 40404);  // the defaults written out
}

TEST_F(ConfigTest, GetHandsAnEmptyExclusionListBackAsAbsent) {
  writeFileAtomic(tmp.path() / "config.json", R"({"boxes":1,"excluded":[]})", 0600);
  auto store = loadConfig(tmp.path());
  // The two views differ on purpose: the file keeps the [] it had, while get gives no value at
  // all. Code that reads the record must not expect a present but empty list here.
  EXPECT_FALSE(store->get().excluded.has_value());
  Json file = parseJSON(readFile(store->path()));
  EXPECT_EQ(file["excluded"], Json::array());
}

TEST_F(ConfigTest, SetIDChangesTheIdAndSaves) {
  auto store = loadConfig(tmp.path());
  std::string id = store->get().nodeId;
  // An empty id is ignored, so the node keeps the one it has.
  store->setId("");
  EXPECT_EQ(store->get().nodeId, id);
  store->setId("0123456789abcdef");
  EXPECT_EQ(store->get().nodeId, "0123456789abcdef");
  EXPECT_EQ(parseJSON(readFile(store->path()))["nodeId"], "0123456789abcdef");
}

TEST_F(ConfigTest, FolderThatCannotBeMadeIsAnError) {
  writeFileAtomic(tmp.path() / "file", "x", 0600);
  // The parent is a plain file, so no folder can be made below it. The load throws instead of
  // handing back a store that has nowhere to save.
  EXPECT_THROW(loadConfig(tmp.path() / "file" / "cfg"), Error);
}

TEST_F(ConfigTest, LoadingRemovesTemporariesOfSavesThatDidNotFinish) {
  // What a process killed in the middle of saves leaves: its temporaries, each with
  // a name of its own (and the plain one of older builds). A folder of the same
  // form and other files are not the store's.
  const std::vector<std::string> stale = {"config.json.tmp-0a1b2c3d", "config.json.tmp-ffffffff", "config.json.tmp"};
  for (const auto& n : stale) writeFileAtomic(tmp.path() / n, R"({"sessionKey":"secret"})", 0600);
  // Has the prefix of a temporary but is a folder, so the cleanup must check the kind of entry as
  // well as its name.
  fs::create_directory(tmp.path() / "config.json.tmp-dir");
  // The same ending on another file's name: the cleanup has to match the whole config.json.tmp
  // prefix, or it would remove temporaries that belong to something else.
  writeFileAtomic(tmp.path() / "jobs.json.tmp-0a1b2c3d", "[]", 0600);
  auto store = loadConfig(tmp.path());
  for (const auto& n : stale) EXPECT_FALSE(fs::exists(tmp.path() / n)) << n;
  EXPECT_TRUE(fs::exists(tmp.path() / "config.json.tmp-dir"));
  EXPECT_TRUE(fs::exists(tmp.path() / "jobs.json.tmp-0a1b2c3d"));
  EXPECT_TRUE(fs::exists(tmp.path() / "config.json"));
}

TEST_F(ConfigTest, AConfigurationThatIsAFolderIsUnreadableNotBroken) {
  // Nothing to keep a copy of, and no store where the file cannot be written: the
  // worker ends with the save's own text.
  fs::create_directory(tmp.path() / "config.json");
  try {
    loadConfig(tmp.path());
    // Reached only if the load returns. It records a failure without throwing, so the handler
    // below does not run for it.
    ADD_FAILURE() << "loaded";
  } catch (const Error& e) {
    // Tests the start of the text only, since what follows the prefix is the reason for the
    // failure and is not fixed here.
    EXPECT_EQ(e.text().rfind("lưu config.json: ", 0), 0u) << e.text();
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "config.json.broken"));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "config.json"));
}

TEST_F(ConfigTest, ReadingMergesIntoARecord) {
  Config c = defaultConfig();
  c.manualPeers = {"a", "b"};
  c.songNames = std::map<std::string, std::string>{{"1", "One"}, {"2", "Two"}};
  c.links = {{"n1", "wifi"}};
  // Each kind of field merges in its own way. A list is replaced whole, so ["a","b"] becomes
  // ["c"]. Song names merge by key: "1" stays, "2" is overwritten and "3" is added. A null empties
  // links but leaves group as it was, and an unknown key is passed over.
  fromJSON(Json::parse(R"({"manualPeers":["c"],"songNames":{"2":"Hai","3":"Ba"},"links":null,
                           "group":null,"unknown":1})"),
           c);
  EXPECT_EQ(c.manualPeers, std::vector<std::string>{"c"});
  std::map<std::string, std::string> names{{"1", "One"}, {"2", "Hai"}, {"3", "Ba"}};
  EXPECT_EQ(*c.songNames, names);
  EXPECT_TRUE(c.links.empty());
  EXPECT_EQ(c.group, "cbt");
  fromJSON(Json::parse(R"({"songNames":null})"), c);
  // For song names null means no map at all, which differs from the present but empty map that is
  // written as {}.
  EXPECT_FALSE(c.songNames.has_value());
  // A wrong type is an error even when the key is known, here text where a boolean belongs.
  EXPECT_THROW(fromJSON(Json::parse(R"({"locked":"yes"})"), c), Error);
}

TEST(KeysTest, SlotAndSongKeys) {
  // An empty result means the text is no song key. Up to four ASCII digits are accepted after
  // trimming and leading zeros are then removed, with one kept for zero itself. The length is
  // judged before the zeros go: "0000" gives "0" but "00000" is refused. Signs, inner spaces and
  // digits of other scripts are refused too.
  struct SongCase {
    const char* in;
    const char* want;
  } songs[] = {
      {" 007 ", "7"}, {"0000", "0"}, {"42", "42"}, {"00000", ""}, {"12a", ""},
      {"", ""},       {"+1", ""},    {"١", ""},    {"1 2", ""},
  };
  for (const auto& s : songs) EXPECT_EQ(normSongKey(s.in), s.want) << s.in;

  EXPECT_EQ(slotKey(3, 12), "L3C12");
  EXPECT_EQ(layerKey(3), "L3");
  Config c;
  // "L2" locks every clip on layer 2, while "L1C3" locks that one slot. Layer 21 is tried below
  // because its key begins with "L2", so a match by prefix would wrongly lock it.
  c.lockedSlots = {"L2", "L1C3"};
  struct SlotCase {
    int layer, clip;
    bool want;
  } slots[] = {{2, 1, true}, {2, 99, true}, {1, 3, true}, {1, 2, false}, {3, 1, false}, {21, 1, false}};
  for (const auto& s : slots) EXPECT_EQ(c.slotLocked(s.layer, s.clip), s.want) << s.layer << "," << s.clip;
}

}  // namespace
}  // namespace cuebolt::node
