#include "decisions/map_shared_folders.h"

namespace lumvale::decisions {

namespace {

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The lines of the front-matter block: between a first line "---" and the next "---".
std::vector<std::string_view> front_matter_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  auto next_line = [&](std::string_view& rest) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  std::string_view rest = text;
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  if (trim_spaces(next_line(rest)) != "---") return {};
  while (!rest.empty()) {
    std::string_view line = next_line(rest);
    if (trim_spaces(line) == "---") return lines;
    lines.push_back(line);
  }
  return {};  // never closed: not a front-matter block
}

}  // namespace

std::vector<std::string> map_shared_folders(std::string_view map_text) {
  std::vector<std::string> out;
  for (std::string_view line : front_matter_lines(map_text)) {
    if (!line.starts_with("shared:")) continue;
    std::string_view value = trim_spaces(line.substr(7));
    while (value.starts_with('[')) value.remove_prefix(1);
    while (value.ends_with(']')) value.remove_suffix(1);
    while (!value.empty()) {
      auto comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
      item = trim_spaces(item);
      auto strip = [](char c) { return c == '"' || c == '\'' || c == '{' || c == '}'; };
      while (!item.empty() && strip(item.front())) item.remove_prefix(1);
      while (!item.empty() && strip(item.back())) item.remove_suffix(1);
      item = trim_spaces(item);
      if (item.empty() || item == "$") continue;
      out.emplace_back(item);
    }
    break;
  }
  return out;
}

}  // namespace lumvale::decisions
