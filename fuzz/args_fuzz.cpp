// Fuzzes the option parser, parseArgsFrom. The input is the arguments after
// the program name, one per line, then optionally a NUL byte and the
// environment, one KEY=VALUE per line.
//
// Properties: parsing is the same twice; an ending is --version (status 0,
// "1.0.0" on standard output), help (status 0, the usage listing on standard
// error) or a syntax error (status 2, a message and the usage listing on
// standard error); a run gets a trimmed voucher and writes nothing; the
// record it gets, given back as one --name=value option per field with no
// environment, parses to the same record.

#include <map>

#include "cli/cmd/rozozid/args.h"
#include "fuzz/fuzz_support.h"
#include "platform/strings.h"

namespace {

constexpr const char* program = "rozozid";

bool sameOutcome(const rozozid::parseOutcome& a, const rozozid::parseOutcome& b) {
  return a.args == b.args && a.status == b.status && a.out == b.out && a.err == b.err;
}

// asArguments writes a record as options that set every field explicitly.
std::vector<std::string> asArguments(const rozozid::cliArgs& a) {
  std::vector<std::string> argv = {program};
  auto text = [&](const char* name, const std::string& v) {
    if (!v.empty()) {
      argv.push_back(std::string("--") + name + "=" + v);
    }
  };
  text("voucher", a.voucher);
  text("server-id", a.serverID);
  text("server-geo", a.serverGeo);
  text("tun-name", a.tunName);
  argv.push_back(std::string("--insecure=") + platform::FormatBool(a.insecure));
  argv.push_back(std::string("--log-packets=") + platform::FormatBool(a.logPackets));
  argv.push_back(std::string("--only-tun=") + platform::FormatBool(a.opts.OnlyTun));
  for (const std::string& r : a.opts.AddRoutes) {
    argv.push_back("--add-route=" + r);
  }
  for (const std::string& d : a.opts.AddDNS) {
    // The separate-value form, which takes the next argument whatever it is.
    argv.push_back("-add-dns");
    argv.push_back(d);
  }
  // Words after "--" are ignored.
  argv.push_back("--");
  argv.push_back("trailing-argument");
  return argv;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::nulSplit parts = fuzz::splitAtNul(fuzz::text(data, size));
  std::vector<std::string> argv = {program};
  for (std::string& arg : fuzz::lines(parts.first)) {
    argv.push_back(std::move(arg));
  }
  std::map<std::string, std::string> env;
  for (const std::string& line : fuzz::lines(parts.second)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) {
      env[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  rozozid::envLookup lookup = [&env](const std::string& key) {
    auto it = env.find(key);
    return it == env.end() ? std::string() : it->second;
  };

  rozozid::parseOutcome got = rozozid::parseArgsFrom(argv, lookup);
  fuzz::check(sameOutcome(got, rozozid::parseArgsFrom(argv, lookup)), "two parses differ");

  std::string usage = rozozid::usageText(program);
  if (!got.args) {
    if (got.status == 2) {
      fuzz::check(got.out.empty() && got.err.size() > usage.size() &&
                      platform::HasSuffix(got.err, "\n" + usage),
                  "a syntax error without a message and the usage listing");
    } else {
      fuzz::check(got.status == 0, "an ending with status " + std::to_string(got.status));
      bool version = got.out == "1.0.0\n" && got.err.empty();
      bool help = got.out.empty() && got.err == usage;
      fuzz::check(version || help, "a status-0 ending that is neither version nor help");
    }
    return 0;
  }
  fuzz::check(got.status == 0 && got.out.empty() && got.err.empty(), "a run that writes");
  const rozozid::cliArgs& a = *got.args;
  fuzz::check(platform::TrimSpace(a.voucher) == a.voucher, "the voucher is not trimmed");

  rozozid::parseOutcome again =
      rozozid::parseArgsFrom(asArguments(a), [](const std::string&) { return std::string(); });
  fuzz::check(again.args.has_value(), "options written from a record do not parse: " + again.err);
  fuzz::check(*again.args == a, "options written from a record parse to another record");
  return 0;
}
