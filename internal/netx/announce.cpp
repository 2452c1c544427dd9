#include "netx/announce.h"

#include "base/json.h"

namespace cuebolt::netx {

OJson toOJson(const Announce& a) {
  OJson j = OJson::object();
  j["app"] = a.App;
  j["t"] = a.T;
  j["id"] = a.ID;
  j["name"] = a.Name;
  j["g"] = a.G;
  j["port"] = a.Port;
  j["os"] = a.OS;
  j["ver"] = a.Ver;
  j["boot"] = a.Boot;
  j["recv"] = a.Recv;
  if (!a.Res.empty()) j["res"] = a.Res;
  if (a.Lock) j["lock"] = true;
  if (a.Keep) j["keep"] = true;
  if (a.AL) j["al"] = true;
  if (!a.Via.empty()) j["via"] = a.Via;
  if (!a.ViaIP.empty()) j["viaIP"] = a.ViaIP;
  return j;
}

void fromJSON(const Json& j, Announce& a) {
  field(j, "app", a.App);
  field(j, "t", a.T);
  field(j, "id", a.ID);
  field(j, "name", a.Name);
  field(j, "g", a.G);
  field(j, "port", a.Port);
  field(j, "os", a.OS);
  field(j, "ver", a.Ver);
  field(j, "boot", a.Boot);
  field(j, "recv", a.Recv);
  field(j, "res", a.Res);
  field(j, "lock", a.Lock);
  field(j, "keep", a.Keep);
  field(j, "al", a.AL);
  field(j, "via", a.Via);
  field(j, "viaIP", a.ViaIP);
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
