/*
 * Looks each argument's name up in one table, which also supplies the usage text, and gathers the
 * values in a ParseResult. parseFlags goes through the arguments once, left to right, and stops at
 * the first bad one with code 2, or at a help flag with code 0; otherwise exitCode stays -1 and
 * the program goes on. portValue is a later step that settles the parsed port against the
 * environment.
 */
#include "flags.h"

#include "base/text.h"

namespace cuebolt::app {

namespace {

struct Def {
  const char* name;
  bool isBool;
  const char* type;  // shown in the usage for valued flags
  const char* text;
};

// A new flag needs a row here and a branch in parseFlags that stores it: with the row alone it is
// accepted and has no effect.
const Def kDefs[] = {
    {"dir", false, "string", "config folder (default: OS user config dir)"},
    {"echo", true, "", "print log to stderr"},
    {"headless", true, "", "run the worker in the foreground without supervisor (tests)"},
    {"no-ui", true, "", "do not open the window"},
    {"port", false, "int", "override HTTP port"},
    {"service", true, "", "run the background service (supervisor)"},
    {"version", true, "", "print version"},
    {"worker", true, "", "internal: run the worker"},
};

std::optional<bool> parseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

}  // namespace

std::string usage() {
  std::string out = "Usage of cuebolt:\n";
  for (auto& d : kDefs) {
    out += "  -";
    out += d.name;
    if (!d.isBool) {
      out += " ";
      out += d.type;
    }
    out += "\n    \t";
    out += d.text;
    out += "\n";
  }
  return out;
}

int portValue(int flagPort, const char* env) {
  // A flag of 0 counts as not given, so "--port 0" leaves the choice to the environment.
  if (flagPort != 0) return flagPort;
  if (!env) return 0;
  auto v = parseInt(env);
  if (!v || *v < 2 || *v > 65534) return 0;
  return static_cast<int>(*v);
}

ParseResult parseFlags(const std::vector<std::string>& args) {
  ParseResult r;
  // The result keeps the flags stored before the error, so exitCode must be checked before they
  // are used.
  auto fail = [&](const std::string& msg) {
    r.exitCode = 2;
    r.output = msg + "\n" + usage();
    return r;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first non-flag ends the flags
    if (a == "--") break;
    // "---port" leaves "-port" and "--=5" leaves "=5"; the next check refuses both.
    std::string body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + a);
    std::string name = body, value;
    bool hasValue = false;
    // Only the first "=" splits: "--dir=/a=b" gives the value "/a=b". "--dir=" has an empty value
    // and does not take the next argument.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      r.exitCode = 0;
      r.output = usage();
      return r;
    }
    const Def* def = nullptr;
    for (auto& d : kDefs)
      if (name == d.name) def = &d;
    if (!def) return fail("flag provided but not defined: -" + name);
    if (def->isBool) {
      // A bare boolean never looks at the next argument: in "--echo false", echo becomes true and
      // "false" then ends the flags.
      bool v = true;
      if (hasValue) {
        auto b = parseBool(value);
        if (!b) return fail("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
        v = *b;
      }
      if (name == "service") r.flags.service = v;
      if (name == "worker") r.flags.worker = v;
      if (name == "headless") r.flags.headless = v;
      if (name == "no-ui") r.flags.noUI = v;
      if (name == "echo") r.flags.echo = v;
      if (name == "version") r.flags.version = v;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (name == "dir") {
      r.flags.dir = value;
      r.flags.dirGiven = true;
    } else if (name == "port") {
      auto p = parseInt(value);
      if (!p) return fail("invalid value \"" + value + "\" for flag -port: parse error");
      // Ports outside this range cannot be a node's port, nor leave room for the
      // supervisor's guard one below.
      if (*p != 0 && (*p < 2 || *p > 65534))
        return fail("invalid value \"" + value + "\" for flag -port: out of range 2..65534");
      // Zero passes the range check as "no override"; a repeated flag overwrites the earlier
      // value.
      r.flags.port = static_cast<int>(*p);
    }
  }
  return r;
}

}  // namespace cuebolt::app
