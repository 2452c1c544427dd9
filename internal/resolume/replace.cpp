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

constexpr int kOpenReads = 16;
constexpr int kClearReads = 12;

// The two addresses Resolume may take a file by, in the order they are tried.
std::vector<std::pair<std::string, std::string>> addressesOf(const std::string& remotePath) {
  return {{"encoded", FileURI(remotePath)}, {"plain", FileURIPlain(remotePath)}};
}

// Names the clip; nothing when it already has the name or its name is not a
// parameter. Throws when the read fails or Resolume took no write.
void setClipName(Client& c, const Context& ctx, int layer, int clip, const std::string& name,
                 const ReplaceOptions& opt) {
  if (name.empty()) return;
  Json cur = c.ReadClip(ctx, layer, clip);
  if (ClipName(cur) == name) return;
  const Json* n = child(cur, {"name"});
  if (!isLeaf(n)) return;
  const Json& vt = (*n)["valuetype"];
  change ch{"name", leaf{{"name"}, numID(n->value("id", Json())), vt.is_string() ? vt.get<std::string>() : "",
                         (*n)["value"]},
            name, -1, ""};
  if (applyChanges(c, ctx, layer, clip, cur, {ch}, opt) == 0) throw Error("Resolume không nhận");
}

// Opens the old file again, restores its settings and its name.
void putBack(Client& c, const Context& ctx, int layer, int clip, const Json& oldClip, const std::string& oldFile,
             const ReplaceOptions& opt) {
  std::optional<Json> in;
  for (const auto& [form, uri] : addressesOf(c.ToRemote(oldFile))) {
    try {
      c.Open(ctx, layer, clip, uri);
    } catch (...) {
      continue;
    }
    for (int i = 0; i < kOpenReads && !in; ++i) {
      if (!ctx.sleep(c.polling.open)) throw ctx.err();
      try {
        Json cl = c.ReadClip(ctx, layer, clip);
        if (loadedAll(c, cl, oldFile)) in = std::move(cl);
      } catch (...) {
      }
    }
    if (in) break;
  }
  if (!in) throw Error(ErrNotTaken, ErrNotTaken.name);
  if (opt.RestoreSettings) restore(c, ctx, layer, clip, oldClip, *in, opt);
  setClipName(c, ctx, layer, clip, ClipName(oldClip), opt);
}

}  // namespace

OJson toOJson(const ReplaceReport& r) {
  OJson j = OJson::object();
  j["oldPath"] = r.OldPath;
  j["oldName"] = r.OldName;
  j["newPath"] = r.NewPath;
  j["newName"] = r.NewName;
  j["wasEmpty"] = r.WasEmpty;
  j["restored"] = r.Restored;
  if (!r.Warnings.empty()) j["warnings"] = r.Warnings;
  j["uriForm"] = r.URIForm;
  return j;
}

std::string ClipNameFor(const Json& oldClip, const std::string& newFile, bool keep, const std::string& stamp) {
  if (keep) {
    std::string current = trimSpace(ClipName(oldClip));
    std::string oldStem = match::Stem(match::BaseName(ClipPath(oldClip)));
    if (!current.empty() && match::Fold(match::StripStamp(current)) != match::Fold(match::StripStamp(oldStem)))
      return current;
  }
  std::string stem = match::Stem(match::BaseName(newFile));
  if (!stamp.empty() && stem.find(stamp) == std::string::npos) return match::StripStamp(stem) + " " + stamp;
  return stem;
}

