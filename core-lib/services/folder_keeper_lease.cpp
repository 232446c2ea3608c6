#include "core-lib/services/folder_keeper_lease.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "core-lib/utils/paths.h"
#include "core/json/reader.h"
#include "platform/file_lock.h"

namespace lumvale::services {
namespace fs = std::filesystem;

fs::path lease_folder(const fs::path& vault_root) {
  fs::path git = vault_root / ".git";
  std::error_code ec;
  if (fs::is_directory(git, ec)) return git;
  return vault_root / ".tmp";
}

std::string lease_file_name_for(std::string_view device) { return fmt::format("folder-keeper.{}.json", device); }

std::string lease_file_name() { return lease_file_name_for(utils::device_name()); }

std::string temp_file_name(std::uint32_t pid) { return fmt::format("folder-keeper.{}.tmp", pid); }

namespace {

Result<Wanted> read_wanted(const json::Reader& r, const json::Node& n) {
  static constexpr json::FieldSpec kFields[] = {json::required("brand"), json::required("pid"), json::required("at")};
  Wanted w;
  auto res = r.read_record(
      n, "struct Wanted", kFields,
      [&](std::size_t i, const json::Node& v) -> Result<void> {
        switch (i) {
          case 0: { LV_ASSIGN_OR_RETURN(w.brand, r.read_string(v), ""); break; }
          case 1: { LV_ASSIGN_OR_RETURN(w.pid, r.read_u32(v), ""); break; }
          case 2: { LV_ASSIGN_OR_RETURN(w.at, r.read_i64(v), ""); break; }
        }
        return {};
      },
      [](std::size_t) {});
  if (!res) return std::unexpected(res.error());
  return w;
}

}  // namespace

Result<Lease> read_lease(std::string_view bytes) {
  LV_ASSIGN_OR_RETURN(auto doc, json::Document::parse(bytes), "");
  json::Reader r(doc);
  static constexpr json::FieldSpec kFields[] = {
      json::required("brand"), json::required("app"),       json::required("pid"),
      json::required("port"),  json::required("since"),     json::required("heartbeat"),
      json::optional_field("wanted_by")};
  Lease lease;
  auto res = r.read_record(
      doc.root(), "struct Lease", kFields,
      [&](std::size_t i, const json::Node& v) -> Result<void> {
        switch (i) {
          case 0: { LV_ASSIGN_OR_RETURN(lease.brand, r.read_string(v), ""); break; }
          case 1: { LV_ASSIGN_OR_RETURN(lease.app, r.read_string(v), ""); break; }
          case 2: { LV_ASSIGN_OR_RETURN(lease.pid, r.read_u32(v), ""); break; }
          case 3: { LV_ASSIGN_OR_RETURN(lease.port, r.read_u16(v), ""); break; }
          case 4: { LV_ASSIGN_OR_RETURN(lease.since, r.read_i64(v), ""); break; }
          case 5: { LV_ASSIGN_OR_RETURN(lease.heartbeat, r.read_i64(v), ""); break; }
          case 6:
            if (!v.is_null()) {
              LV_ASSIGN_OR_RETURN(lease.wanted_by, read_wanted(r, v), "");
            }
            break;
        }
        return {};
      },
      [](std::size_t) {});
  if (!res) return std::unexpected(res.error());
  return lease;
}

bool release_lease_if_held(const fs::path& lease_dir, const LeaseHolder& holder) {
  auto lock = platform::FileLock::lock_exclusive(lease_dir / kLeaseLockFileName);
  if (!lock) return false;
  const fs::path lease_path = lease_dir / lease_file_name();
  std::ifstream in(lease_path, std::ios::binary);
  if (!in) return false;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  auto lease = read_lease(bytes);
  if (!lease || lease->pid != holder.pid || lease->brand != holder.brand) return false;
  std::error_code ec;
  fs::remove(lease_path, ec);  // a failed delete still counts as given up
  return true;
}

}  // namespace lumvale::services
