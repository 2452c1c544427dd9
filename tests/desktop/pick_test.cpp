// The page's pickers end to end: a real page in the window calls the page function,
// the real GTK dialog opens and is driven with xdotool, the page reports what it was
// answered to a loopback server of the test.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>

#include "base/json.h"
#include "desktop/pickers.h"
#include "harness/served.h"
#include "screen.h"
#include "sys/window.h"

namespace cuebolt::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::TempDir;
using testing::Screen;
using testing::WindowProgram;

// What the pages reported, in order.
struct Reports {
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> list;
  std::vector<std::string> requests;  // every request: Host and target

  void add(const std::string& what, const std::string& body) {
    std::lock_guard lk(mu);
    list.emplace_back(what, Json::parse(body, nullptr, false));
  }
  std::vector<Json> of(const std::string& what) {
    std::lock_guard lk(mu);
    std::vector<Json> out;
    for (auto& [w, v] : list)
      if (w == what) out.push_back(v);
    return out;
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return requests;
  }
};

const char* kReportScript = R"(
function report(what, value) {
  return fetch('/report?what=' + what, {method: 'POST', body: JSON.stringify(value)});
}
report('head', typeof window.__nativeCbtPick);
)";

// Serves the test pages: /pick runs the modes of its query one after another, each
// answer reported; /probe tries to leave for `foreign`.
http::Handler pages(Reports& r, const std::string& foreign) {
  return [&r, foreign](http::ResponseWriter& w, http::Request& q) {
    {
      std::lock_guard lk(r.mu);
      r.requests.push_back(q.host() + q.target);
    }
    w.header().set("Cache-Control", "no-store");
    if (q.method == "POST" && q.path == "/report") {
      r.add(q.query("what"), q.readUpTo(1 << 16));
      w.write("ok");
      return;
    }
    if (q.path == "/hop") {
      w.header().set("Location", foreign + "/redirected");
      w.writeHeader(302);
      return;
    }
    std::string body;
    if (q.path == "/pick") {
      Json modes = Json::array();
      for (auto& [k, v] : http::parseQuery(q.rawQuery))
        if (k == "m") modes.push_back(v);
      body = std::string(kReportScript) + "var modes = " + modes.dump() + R"(, i = 0;
function next() {
  if (i >= modes.length) return;
  var m = modes[i++];
  window.__nativeCbtPicked = function (list) { window.__nativeCbtPicked = null; report('picked', list).then(next); };
  window.__nativeCbtPick(m);
}
window.addEventListener('load', next);
)";
    } else if (q.path == "/probe") {
      Json other = foreign;
      body = std::string(kReportScript) + "var other = " + other.dump() + R"(;
window.addEventListener('load', function () {
  var f = document.createElement('iframe'); f.src = other + '/framed'; document.body.appendChild(f);
  var g = document.createElement('iframe'); g.src = '/hop'; document.body.appendChild(g);
  window.open(other + '/popup');
  setTimeout(function () { location.href = other + '/navigated'; }, 300);
  setTimeout(function () { report('alive', location.href); }, 2500);
});
)";
    } else {
      w.writeHeader(404);
      return;
    }
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.write("<!doctype html><html><head><meta charset=\"utf-8\"><script>" + body +
            "</script></head><body>test page</body></html>");
  };
}

// The dialog that opens next, by its title: {id, title}. `previous`, a dialog
// already answered, may still be on its way out: it is not the next one.
std::pair<std::string, std::string> waitDialog(const Screen& s, const std::string& previous = "") {
  std::pair<std::string, std::string> d;
  test::eventually(
      [&] {
        for (const char* t : {kFilesTitle, kFolderTitle}) {
          for (auto& w : s.windowsTitled(t)) {
            if (w == previous) continue;
            d = {w, t};
            return true;
          }
        }
        return false;
      },
      30s);
  return d;
}

// A window on the page, started from `cwd` so that its dialogs list that folder.
struct PickRig {
  Screen screen{true};
  Reports reports, foreignSeen;
  test::Served foreign{pages(foreignSeen, "")};
  test::Served own{pages(reports, "http://127.0.0.1:" + std::to_string(foreign.port()))};
  std::optional<WindowProgram> window;

  void start(const std::string& target, const fs::path& cwd) {
    auto before = fs::current_path();
    fs::current_path(cwd);
    window.emplace(std::vector<std::string>{"--url", "http://127.0.0.1:" + std::to_string(own.port()) + target});
    fs::current_path(before);
    ASSERT_EQ(window->readAllOut(), "ready\n");
  }
  std::vector<Json> waitPicked(size_t n) {
    test::eventually([&] { return reports.of("picked").size() >= n; }, 20s);
    return reports.of("picked");
  }
  ~PickRig() {
    if (window && !window->waitFor(0s)) {
      sys::closeAppWindow();
      window->waitFor(10s);
    }
  }
};

