/*
 * Turns the Resolume settings into an enabled flag and a host:port target, and reports both in a
 * status and its JSON form.
 */
#include "node/standins.h"

#include "node/config.h"

namespace cuebolt::node {

ResMgr::ResMgr(const Config& cfg) { Reconfigure(cfg); }

void ResMgr::Reconfigure(const Config& cfg) {
  enabled_ = cfg.useResolume;
  target_ = cfg.resolumeHost + ":" + std::to_string(cfg.resolumePort);
}

ResStatus ResMgr::Status() const {
  ResStatus s;
  s.enabled = enabled_;
  // Constant, in step with Online(), whatever the enabled flag says.
  s.online = false;
  s.target = target_;
  return s;
}

OJson toOJson(const ResStatus& s) {
  OJson j;
  j["enabled"] = s.enabled;
  j["online"] = s.online;
  j["product"] = s.product;
  j["target"] = s.target;
  putOmit(j, "err", s.err);
  putOmit(j, "via", s.via);
  putOmit(j, "viaIP", s.viaIP);
  return j;
}

}  // namespace cuebolt::node
