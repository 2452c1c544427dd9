#pragma once
// Browser uploads: a page sends one file per request into a batch folder of the
// node's hidden staging folder, and resumes a broken upload from what arrived.
//
// WIRE: POST /ui/upload?name=N&batch=B[&copy=1][&rel=R|&dir=D][&up=U][&offset=K]
// with the raw bytes of the file (from K on when resuming); U is an id the page
// makes for each file (letters, digits, "-" and "_", at most 64) and sends with
// every request of that file. GET /ui/upload/part with the same query (and
// kind=slot for a manual slot upload) answers {"have": bytes of the partial file
// this upload may continue}, so a client resumes with offset=have and the bytes
// from there.
//
// ON DISK: staging/<prefix><batch>/[rel folders | song folder]/<name>; while it
// arrives the file is <name>.cbtpart beside its final place, and only a complete
// upload takes the final name. A new upload never shares a target with another:
// a name already taken (final or partial) gets " (2)", " (3)", ... before its
// extension. A resume continues the partial file its upload id began (without an
// id: the un-numbered name, when that upload had none), and only while no other
// request writes there and its length is the one that upload declared when it
// began; a partial file left from before a restart is never continued. Otherwise it
// is answered 409 and starts again (under a new number). A body of unknown length
// (chunked) is held to the drive's reserve as it grows; refused, its partial file
// is removed. Names
// too long for the file system are cut to fit, their extension kept; a link found
// in the staging folder or at a partial file is refused, never followed.
#include <string>

#include "base/files.h"
#include "base/http.h"
#include "node/api/api.h"

namespace cuebolt::node {

// Batch folder prefixes, each ending in one space.
inline constexpr const char* kGuestUploadPrefix = "Khách gửi ";
inline constexpr const char* kCopyUploadPrefix = "Gửi ";
inline constexpr const char* kDropUploadPrefix = "Drop ";
inline constexpr const char* kGuestSlotPrefix = "Khách thay ";
inline constexpr const char* kSlotPrefix = "Thay tay ";

// The query keys that decide where an upload lands.
struct UploadQuery {
  std::string name;
  std::string batch;
  bool copy = false;  // copy=1: the "copy" box
  std::string rel;    // copy uploads: the file's folder inside the dropped folder
  std::string dir;    // drop uploads: the folder the file came from
  std::string id;     // the page's id of this upload ("up"), empty when none
};
UploadQuery uploadQuery(const http::Request& r);

// Where an upload lands, or the text of a 400 reply when err is set.
struct UploadPlace {
  fs::path base;    // the batch folder
  fs::path folder;  // base plus the relative or song folder
  std::string name;
  std::string err;
};
UploadPlace uploadDir(const fs::path& staging, const std::string& prefix, const UploadQuery& q);

// The batch prefix of an upload by the caller's role and box.
std::string uploadPrefix(const http::Request& r);
// The batch prefix of a manual slot upload by the caller's role.
std::string slotPrefix(const http::Request& r);

// "stem (k)ext" for k = 2, 3, ...; the extension runs from the last "." on.
std::string numberedName(const std::string& name, int k);

// Receives the request's body into the landing place that its query and the prefix
// give. Every failure reply is written here; on success the caller writes its own
// reply.
struct SavedUpload {
  std::string path;  // the final local path of the file
  std::string root;  // its batch folder
  bool ok = false;
};
SavedUpload saveUpload(Api& n, http::ResponseWriter& w, http::Request& r, const std::string& prefix);

}  // namespace cuebolt::node
