// The photo-library helper sub-commands, `fetch-cloud-ids` and `photos-probe`. They
// exist for the build whose photo library can only be asked from a fresh process; this
// platform has none, so both keep their input and output contracts and answer that
// there is nothing to report.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core-lib/cli/command_line.h"
#include "core/error.h"

namespace lumvale::cli {

// This process's view of the photo library.
struct PhotoAccessView {
  std::string status;  // the authorization word
  bool granted = false;
  std::optional<std::uint64_t> photo_count;  // only when a real count was made
  std::optional<std::string> error;
  bool operator==(const PhotoAccessView&) const = default;
};

// The view on a platform without a photo library. The status text is the one the app
// parses, so it stays as it is on every platform without one.
PhotoAccessView photo_library_unsupported_error();

// Cloud identifiers of the given local identifiers; empty here, the identifiers are
// not looked at.
std::map<std::string, std::string> fetch_cloud_identifiers(std::span<const std::string> local_ids);

// Standard input of `fetch-cloud-ids`: a JSON array of texts, only white space after
// it. Otherwise "Invalid JSON input: <reader message>. Expected a JSON array of strings."
Result<std::vector<std::string>> parse_local_ids(std::string_view text);

// Compact JSON: {"status":…,"granted":…,"photo_count":…,"error":…} in this order, and
// an object of local id → cloud id. Fail only on text that is not valid UTF-8.
Result<std::string> photo_access_view_json(const PhotoAccessView& view);
Result<std::string> cloud_ids_json(const std::map<std::string, std::string>& cloud_ids);

// The sub-command bodies: read `in` to its end, write one line of JSON to `out`.
Result<void> fetch_cloud_ids(std::istream& in, std::ostream& out);
Result<void> photos_probe(const PhotosProbe& options, std::ostream& out);

}  // namespace lumvale::cli