TEST(PagePickers, OnlyFolderOpensTheFolderDialogAndACancelAnswersAnEmptyList) {
  PickRig rig;
  ASSERT_TRUE(rig.screen.up());
  TempDir cwd;
  rig.start("/pick?m=files&m=&m=x&m=folder", cwd.path());
  std::vector<std::string> opened;
  std::string previous;
  for (size_t i = 1; i <= 4; ++i) {
    auto [id, title] = waitDialog(rig.screen, previous);
    ASSERT_FALSE(id.empty()) << "no dialog for pick " << i;
    opened.push_back(title);
    rig.screen.keys(id, {"Escape"});
    ASSERT_EQ(rig.waitPicked(i).size(), i);
    previous = id;
  }
  EXPECT_EQ(opened, (std::vector<std::string>{kFilesTitle, kFilesTitle, kFilesTitle, kFolderTitle}));
  for (auto& list : rig.reports.of("picked")) EXPECT_EQ(list, Json::array());
  EXPECT_EQ(rig.reports.of("head"), std::vector<Json>{"function"});  // an inline script in the head sees it
}

TEST(PagePickers, ChosenPathsArriveUnchangedAndNamesThatAreNoTextAreLeftOut) {
  PickRig rig;
  ASSERT_TRUE(rig.screen.up());
  TempDir base;
  // Letters xdotool can type on the virtual display's keyboard: it has no keys for
  // the Latin-1 ones with accents ("à"), but maps the others ("ư") as it goes.
  fs::path dir = base.path() / "ươ đ\\show";
  fs::create_directories(dir);
  for (const char* name : {"a\\b ư.mov", "CLIP.MOV", "bad\xff.mov", "notes.txt"})
    std::ofstream(dir / name) << "x";
  rig.start("/pick?m=files&m=files&m=folder", dir);

  // Every file the media filter shows (its extensions in any case), one of them
  // with a name that is not UTF-8: the others arrive, the program goes on. The
  // dialog opens on the folder the program was started in; once it has listed it,
  // it selects the first file (the keyboard's place in the list), then all of them.
  auto [first, t1] = waitDialog(rig.screen);
  ASSERT_EQ(t1, kFilesTitle);
  const std::string all = first;  // a name the lambdas below can take
  ASSERT_TRUE(test::eventually(
      [&] {
        auto d = rig.screen.dialog(kFilesTitle);
        return d && d->rows == 3 && d->selected >= 1;
      },
      30s))
      << "the dialog did not list the three media files";
  ASSERT_TRUE(test::eventually(
      [&] {
        rig.screen.keys(all, {"ctrl+a"});
        auto d = rig.screen.dialog(kFilesTitle);
        return d && d->selected == 3;
      },
      20s));
  rig.screen.keys(all, {"Return"});
  auto picked = rig.waitPicked(1);
  ASSERT_EQ(picked.size(), 1u);
  std::set<std::string> got;
  for (auto& p : picked[0]) got.insert(p.get<std::string>());
  EXPECT_EQ(got, (std::set<std::string>{(dir / "a\\b ư.mov").string(), (dir / "CLIP.MOV").string()}));

  // A path typed into the dialog.
  auto [one, t2] = waitDialog(rig.screen, all);
  ASSERT_EQ(t2, kFilesTitle);
  ASSERT_TRUE(rig.screen.typeLocation(one, kFilesTitle, (dir / "a\\b ư.mov").string()));
  rig.screen.acceptTyped(one, kFilesTitle, [&] { return rig.reports.of("picked").size() >= 2; });
  picked = rig.waitPicked(2);
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[1], Json::array({(dir / "a\\b ư.mov").string()}));

  // A folder, typed: it arrives as the file system names it.
  auto [folder, t3] = waitDialog(rig.screen, one);
  ASSERT_EQ(t3, kFolderTitle);
  ASSERT_TRUE(rig.screen.typeLocation(folder, kFolderTitle, dir.string()));
  rig.screen.acceptTyped(folder, kFolderTitle, [&] { return rig.reports.of("picked").size() >= 3; });
  picked = rig.waitPicked(3);
  ASSERT_EQ(picked.size(), 3u);
  EXPECT_EQ(picked[2], Json::array({dir.string()}));

  EXPECT_FALSE(rig.window->waitFor(0s)) << "the program ended";
  sys::closeAppWindow();
  auto st = rig.window->waitFor(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

TEST(PagePickers, TheNodesCloseEndsTheWindowWithItsDialogOpen) {
  for (const char* mode : {"files", "folder"}) {
    PickRig rig;
    ASSERT_TRUE(rig.screen.up());
    TempDir cwd;
    rig.start(std::string("/pick?m=") + mode, cwd.path());
    auto [id, title] = waitDialog(rig.screen);
    ASSERT_FALSE(id.empty()) << mode;
    // What the node sends when the page's quit ends it.
    EXPECT_TRUE(sys::sendWindowMessage(sys::kWindowCloseMessage));
    auto st = rig.window->waitFor(20s);
    ASSERT_TRUE(st) << mode << ": the window program still runs";
    EXPECT_EQ(st->code, 0) << mode;
    EXPECT_TRUE(rig.screen.windowsTitled(title).empty()) << mode;
    EXPECT_TRUE(rig.screen.appWindows().empty()) << mode;
    EXPECT_TRUE(rig.reports.of("picked").empty()) << mode;
  }
}

// A listening socket on a loopback port that takes connections and drops them
// unanswered, as a node that is not serving yet.
class Dropper {
 public:
  explicit Dropper(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_.get(), 16) == 0;
  }
  bool ok() const { return ok_; }
  // Waits up to `limit` for a request and drops its connection without an answer;
  // whether one came. A connection closed before a request was sent on it (a
  // browser opens spare ones ahead) is no request: the next one is waited for.
  bool dropOne(Duration limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      return static_cast<int>(std::max<int64_t>(ms, 0));
    };
    for (;;) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, left()) != 1) return false;
      sys::Fd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) continue;
      pollfd q{c.get(), POLLIN, 0};
      char buf[4096];
      if (::poll(&q, 1, left()) != 1) return false;
      if (::read(c.get(), buf, sizeof buf) > 0) return true;
    }
  }

 private:
  sys::Fd fd_;
  bool ok_ = false;
};

