#include "sys/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <thread>

#include "sys_test_util.h"

namespace cuebolt::sys {
namespace {

using testing::FakeTools;

TEST(Spawn, ArgumentsReachTheChildUnchangedAndNoDescriptorLeaks) {
  FakeTools tools;
  std::string prog = tools.add("tool");
  // A socket and a pipe made without close-on-exec, as a careless library might.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Blanks, quotes, shell syntax and the empty string would be split, run or lost if a shell or a
  // joined command line came between.
  std::vector<std::string> args{prog, "two words", "$(touch x); `id` | cat", "", "'q\"", "ý"};
  SpawnOptions opt;
  opt.args = args;
  opt.grouping = Grouping::NewSession;
  Child c = spawn(opt);
  EXPECT_EQ(c.wait().code, 0);
  ::close(sock);
  ::close(p[0]);
  ::close(p[1]);

  auto calls = tools.calls("tool");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>(args.begin() + 1, args.end()));
  // The socket and both pipe ends are still open here while the child runs, so a leaked one would
  // appear beside the three standard streams.
  EXPECT_EQ(calls[0].fds, "0,1,2");
  EXPECT_EQ(calls[0].sid, calls[0].pid);
}

TEST(Spawn, ProcessGroupFollowsGrouping) {
  FakeTools tools;
  std::string prog = tools.add("tool");
  // Each child is waited for before the next starts, so the records below come in the order of
  // this list.
  for (auto g : {Grouping::Same, Grouping::NewGroup, Grouping::NewSession}) {
    SpawnOptions opt;
    opt.args = {prog};
    opt.grouping = g;
    spawn(opt).wait();
  }
  auto calls = tools.calls("tool");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].pgid, ::getpgrp());
  EXPECT_EQ(calls[1].pgid, calls[1].pid);
  // A new group alone leaves the child in the caller's session; only NewSession makes it lead one.
  EXPECT_EQ(calls[1].sid, ::getsid(0));
  EXPECT_EQ(calls[2].sid, calls[2].pid);
}

TEST(Spawn, ExitStatusesAndTheirTexts) {
  FakeTools tools;
  std::string prog = tools.add("tool");
  tools.exitCode("tool", 3);
  Child c = spawn({.args = {prog}});
  ExitStatus s = c.wait();
  EXPECT_EQ(s.code, 3);
  EXPECT_EQ(describe(s), "exit status 3");

  tools.hang("tool");
  tools.signalStarts("tool");
  Child h = spawn({.args = {prog}});
  ASSERT_TRUE(tools.waitStarted("tool"));
  // No value means that the child was still running when the millisecond ran out; it stays
  // waitable.
  EXPECT_FALSE(h.waitFor(std::chrono::milliseconds(1)).has_value());
  EXPECT_TRUE(h.signal(SIGTERM));
  s = h.wait();
  // A child ended by a signal has no exit code: code is -1 and signal tells which one it was.
  EXPECT_EQ(s.code, -1);
  EXPECT_EQ(s.signal, SIGTERM);
  EXPECT_EQ(describe(s), "signal: terminated");
  // Once reaped, the child can no longer be signalled (its id may belong to another).
  EXPECT_FALSE(h.signal(SIGTERM));
  EXPECT_EQ(describe(ExitStatus{-1, SIGKILL}), "signal: killed");
}

TEST(Spawn, MissingProgramIsAnError) {
  try {
    spawn({.args = {"cuebolt-no-such-program"}});
    FAIL() << "started a missing program";
  } catch (const Error& e) {
    EXPECT_NE(e.text().find("cuebolt-no-such-program"), std::string::npos);
  }
  // The failure comes from spawn() itself, for a path as for a bare name, so no wait() is needed
  // to notice it.
  EXPECT_THROW(spawn({.args = {"/nonexistent/dir/prog"}}), Error);
}

TEST(Spawn, OutputGoesToPipesAndFiles) {
  FakeTools tools;
  std::string prog = tools.add("tool");
  tools.out("tool", "hello\n");
  tools.err("tool", "oops\n");
  testing::TempDir tmp;
  std::string log = (tmp.path() / "x.log").string();
  testing::writeText(log, "before\n");
  Fd f = openAppend(log);
  ASSERT_TRUE(f);
  SpawnOptions opt{.args = {prog}, .out = Redirect::pipe(), .err = Redirect::to(f.get())};
  Child c = spawn(opt);
  // The child writes through its own copy of the descriptor, so this one may be closed once
  // spawn() has returned, but not before.
  f.reset();
  Fd out = c.takeStdout();
  LineRead first = readLine(out.get(), std::chrono::seconds(20));
  EXPECT_EQ(first.kind, LineRead::Kind::Line);
  EXPECT_EQ(first.text, "hello");
  EXPECT_EQ(c.wait().code, 0);
  EXPECT_EQ(testing::readText(log), "before\noops\n");
}

