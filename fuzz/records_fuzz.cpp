// JSON records as peers send them and as jobs.json and the configuration file hold
// them: the request body reader, every record's lenient reading, and writing back
// what was read (hostile texts included).
#include <algorithm>
#include <cstring>

#include "base/http.h"
#include "fuzz.h"
#include "node/api/cmdreq.h"
#include "node/api/names.h"
#include "node/common/config.h"
#include "node/common/records.h"
#include "node/common/reply.h"
#include "node/jobs/routing.h"

using namespace cuebolt;
using namespace cuebolt::node;

namespace {

// A request whose body is the input, handed out in small pieces like a socket would.
http::Request requestOf(std::string_view body) {
  http::Request r;
  r.method = "POST";
  r.contentLength = static_cast<int64_t>(body.size());
  r.bodyReader = [body, at = size_t{0}](char* buf, size_t n) mutable {
    size_t k = std::min({n, body.size() - at, size_t{7}});
    std::memcpy(buf, body.data() + at, k);
    at += k;
    return k;
  };
  return r;
}

template <class T>
void readAndWrite(const Json& j) {
  fuzz::refusedWithError([&] {
    T v{};
    readJSONValue(j, v);
    (void)dumpJSON(toOJson(v));
  });
}

template <class T>
void readOnly(const Json& j) {
  fuzz::refusedWithError([&] {
    T v{};
    readJSONValue(j, v);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  Json j;
  try {
    http::Request r = requestOf(in);
    j = readJSON(r, 1 << 16);
  } catch (const Error&) {
    return 0;
  }
  (void)dumpJSON(j);

  readAndWrite<Job>(j);
  readAndWrite<JobRequest>(j);
  readAndWrite<Item>(j);
  readAndWrite<Work>(j);
  readAndWrite<JobRec>(j);
  readAndWrite<JobView>(j);
  readAndWrite<EventMsg>(j);
  readAndWrite<Route>(j);
  readAndWrite<FileSpec>(j);
  readAndWrite<RerouteReq>(j);
  readOnly<CmdReq>(j);
  readOnly<RenameReq>(j);
  readOnly<SongNameReq>(j);
  readOnly<std::vector<JobRec>>(j);  // jobs.json
  fuzz::refusedWithError([&] {
    Config c;
    fromJSON(j, c);  // the configuration file and a settings save merge into it
    (void)dumpJSONIndent(toOJson(c));
  });
  fuzz::refusedWithError([&] { (void)readCmd(j); });
  return 0;
}
