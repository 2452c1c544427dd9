/*
 * Translates grouping and window choices into Windows creation flags, quotes arguments into a
 * Windows command line, and offers short forms for starting programs. The short forms only fill in
 * options or arguments and hand over to the fuller runOutput, spawn or detach.
 */
#include "sys/process.h"

#include "sys/host.h"

namespace cuebolt::sys {

namespace {

// Windows' process creation flags.
constexpr uint32_t kNewProcessGroup = 0x00000200;  // CREATE_NEW_PROCESS_GROUP
constexpr uint32_t kDetachedProcess = 0x00000008;  // DETACHED_PROCESS
constexpr uint32_t kNoWindow = 0x08000000;         // CREATE_NO_WINDOW

}  // namespace

WindowsStart windowsStartOf(Grouping grouping, Window window) {
  WindowsStart s;
  switch (window) {
    case Window::Default:
      break;
    case Window::Hidden:
      s.flags = kNoWindow;
      s.hideWindow = true;
      break;
    case Window::NoConsole:
      s.flags = kNoWindow;
      break;
    case Window::Detached:
      s.flags = kDetachedProcess;
      break;
  }
  // Added to the flags chosen above, so the window choice is kept.
  if (grouping == Grouping::NewGroup) s.flags |= kNewProcessGroup;
  if (grouping == Grouping::NewSession) {
    // No console at all: Windows ignores CREATE_NO_WINDOW next to DETACHED_PROCESS.
    s.flags = (s.flags & ~kNoWindow) | kNewProcessGroup | kDetachedProcess;
  }
  return s;
}

std::string windowsQuoteArg(std::string_view arg) {
  // An empty argument needs quotes too, or it would vanish from the line.
  bool quote = arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
  if (!quote) return std::string(arg);
  std::string out = "\"";
  // Length of the current run of backslashes, held back until the next character shows whether
  // they must be doubled.
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes count as escapes only in front of a double quote.
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');
  out += '"';
  return out;
}

std::string windowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) {
    if (!line.empty()) line += ' ';
    line += windowsQuoteArg(a);
  }
  return line;
}

Output runOutput(const Context& ctx, std::vector<std::string> args, size_t keepErr) {
  SpawnOptions opt;
  opt.args = std::move(args);
  return runOutput(ctx, std::move(opt), keepErr);
}

ExitStatus runHidden(std::vector<std::string> args) {
  SpawnOptions opt;
  opt.args = std::move(args);
  opt.grouping = Grouping::Same;
  opt.window = Window::Hidden;
  return spawn(opt).wait();
}

void detachSelf(const std::vector<std::string>& args) {
  // The program's own path goes first, ahead of the caller's arguments.
  std::vector<std::string> all{exe()};
  all.insert(all.end(), args.begin(), args.end());
  detach(std::move(all));
}

}  // namespace cuebolt::sys
