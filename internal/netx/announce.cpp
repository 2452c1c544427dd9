#include "netx/announce.h"

#include "base/json.h"

namespace cuebolt::netx {

OJson toOJson(const Announce& a) {
  OJson j = OJson::object();
  j["app"] = a.app;
  j["t"] = a.t;
  j["id"] = a.id;
  j["name"] = a.name;
  j["g"] = a.g;
  j["port"] = a.port;
  j["os"] = a.os;
  j["ver"] = a.ver;
  j["boot"] = a.boot;
  j["recv"] = a.recv;
  if (!a.res.empty()) j["res"] = a.res;
  if (a.lock) j["lock"] = true;
  if (a.keep) j["keep"] = true;
  if (a.al) j["al"] = true;
  if (!a.via.empty()) j["via"] = a.via;
  if (!a.viaIp.empty()) j["viaIP"] = a.viaIp;
  return j;
}

void fromJSON(const Json& j, Announce& a) {
  field(j, "app", a.app);
  field(j, "t", a.t);
  field(j, "id", a.id);
  field(j, "name", a.name);
  field(j, "g", a.g);
  field(j, "port", a.port);
  field(j, "os", a.os);
  field(j, "ver", a.ver);
  field(j, "boot", a.boot);
  field(j, "recv", a.recv);
  field(j, "res", a.res);
  field(j, "lock", a.lock);
  field(j, "keep", a.keep);
  field(j, "al", a.al);
  field(j, "via", a.via);
  field(j, "viaIP", a.viaIp);
}

std::string encodeAnnounce(const Announce& a) { return dumpJSON(toOJson(a)); }

std::optional<Announce> decodeAnnounce(std::string_view data) {
  try {
    Json j = parseJSON(data);
    if (!j.is_object() && !j.is_null()) return std::nullopt;
    Announce a;
    fromJSON(j, a);
    return a;
  } catch (const Error&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace cuebolt::netx