ReplaceResult Client::Replace(const Context& ctx, int layer, int clip, const std::string& newFile,
                              const std::string& expectOld, const ReplaceOptions& opt) {
  ReplaceResult out;
  Json cur;
  try {
    cur = ReadClip(ctx, layer, clip);
  } catch (...) {
    out.err = std::current_exception();
    return out;
  }
  ReplaceReport rep;
  rep.OldPath = ClipPath(cur);
  rep.OldName = ClipName(cur);
  rep.NewPath = newFile;
  rep.Old = cur;
  auto fail = [&](std::exception_ptr e) {
    out.report = rep;
    out.err = std::move(e);
    return out;
  };

  Json O = cur, N;
  bool retry = false;
  if (!rep.OldPath.empty() && SamePath(rep.OldPath, newFile)) {
    std::string prevPath = opt.Prev ? ClipPath(*opt.Prev) : "";
    if (!opt.Prev || (!prevPath.empty() && SamePath(prevPath, newFile))) {
      rep.NewName = rep.OldName;
      out.report = rep;
      return out;
    }
    // An earlier attempt got the file in: settings and name come from the true old clip.
    rep.OldPath = prevPath;
    rep.OldName = ClipName(*opt.Prev);
    rep.Old = *opt.Prev;
    rep.URIForm = "retry";
    O = *opt.Prev;
    N = cur;
    retry = true;
  } else {
    if (!expectOld.empty() && !(!rep.OldPath.empty() && SamePath(rep.OldPath, expectOld)))
      return fail(std::make_exception_ptr(Error(ErrClipChanged, ErrClipChanged.name)));
    if (rep.OldPath.empty() && !IsEmptyClip(cur) && !opt.AllowSource)
      return fail(std::make_exception_ptr(Error(ErrSource, ErrSource.name)));
  }
  rep.WasEmpty = rep.OldPath.empty() && IsEmptyClip(O);

  int64_t selected = 0;
  if (opt.KeepSelection && !ClipSelected(O)) {
    try {
      selected = SelectedClipID(ctx);
    } catch (...) {
      selected = 0;
    }
  }

  if (!retry) {
    bool in = false;
    std::exception_ptr remembered;
    for (const auto& [form, uri] : addressesOf(ToRemote(newFile))) {
      try {
        Open(ctx, layer, clip, uri);
      } catch (const std::exception& e) {
        logLine(opt, fmt::format("open ({}) L{} C{} lỗi: {}", form, layer, clip, errorText(e)));
        remembered = std::current_exception();
        continue;
      }
      for (int i = 0; i < kOpenReads && !in; ++i) {
        if (!ctx.sleep(polling.open)) return fail(std::make_exception_ptr(ctx.err()));
        try {
          N = ReadClip(ctx, layer, clip);
          if (loadedAll(*this, N, newFile)) {
            in = true;
            rep.URIForm = form;
          }
        } catch (...) {
          remembered = std::current_exception();
        }
      }
      if (in) break;
    }
    if (!in) {
      if (!remembered) return fail(std::make_exception_ptr(Error(ErrNotTaken, ErrNotTaken.name)));
      return fail(std::make_exception_ptr(
          Error(ErrNotTaken, std::string(ErrNotTaken.name) + ": " + errorText(remembered)).withCause(remembered)));
    }
  }

  if (fileMissing(N)) {
    logLine(opt, fmt::format("L{} C{}: Resolume không mở được {} — trả lại file cũ", layer, clip,
                          match::BaseName(newFile)));
    if (!rep.OldPath.empty()) {
      try {
        putBack(*this, ctx, layer, clip, O, rep.OldPath, opt);
      } catch (...) {
        auto why = std::current_exception();
        return fail(std::make_exception_ptr(
            Error(ErrCannotOpen, std::string(ErrCannotOpen.name) + " (trả lại lỗi: " + errorText(why) + ")")
                .withCause(why)));
      }
    } else if (rep.WasEmpty) {
      try {
        Clear(ctx, layer, clip, newFile);
      } catch (const std::exception& e) {
        logLine(opt, fmt::format("L{} C{}: không xoá được clip lỗi: {}", layer, clip, errorText(e)));
      }
    }
    return fail(std::make_exception_ptr(Error(ErrCannotOpen, ErrCannotOpen.name)));
  }

  if (opt.RestoreSettings) {
    auto [n, warnings] = restore(*this, ctx, layer, clip, O, N, opt);
    rep.Restored = n;
    rep.Warnings.insert(rep.Warnings.end(), warnings.begin(), warnings.end());
  }

  rep.NewName = opt.Name.empty() ? ClipNameFor(O, newFile, opt.KeepClipName, opt.Stamp) : opt.Name;
  try {
    setClipName(*this, ctx, layer, clip, rep.NewName, opt);
  } catch (const std::exception& e) {
    rep.Warnings.push_back("không đổi được tên clip: " + errorText(e));
  }

  if (selected && opt.LocateClip) {
    auto [l, c, found] = opt.LocateClip(selected);
    if (found && !(l == layer && c == clip)) {
      try {
        Json sc = ReadClip(ctx, l, c);
        if (numID(sc.value("id", Json())) == selected) {
          try {
            Select(ctx, l, c);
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

void Client::Clear(const Context& ctx, int layer, int clip, const std::string& file) {
  Json cur = ReadClip(ctx, layer, clip);
  if (IsEmptyClip(cur)) return;
  std::string path = ClipPath(cur);
  if (path.empty() || !SamePath(path, file)) throw Error(ErrClipChanged, ErrClipChanged.name);
  Do(ctx, "POST", cellPath(layer, clip) + "/clear", "", "", 15s);
  for (int i = 0; i < kClearReads; ++i) {
    if (!ctx.sleep(polling.clear)) throw ctx.err();
    try {
      Json now = ReadClip(ctx, layer, clip);
      if (IsEmptyClip(now) || ClipPath(now).empty()) return;
    } catch (...) {
    }
  }
  throw Error("Resolume chưa xoá clip");
}

}  // namespace cuebolt::resolume
