#include "core-lib/cli/photo_commands.h"

#include <istream>
#include <iterator>
#include <ostream>

#include "core/json/document.h"
#include "core/json/reader.h"

namespace lumvale::cli {

namespace {

Result<void> print_line(std::ostream& out, std::string_view text) {
  out << text << '\n';
  out.flush();
  if (!out) return fail("Failed to write to standard output");
  return {};
}

}  // namespace

PhotoAccessView photo_library_unsupported_error() {
  return PhotoAccessView{
      .status = "unsupported_on_windows",
      .granted = false,
      .photo_count = std::nullopt,
      .error = "no photo library on this platform",
  };
}

std::map<std::string, std::string> fetch_cloud_identifiers(std::span<const std::string> /*local_ids*/) {
  return {};
}

Result<std::vector<std::string>> parse_local_ids(std::string_view text) {
  auto invalid = [](const Error& e) {
    return fail("Invalid JSON input: " + e.display() + ". Expected a JSON array of strings.");
  };
  auto doc = json::Document::parse(text);
  if (!doc) return invalid(doc.error());
  json::Reader reader(*doc);
  auto ids = reader.read_string_list(doc->root());
  if (!ids) return invalid(ids.error());
  return std::move(*ids);
}

Result<void> fetch_cloud_ids(std::istream& in, std::ostream& out) {
  std::string input(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
  if (in.bad()) return fail("Failed to read standard input");
  LV_ASSIGN_OR_RETURN(std::vector<std::string> local_ids, parse_local_ids(input), "");
  if (local_ids.empty()) return print_line(out, "{}");
  LV_ASSIGN_OR_RETURN(std::string text, cloud_ids_json(fetch_cloud_identifiers(local_ids)), "");
  return print_line(out, text);
}

Result<void> photos_probe(const PhotosProbe& /*options*/, std::ostream& out) {
  // Without a photo library there is nothing to count, with or without --with-data.
  LV_ASSIGN_OR_RETURN(std::string text, photo_access_view_json(photo_library_unsupported_error()), "");
  return print_line(out, text);
}

}  // namespace lumvale::cli
