#include "app/junit.h"

#include <cstdio>
#include <filesystem>

#include "core/files.h"

namespace vb {
namespace {

// Text for an attribute or an element: the five XML escapes, and what XML
// 1.0 cannot carry at all (control characters but tab and line breaks, bytes
// that are no UTF-8) as a visible \xHH, so the report always parses.
std::string xml_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += "&quot;";
        continue;
      case '\'':
        out += "&apos;";
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += char(c);
      continue;
    }
    if (c == '\t' || c == '\n' || c == '\r') {
      out += char(c);
      continue;
    }
    // A whole UTF-8 sequence goes through as it is.
    std::size_t n = c >= 0xF0 && c < 0xF5 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : 0;
    bool ok = n > 0;
    for (std::size_t k = 1; ok && k <= n; ++k)
      ok = i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(s.substr(i, n + 1));
      i += n;
      continue;
    }
    char b[8];
    std::snprintf(b, sizeof b, "\\x%02x", c);
    out += b;
  }
  return out;
}

std::string seconds(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%.6f", s);
  return b;
}

}  // namespace

std::string junit_xml(const JunitCase& c) {
  namespace fs = std::filesystem;
  const bool failed = c.outcome == JunitCase::Outcome::Failed;
  const bool error = c.outcome == JunitCase::Outcome::Error;
  // The case is named after the script; the class after its folder, so that
  // CI tools group the scripts of one folder.
  std::string name = fs::path(c.script).filename().string();
  std::string folder = fs::path(c.script).parent_path().string();
  std::string classname = "scenarios";
  if (!folder.empty()) classname += "." + folder;
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites tests=\"1\" failures=\"" +
      std::to_string(failed) + "\" errors=\"" + std::to_string(error) + "\" time=\"" +
      seconds(c.wall) + "\">\n";
  out += "  <testsuite name=\"" + xml_text(c.script) + "\" tests=\"1\" failures=\"" +
         std::to_string(failed) + "\" errors=\"" + std::to_string(error) +
         "\" skipped=\"0\" time=\"" + seconds(c.wall) + "\">\n";
  out += "    <testcase name=\"" + xml_text(name) + "\" classname=\"" + xml_text(classname) +
         "\" time=\"" + seconds(c.wall) + "\"";
  if (c.outcome == JunitCase::Outcome::Passed) {
    out += ">\n      <system-out>" +
           xml_text(std::to_string(c.expectations) + " expectation" +
                    (c.expectations == 1 ? "" : "s") + " held in " + seconds(c.emulated) +
                    " s of emulated time") +
           "</system-out>\n    </testcase>\n";
  } else {
    const char* tag = failed ? "failure" : "error";
    out += ">\n      <" + std::string(tag) + " message=\"" + xml_text(c.message) + "\" type=\"" +
           (failed ? std::string("expectation") : std::string("malformed")) + "\">" +
           xml_text(c.detail) + "</" + tag + ">\n    </testcase>\n";
  }
  out += "  </testsuite>\n</testsuites>\n";
  return out;
}

bool write_junit(const std::string& path, const JunitCase& c, std::string& error) {
  return write_file(path, junit_xml(c), error, "the JUnit report");
}

}  // namespace vb