TEST(WindowPage, APageThatCouldNotBeReachedIsTriedAgainUntilItAnswers) {
  Screen screen;
  ASSERT_TRUE(screen.up());
  TempDir cwd;
  int port = test::freePort();
  auto dropper = std::make_optional<Dropper>(port);
  ASSERT_TRUE(dropper->ok());
  auto before = fs::current_path();
  fs::current_path(cwd.path());
  WindowProgram w({"--url", "http://127.0.0.1:" + std::to_string(port) + "/pick"});
  fs::current_path(before);
  ASSERT_EQ(w.readAllOut(), "ready\n");
  // The page's first load fails: nobody answers yet.
  ASSERT_TRUE(dropper->dropOne(30s)) << "the window never asked for its page";
  dropper.reset();
  Reports reports;
  test::Served node(pages(reports, ""), "127.0.0.1", port);
  // No key pressed: the window tries again on its own and shows the page.
  EXPECT_TRUE(test::eventually([&] { return !reports.of("head").empty(); }, 30s));
  EXPECT_EQ(screen.appWindows().size(), 1u);
  sys::closeAppWindow();
  auto st = w.waitFor(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

TEST(WindowPage, F5AndCtrlRReloadThePage) {
  PickRig rig;
  ASSERT_TRUE(rig.screen.up());
  TempDir cwd;
  rig.start("/pick", cwd.path());  // a page that only says it was loaded
  ASSERT_TRUE(test::eventually([&] { return rig.reports.of("head").size() == 1; }, 30s));
  std::vector<std::string> wins;
  ASSERT_TRUE(test::eventually([&] { return (wins = rig.screen.appWindows()).size() == 1; }, 20s));
  size_t loads = 1;
  for (const char* key : {"F5", "ctrl+r"}) {
    ASSERT_TRUE(rig.screen.keys(wins[0], {key})) << key;
    ++loads;
    EXPECT_TRUE(test::eventually([&] { return rig.reports.of("head").size() == loads; }, 30s)) << key;
  }
}

TEST(PagePickers, APageOfAnotherOriginIsNeverLoaded) {
  PickRig rig;
  ASSERT_TRUE(rig.screen.up());
  TempDir cwd;
  rig.start("/probe", cwd.path());
  // An iframe, a redirect, a new window and the page's own navigation, all to
  // another origin on loopback: none of them reaches it, the page stays.
  ASSERT_TRUE(test::eventually([&] { return !rig.reports.of("alive").empty(); }, 20s));
  EXPECT_EQ(rig.reports.of("alive")[0], "http://127.0.0.1:" + std::to_string(rig.own.port()) + "/probe");
  EXPECT_EQ(rig.reports.of("head"), std::vector<Json>{"function"});
  EXPECT_TRUE(rig.foreignSeen.seen().empty()) << rig.foreignSeen.seen()[0];
  auto own = rig.reports.seen();
  EXPECT_NE(std::find(own.begin(), own.end(), "127.0.0.1:" + std::to_string(rig.own.port()) + "/hop"), own.end());
  EXPECT_EQ(rig.screen.appWindows().size(), 1u);
}

}  // namespace
}  // namespace cuebolt::desktop