TEST(Spawn, WaitWithContextKillsTheChildWhenTheContextEnds) {
  FakeTools tools;
  std::string prog = tools.add("tool");
  tools.hang("tool");
  tools.signalStarts("tool");
  Child c = spawn({.args = {prog}});
  ASSERT_TRUE(tools.waitStarted("tool"));
  int pid = c.pid();
  auto ctx = Context::background().child();
  // The cancel may come before wait() begins or during it; both must end in ErrCanceled.
  std::thread canceller([&] { ctx.cancel(); });
  try {
    c.wait(ctx);
    FAIL() << "wait returned for a child that never ends";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(ErrCanceled));
  }
  canceller.join();
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
}

TEST(Spawn, RunOutputCollectsOutputAndStatus) {
  FakeTools tools;
  std::string prog = tools.add("tool");
  tools.out("tool", "a\nb");
  tools.exitCode("tool", 7);
  Output o = runOutput(Context::background(), {prog, "x"});
  EXPECT_EQ(o.out, "a\nb");
  EXPECT_EQ(o.status.code, 7);
  EXPECT_EQ(o.err, "");  // not asked for

  // Standard error as asked for: its start, while a flood of it (far more than a
  // pipe holds) neither blocks the program nor the output read beside it.
  o = runOutput(Context::background(),
                {"/bin/sh", "-c", "echo first >&2; head -c 1048576 /dev/zero >&2; echo out; exit 3"}, 6);
  // The limit of 6 bytes is exactly "first" and its line end, so none of the 1048576 zero bytes
  // after it may show up.
  EXPECT_EQ(o.err, "first\n");
  EXPECT_EQ(o.out, "out\n");
  EXPECT_EQ(o.status.code, 3);
}

TEST(Spawn, ReleasedChildrenDoNotStayZombies) {
  FakeTools tools;
  std::string prog = tools.add("tool");
  tools.signalStarts("tool");
  Child c = spawn({.args = {prog}});
  int pid = c.pid();
  c.release();
  ASSERT_TRUE(tools.waitStarted("tool"));
  // Each later spawn reaps released children that have ended; the stand-in ends
  // right after it signalled, so a few spawns at most see it gone.
  std::string other = tools.add("other");
  bool gone = false;
  for (int i = 0; i < 2000 && !gone; ++i) {
    spawn({.args = {other}}).wait();
    // Signal 0 still succeeds for a zombie, so a failure here shows that the child was reaped, not
    // merely that it ended.
    gone = ::kill(pid, 0) != 0;
  }
  EXPECT_TRUE(gone);
}

TEST(ReadLine, LineEndOfOutputAndTimeout) {
  struct Case {
    const char* write;
    bool closeWriter;
    LineRead::Kind kind;
    const char* text;
  } cases[] = {
      {"ready\nmore", false, LineRead::Kind::Line, "ready"},
      {"rea", true, LineRead::Kind::Eof, "rea"},  // output ended without a line end
      {"", true, LineRead::Kind::Eof, ""},
      {"partial", false, LineRead::Kind::Timeout, "partial"},  // writer alive, no line end
  };
  for (auto& tc : cases) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(::write(p[1], tc.write, strlen(tc.write)), static_cast<ssize_t>(strlen(tc.write)));
    // Closing the only writing end makes "rea" finish as Eof; with it left open, "partial" runs
    // into the 50 ms limit. Both return the text read so far.
    if (tc.closeWriter) ::close(p[1]);
    LineRead r = readLine(p[0], std::chrono::milliseconds(50));
    EXPECT_EQ(r.kind, tc.kind) << tc.write;
    EXPECT_EQ(r.text, tc.text) << tc.write;
    ::close(p[0]);
    if (!tc.closeWriter) ::close(p[1]);
  }
}

TEST(FindExecutable, SearchesPathForExecutableFilesOnly) {
  FakeTools tools;
  tools.add("tool");
  testing::writeText(tools.dir() / "plain", "not executable");
  std::filesystem::create_directory(tools.dir() / "adir");
  // The missing first folder must not stop the search from reaching the second.
  testing::ScopedEnv path("PATH", "/nonexistent:" + tools.dir().string());
  EXPECT_EQ(findExecutable("tool"), tools.path("tool"));
  EXPECT_EQ(findExecutable("plain"), "");
  // A directory normally has execute permission too, so that bit alone would not rule it out.
  EXPECT_EQ(findExecutable("adir"), "");
  EXPECT_EQ(findExecutable(""), "");
}

}  // namespace
}  // namespace cuebolt::sys
