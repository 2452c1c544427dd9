/*
 * Swaps the file in a clip cell and confirms each step by reading the cell back, because a request
 * that went through does not prove the file is in. Client::replace reads and checks the cell,
 * opens the new file, then copies settings, sets the name and reselects the earlier clip, in that
 * order. Until the file is in, a failure ends the replacement; after that, failed settings or
 * naming become warnings. If the file cannot be opened, putBack or Client::clear undoes the
 * change.
 */
#include "resolume/replace.h"

#include <fmt/format.h>

#include "base/text.h"
#include "match/names.h"
#include "resolume/client.h"
#include "resolume/clip.h"
#include "resolume/restore.h"
#include "resolume/uri.h"

namespace cuebolt::resolume {

namespace {

// Reads per address, each after a polling pause; with two addresses, a file that never shows up
// costs up to 32 reads.
constexpr int kOpenReads = 16;
constexpr int kClearReads = 12;

// The two addresses Resolume may take a file by, in the order they are tried.
std::vector<std::pair<std::string, std::string>> addressesOf(const std::string& remotePath) {
  return {{"encoded", fileUri(remotePath)}, {"plain", fileUriPlain(remotePath)}};
}

// Names the clip; nothing when it already has the name or its name is not a
// parameter. Throws when the read fails or Resolume took no write.
void setClipName(Client& c, const Context& ctx, int layer, int clip, const std::string& name,
                 const ReplaceOptions& opt) {
  if (name.empty()) return;
  Json cur = c.readClip(ctx, layer, clip);
  if (clipName(cur) == name) return;
  const Json* n = child(cur, {"name"});
  if (!isLeaf(n)) return;
  const Json& vt = (*n)["valuetype"];
  // The effect index -1 marks a clip-level parameter, which applyChanges writes by id or else in a
  // nested clip body.
  ParamChange ch{"name", Leaf{{"name"}, numID(n->value("id", Json())), vt.is_string() ? vt.get<std::string>() : "",
                         (*n)["value"]},
            name, -1, ""};
  // applyChanges logs failed writes of the nested body and goes on, so a count of 0 is the sign
  // that the name was not taken.
  if (applyChanges(c, ctx, layer, clip, cur, {ch}, opt) == 0) throw Error("Resolume không nhận");
}

// Opens the old file again, restores its settings and its name.
void putBack(Client& c, const Context& ctx, int layer, int clip, const Json& oldClip, const std::string& oldFile,
             const ReplaceOptions& opt) {
  // Stays empty until a read shows the old file loaded; that clip object is then what the settings
  // are restored onto.
  std::optional<Json> in;
  for (const auto& [form, uri] : addressesOf(c.toRemote(oldFile))) {
    try {
      c.open(ctx, layer, clip, uri);
    } catch (...) {
      continue;
    }
    for (int i = 0; i < kOpenReads && !in; ++i) {
      // Sits outside the inner try on purpose: an interrupted wait must end the whole attempt,
      // while a failed read only uses up one round.
      if (!ctx.sleep(c.polling.open)) throw ctx.err();
      try {
        Json cl = c.readClip(ctx, layer, clip);
        if (loadedAll(c, cl, oldFile)) in = std::move(cl);
      } catch (...) {
      }
    }
    if (in) break;
  }
  if (!in) throw Error(ErrNotTaken, ErrNotTaken.name);
  if (opt.restoreSettings) restore(c, ctx, layer, clip, oldClip, *in, opt);
  setClipName(c, ctx, layer, clip, clipName(oldClip), opt);
}

}  // namespace

std::string clipNameFor(const Json& oldClip, const std::string& newFile, bool keep, const std::string& stamp) {
  if (keep) {
    std::string current = trimSpace(clipName(oldClip));
    std::string oldStem = match::stem(match::baseName(clipPath(oldClip)));
    // A clip name that matches the old file's stem, ignoring stamps and folding, counts as made
    // from the file and is not kept. With old file "intro.mov", the name "Intro" gives way to the
    // new stem, while "Opening" is returned as it is.
    if (!current.empty() && match::fold(match::stripStamp(current)) != match::fold(match::stripStamp(oldStem)))
      return current;
  }
  std::string stem = match::stem(match::baseName(newFile));
  // An older stamp is removed before the new one goes on, so repeated sends do not pile up stamps.
  // The stem "loop" with stamp "S1" becomes "loop S1"; a stem that already contains "S1" stays
  // unchanged.
  if (!stamp.empty() && stem.find(stamp) == std::string::npos) return match::stripStamp(stem) + " " + stamp;
  return stem;
}

ReplaceResult Client::replace(const Context& ctx, int layer, int clip, const std::string& newFile,
                              const std::string& expectOld, const ReplaceOptions& opt) {
  ReplaceResult out;
  Json cur;
  try {
    cur = readClip(ctx, layer, clip);
  } catch (...) {
    // No report is set here, which tells the caller that the cell's content was never learned.
    out.err = std::current_exception();
    return out;
  }
  ReplaceReport rep;
  rep.oldPath = clipPath(cur);
  rep.oldName = clipName(cur);
  rep.newPath = newFile;
  rep.old = cur;
  // Copies the report as it stands at the moment of failure, so the caller sees how far the
  // replacement got.
  auto fail = [&](std::exception_ptr e) {
    out.report = rep;
    out.err = std::move(e);
    return out;
  };

  Json oldClip = cur, newClip;
  bool retry = false;
  // The cell already holds the new file. Without opt.prev, or when opt.prev held that same file,
  // there is nothing to do. Otherwise an earlier attempt opened it, and only the steps after
  // opening remain.
  if (!rep.oldPath.empty() && samePath(rep.oldPath, newFile)) {
    std::string prevPath = opt.prev ? clipPath(*opt.prev) : "";
    if (!opt.prev || (!prevPath.empty() && samePath(prevPath, newFile))) {
      rep.newName = rep.oldName;
      out.report = rep;
      return out;
    }
    // An earlier attempt got the file in: settings and name come from the true old clip.
    rep.oldPath = prevPath;
    rep.oldName = clipName(*opt.prev);
    rep.old = *opt.prev;
    rep.uriForm = "retry";
    oldClip = *opt.prev;
    newClip = cur;
    retry = true;
  } else {
    // With expectOld set, a cell without a file fails too, not just one holding a different file.
    if (!expectOld.empty() && !(!rep.oldPath.empty() && samePath(rep.oldPath, expectOld)))
      return fail(std::make_exception_ptr(Error(ErrClipChanged, ErrClipChanged.name)));
    // No path but not empty means a source or generator, which opening a file would destroy.
    if (rep.oldPath.empty() && !isEmptyClip(cur) && !opt.allowSource)
      return fail(std::make_exception_ptr(Error(ErrSource, ErrSource.name)));
  }
  // Judged on oldClip, so a retry reports the cell as it was before the first attempt rather than
  // as it is now.
  rep.wasEmpty = rep.oldPath.empty() && isEmptyClip(oldClip);

  int64_t selected = 0;
  // The selection has to be read before the file is opened. 0 stands for nothing to reselect, also
  // when the read fails, since a lost selection must not stop the replacement.
  if (opt.keepSelection && !clipSelected(oldClip)) {
    try {
      selected = selectedClipId(ctx);
    } catch (...) {
      selected = 0;
    }
  }

  if (!retry) {
    if (opt.beforeChange) {
      try {
        opt.beforeChange(rep);
      } catch (...) {
        return fail(std::current_exception());
      }
    }
    bool in = false;
    std::exception_ptr remembered;
    // A refused address leads to the next one, and so does one that was accepted but whose file
    // did not show up within the reads.
    for (const auto& [form, uri] : addressesOf(toRemote(newFile))) {
      try {
        open(ctx, layer, clip, uri);
      } catch (const std::exception& e) {
        logLine(opt, fmt::format("open ({}) L{} C{} lỗi: {}", form, layer, clip, errorText(e)));
        remembered = std::current_exception();
        continue;
      }
      for (int i = 0; i < kOpenReads && !in; ++i) {
        // An interrupted wait ends the replacement at once, without trying the other address.
        if (!ctx.sleep(polling.open)) return fail(std::make_exception_ptr(ctx.err()));
        try {
          newClip = readClip(ctx, layer, clip);
          if (loadedAll(*this, newClip, newFile)) {
            in = true;
            rep.uriForm = form;
          }
        } catch (...) {
          // A failed read counts as a round and polling goes on; the last failure is kept to
          // explain a final ErrNotTaken.
          remembered = std::current_exception();
        }
      }
      if (in) break;
    }
    if (!in) {
      if (!remembered) return fail(std::make_exception_ptr(Error(ErrNotTaken, ErrNotTaken.name)));
      // The outer identity stays ErrNotTaken whatever the cause, so callers can test for it while
      // the text and chain still show the reason.
      return fail(std::make_exception_ptr(
          Error(ErrNotTaken, std::string(ErrNotTaken.name) + ": " + errorText(remembered)).withCause(remembered)));
    }
  }

  // Also runs for a retry, whose newClip is the clip from the first read.
  if (fileMissing(newClip)) {
    logLine(opt, fmt::format("L{} C{}: Resolume không mở được {} — trả lại file cũ", layer, clip,
                             match::baseName(newFile)));
    if (!rep.oldPath.empty()) {
      try {
        putBack(*this, ctx, layer, clip, oldClip, rep.oldPath, opt);
      } catch (...) {
        auto why = std::current_exception();
        // The identity is ErrCannotOpen here as well; the added text and cause tell that the old
        // file did not go back in.
        return fail(std::make_exception_ptr(
            Error(ErrCannotOpen, std::string(ErrCannotOpen.name) + " (trả lại lỗi: " + errorText(why) + ")")
                .withCause(why)));
      }
    } else if (rep.wasEmpty) {
      try {
        // Passing newFile makes clear refuse if the cell has come to hold another file in the
        // meantime. A failure is only logged, so ErrCannotOpen remains the reported error.
        clear(ctx, layer, clip, newFile);
      } catch (const std::exception& e) {
        logLine(opt, fmt::format("L{} C{}: không xoá được clip lỗi: {}", layer, clip, errorText(e)));
      }
    }
    return fail(std::make_exception_ptr(Error(ErrCannotOpen, ErrCannotOpen.name)));
  }

  if (opt.restoreSettings) {
    auto [n, warnings] = restore(*this, ctx, layer, clip, oldClip, newClip, opt);
    rep.restored = n;
    rep.warnings.insert(rep.warnings.end(), warnings.begin(), warnings.end());
  }

  rep.newName = opt.name.empty() ? clipNameFor(oldClip, newFile, opt.keepClipName, opt.stamp) : opt.name;
  try {
    // The new file is already in place, so a failed rename is a warning and not an error.
    setClipName(*this, ctx, layer, clip, rep.newName, opt);
  } catch (const std::exception& e) {
    rep.warnings.push_back("không đổi được tên clip: " + errorText(e));
  }

  if (selected && opt.locateClip) {
    auto [l, c, found] = opt.locateClip(selected);
    // If the selected clip now sits in the target cell, selecting it is skipped.
    if (found && !(l == layer && c == clip)) {
      try {
        Json sc = readClip(ctx, l, c);
        // The located position may be out of date, so the cell's id is compared before anything is
        // selected there.
        if (numID(sc.value("id", Json())) == selected) {
          try {
            select(ctx, l, c);
          } catch (const std::exception& e) {
            logLine(opt, fmt::format("không chọn lại được clip L{} C{}: {}", l, c, errorText(e)));
          }
        }
      } catch (...) {
        // The selection is lost, nothing else.
      }
    }
  }
  out.report = rep;
  return out;
}

void Client::clear(const Context& ctx, int layer, int clip, const std::string& file) {
  Json cur = readClip(ctx, layer, clip);
  if (isEmptyClip(cur)) return;
  std::string path = clipPath(cur);
  // A source has no path and is therefore refused like a foreign file; only a cell holding the
  // given file is cleared.
  if (path.empty() || !samePath(path, file)) throw Error(ErrClipChanged, ErrClipChanged.name);
  request(ctx, "POST", cellPath(layer, clip) + "/clear", "", "", 15s);
  // The request returning does not prove the cell is empty, so it is read up to 12 times. Failed
  // reads use up a round, and an interrupted wait throws.
  for (int i = 0; i < kClearReads; ++i) {
    if (!ctx.sleep(polling.clear)) throw ctx.err();
    try {
      Json now = readClip(ctx, layer, clip);
      if (isEmptyClip(now) || clipPath(now).empty()) return;
    } catch (...) {
    }
  }
  throw Error("Resolume chưa xoá clip");
}

}  // namespace cuebolt::resolume
