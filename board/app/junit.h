// A scenario's outcome as a JUnit XML report, the format CI systems (GitLab,
// Jenkins, GitHub's test reporters) show: one test suite, one test case for
// the script, a <failure> for an expectation that did not hold, an <error>
// for a script that could not run.
#pragma once

#include <string>
#include <vector>

namespace vb {

struct JunitCase {
  std::string script;  // the script's path, as given
  enum class Outcome { Passed, Failed, Error } outcome = Outcome::Passed;
  int line = 0;          // the failing line (0: none, or the script as a whole)
  std::string message;   // one line: what went wrong
  std::string detail;    // the whole report: the line as written, expected, seen
  double emulated = 0;   // seconds of emulated time the script ran
  double wall = 0;       // seconds of wall time
  int expectations = 0;  // held, for a passing script
};

// Writes the report whole to `path` (in place only when complete).
bool write_junit(const std::string& path, const JunitCase& c, std::string& error);

// The report as text.
std::string junit_xml(const JunitCase& c);

}  // namespace vb
