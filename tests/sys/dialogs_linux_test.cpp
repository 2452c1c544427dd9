/*
 * Runs the pickers and reveal against fake tools instead of real desktop programs, and checks both
 * what they return and the command lines the fakes recorded. Picker tests name the fake in
 * BOLTCUE_TEST_PICKER, while the tests that call reveal replace PATH as a whole. A fake's output,
 * error text and exit code have to be set before the call that starts it. Its log grows over a
 * test, so counts and indexes cover the starts so far.
 */
#include "sys/dialogs.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "base/error.h"
#include "sys/process.h"
#include "sys_test_util.h"

namespace cuebolt::sys {
namespace {

using testing::FakeTools;
using testing::ScopedEnv;

TEST(Pickers, ChosenPathsComeBackAndTheDialogGetsItsTitle) {
  FakeTools tools;
  ScopedEnv picker("BOLTCUE_TEST_PICKER", tools.add("zenity"));
  // Three lines must give two paths: the CR, the empty line and the leading blanks go, while the
  // space inside "a clip.mov" stays.
  tools.out("zenity", "/show/Bài 1/a clip.mov\r\n\n  /show/ý ở.mov\n");
  EXPECT_EQ(pickFiles(Context::background()),
            (std::vector<std::string>{"/show/Bài 1/a clip.mov", "/show/ý ở.mov"}));
  tools.out("zenity", "  /show/Bài 1 \n");
  EXPECT_EQ(pickFolder(Context::background()), "/show/Bài 1");

  auto calls = tools.calls("zenity");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, pickerArgs(false));
  EXPECT_EQ(calls[1].args, pickerArgs(true));
  EXPECT_EQ(calls[0].args.back(), "--title=Cuebolt - chon file");
  // zenity joins several choices with "|" by default, so a line feed has to be asked for to get
  // one path per line.
  EXPECT_NE(std::find(calls[0].args.begin(), calls[0].args.end(), "--separator=\n"), calls[0].args.end());
  EXPECT_NE(std::find(calls[1].args.begin(), calls[1].args.end(), "--directory"), calls[1].args.end());
}

TEST(Pickers, CancelIsNoChoiceAndOtherEndingsAreErrors) {
  FakeTools tools;
  ScopedEnv picker("BOLTCUE_TEST_PICKER", tools.add("zenity"));
  tools.exitCode("zenity", 1);  // the user closed the dialog
  EXPECT_TRUE(pickFiles(Context::background()).empty());
  EXPECT_EQ(pickFolder(Context::background()), "");

  // The same code from a picker that could not reach the display is no cancel.
  tools.err("zenity", "\n(zenity:4242): Gtk-WARNING **: 00:51:48.469: cannot open display: :97\n");
  for (bool folder : {false, true}) {
    try {
      // The two pickers return different types; the casts to void let them share one conditional
      // expression.
      folder ? (void)pickFolder(Context::background()) : (void)pickFiles(Context::background());
      FAIL() << "a picker without a display was taken for a cancel";
    } catch (const Error& e) {
      EXPECT_EQ(e.status(), 500);
      // Exit code 1 is still set, so the error text alone makes the difference. Of the warning,
      // the part after the time stamp is kept.
      EXPECT_EQ(e.text(), "hộp chọn file lỗi: cannot open display: :97");
    }
  }
  // Without error text, the next failure has just its exit code to report.
  tools.err("zenity", "");

  tools.exitCode("zenity", 255);
  try {
    pickFiles(Context::background());
    FAIL() << "a failing picker gave no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_NE(e.text().find("exit status 255"), std::string::npos);
  }

  // The start itself fails here, and the message has to name the program to install, not merely
  // the path tried.
  ScopedEnv missing("BOLTCUE_TEST_PICKER", tools.path("not-installed"));
  try {
    pickFolder(Context::background());
    FAIL() << "a missing picker gave no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_NE(e.text().find("zenity"), std::string::npos);
  }
}

TEST(Pickers, TheDialogIsKilledWhenTheCallerGoesAway) {
  FakeTools tools;
  ScopedEnv picker("BOLTCUE_TEST_PICKER", tools.add("zenity"));
  // The fake reads its files when it starts, so both settings must be in place before the thread
  // runs.
  tools.hang("zenity");
  tools.signalStarts("zenity");
  auto ctx = Context::background().child();
  std::thread caller([&] {
    try {
      pickFiles(ctx);
      ADD_FAILURE() << "pick returned while the dialog was open";
    } catch (const Error& e) {
      EXPECT_TRUE(e.is(ErrCanceled));
    }
  });
  ASSERT_TRUE(tools.waitStarted("zenity"));
  // The fake writes its record before it signals, so from here on the dialog is running and its
  // pid is in the log.
  ctx.cancel();
  caller.join();
  auto calls = tools.calls("zenity");
  ASSERT_EQ(calls.size(), 1u);
  // Signal 0 sends nothing and just asks whether the process exists. A killed but unreaped child
  // would still answer, so this also checks that it was reaped.
  EXPECT_NE(::kill(calls[0].pid, 0), 0);
}

TEST(Reveal, URIsEscapeEverythingTheToolsCouldMisread) {
  // Comma and quotes matter because the URI goes into a quoted gdbus array and a comma-separated
  // dbus-send one. The letter ý becomes its two UTF-8 bytes, C3 and BD.
  EXPECT_EQ(fileURI("/show/a b,c'd\"e\\f%ý.mov"),
            "file:///show/a%20b%2Cc%27d%22e%5Cf%25%C3%BD.mov");
  auto file = revealCommands("/show/a b.mov", false);
  ASSERT_EQ(file.size(), 3u);
  EXPECT_EQ(file[0][0], "gdbus");
  EXPECT_NE(std::find(file[0].begin(), file[0].end(), "org.freedesktop.FileManager1.ShowItems"),
            file[0].end());
  EXPECT_NE(std::find(file[0].begin(), file[0].end(), "['file:///show/a%20b.mov']"), file[0].end());
  EXPECT_EQ(file[1][0], "dbus-send");
  EXPECT_EQ(file[1][8], "array:string:file:///show/a%20b.mov");
  EXPECT_EQ(file[2], (std::vector<std::string>{"xdg-open", "/show"}));  // the folder, not the file
  // A folder is shown with ShowFolders, and xdg-open gets the path itself, not its parent.
  auto dir = revealCommands("/show/Song 1", true);
  EXPECT_NE(std::find(dir[0].begin(), dir[0].end(), "org.freedesktop.FileManager1.ShowFolders"),
            dir[0].end());
  EXPECT_EQ(dir[2], (std::vector<std::string>{"xdg-open", "/show/Song 1"}));
}

TEST(Reveal, FileManagerFirstThenTheFolderWithXdgOpen) {
  FakeTools tools;
  testing::TempDir media;
  std::string file = (media.path() / "clip 1.mov").string();
  testing::writeText(file, "x");
  // Hides the machine's real tools, so dbus-send is not found and a failing gdbus leads on to
  // xdg-open.
  ScopedEnv path("PATH", tools.dir().string());
  tools.add("gdbus");
  tools.add("xdg-open");
  tools.signalStarts("xdg-open");

  reveal(file);  // the file manager answers over D-Bus
  ASSERT_EQ(tools.calls("gdbus").size(), 1u);
  // The fake logs arguments without the program name, so args[10] is element 11 of the command.
  EXPECT_EQ(tools.calls("gdbus")[0].args[10], "['" + fileURI(file) + "']");
  EXPECT_TRUE(tools.calls("xdg-open").empty());

  tools.exitCode("gdbus", 1);  // no file manager service
  reveal(file);
  // xdg-open runs detached and may log after reveal has returned. Waiting after each call also
  // keeps the two records in order.
  ASSERT_TRUE(tools.waitStarted("xdg-open"));
  reveal(media.str());
  ASSERT_TRUE(tools.waitStarted("xdg-open"));
  auto opened = tools.calls("xdg-open");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].args, std::vector<std::string>{media.str()});  // the folder holding it
  EXPECT_EQ(opened[1].args, std::vector<std::string>{media.str()});
  EXPECT_EQ(opened[0].sid, opened[0].pid);  // detached from the node
}

TEST(Reveal, NothingToShowWithIsAnError) {
  FakeTools tools;
  ScopedEnv path("PATH", tools.dir().string());
  try {
    reveal("/tmp");
    FAIL() << "reveal without any tool succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), 500);
  }
}

}  // namespace
}  // namespace cuebolt::sys
