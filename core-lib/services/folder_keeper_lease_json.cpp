// The lease file's written form.
#include <nlohmann/json.hpp>

#include "core-lib/services/folder_keeper_lease.h"

namespace lumvale::services {

std::string write_lease(const Lease& lease) {
  nlohmann::ordered_json j;
  j["brand"] = lease.brand;
  j["app"] = lease.app;
  j["pid"] = lease.pid;
  j["port"] = lease.port;
  j["since"] = lease.since;
  j["heartbeat"] = lease.heartbeat;
  if (lease.wanted_by) {
    nlohmann::ordered_json w;
    w["brand"] = lease.wanted_by->brand;
    w["pid"] = lease.wanted_by->pid;
    w["at"] = lease.wanted_by->at;
    j["wanted_by"] = std::move(w);
  }
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace lumvale::services
