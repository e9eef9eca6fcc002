// Whether an output's temporary file (`path`.tmp.PID.N) was left beside it.
#pragma once

#include <filesystem>
#include <string>

namespace vb::test {

inline bool temp_file_left(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p(path);
  fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  const std::string prefix = p.filename().string() + ".tmp";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind(prefix, 0) == 0) return true;
  return false;
}

}  // namespace vb::test
