#pragma once

// Fake programs first on PATH for tests: fake.sh beside this file answers
// by rules and keeps a transcript of every call. Header-only; tests only.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/support/env.h"
#include "testing/support/files.h"

#ifndef SUPPORT_FAKE_PROGRAM
#error "SUPPORT_FAKE_PROGRAM must name testing/support/fake.sh (link the support target)"
#endif

namespace support {

// FakeRule is one answer of a fake program: calls whose transcript line
// matches pattern (a shell glob) print out and err and exit with status; with
// times > 0, only that many calls do.
struct FakeRule {
  std::string pattern;
  int status = 0;
  std::string out = "";
  std::string err = "";
  int times = 0;
};

// FakePrograms puts fake.sh on PATH under the given program names
// and nothing else, so no real ip, resolvectl or systemctl can run while it
// lives. See fake.sh for the rules and the transcript.
class FakePrograms {
 public:
  explicit FakePrograms(const std::vector<std::string>& programs = {"ip", "resolvectl",
                                                                    "systemctl"})
      : bin(dir.Sub("bin")), path("PATH", bin), fakeDir("FAKE_PROGRAMS_DIR", dir.Path()) {
    std::filesystem::create_directory(bin);
    for (const std::string& name : programs) {
      std::filesystem::create_symlink(SUPPORT_FAKE_PROGRAM, bin + "/" + name);
    }
  }

  // On makes calls whose transcript line matches pattern (a shell glob)
  // answer with status, stdout and stderr; with times > 0, only that many
  // calls. Earlier rules win.
  void On(const std::string& pattern, int status, const std::string& out = "",
          const std::string& err = "", int times = 0) {
    std::ofstream rules(dir.Sub("rules"), std::ios::app);
    rules << pattern << '|' << status << '|' << escape(out) << '|' << escape(err) << '|'
          << (times > 0 ? std::to_string(times) : "") << '\n';
  }

  void On(const FakeRule& r) { On(r.pattern, r.status, r.out, r.err, r.times); }
  void On(const std::vector<FakeRule>& rules) {
    for (const FakeRule& r : rules) {
      On(r);
    }
  }

  // Transcript returns one line per call so far, in call order.
  std::string Transcript() const { return ReadText(dir.Sub("transcript")); }

  // Bin is the directory on PATH.
  const std::string& Bin() const { return bin; }

 private:
  static std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out += c;
      }
    }
    return out;
  }

  TempDir dir;
  std::string bin;
  ScopedEnv path;
  ScopedEnv fakeDir;
};

}  // namespace support
