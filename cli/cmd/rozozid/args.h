#pragma once

// The command line and its environment fallbacks. The option syntax is the
// one users of Go-style tools know: one or two dashes, -name=value or
// -name value for options with a value, -name or -name=<bool> for switches,
// "--" ends the options and what follows it is ignored. Any other argument
// that is not an option is a syntax error ("unexpected argument: X"). parseArgsFrom
// holds all of it and returns what to do; parseArgs writes that and exits.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/pkg/tunnel/tunnel.h"

namespace rozozid {

// Options are the tunnel options the front end fills for bring-up and
// teardown; the record belongs to the tunnel package.
using Options = tunnel::Options;

// repeatedFlag is the value of a repeatable option: every occurrence appends
// its value, an empty one included.
struct repeatedFlag {
  std::vector<std::string> values;
  void Set(std::string v) { values.push_back(std::move(v)); }
  // String joins the values with ",".
  std::string String() const;
};

// cliArgs is what the run gets from the command line and the environment.
struct cliArgs {
  std::string voucher;  // trimmed
  std::string serverID;
  std::string serverGeo;
  std::string tunName;  // carried only: the TUN interface is always named automatically
  bool insecure = false;
  bool logPackets = false;
  Options opts;

  bool operator==(const cliArgs&) const = default;
};

// envLookup returns the value of an environment variable, "" when unset.
using envLookup = std::function<std::string(const std::string& key)>;

// processEnv reads the process's own environment.
std::string processEnv(const std::string& key);

// envStr returns flagVal when it is not empty, else the variable envKey.
std::string envStr(const std::string& flagVal, const std::string& envKey,
                   const envLookup& env = processEnv);

// envBool returns flagVal when flagExplicit; otherwise whether envKey, with
// its letters lowered and nothing trimmed, is "1" or "true".
bool envBool(bool flagVal, bool flagExplicit, const std::string& envKey,
             const envLookup& env = processEnv);

// splitEnvList splits envKey at ":", trims each piece and drops the empty
// ones; an unset or empty variable gives an empty list.
std::vector<std::string> splitEnvList(const std::string& envKey, const envLookup& env = processEnv);

// parseOutcome is either the arguments record, or the ending of the process
// with its status and what to write first.
struct parseOutcome {
  std::optional<cliArgs> args;  // set when the program goes on to the run
  int status = 0;               // exit status when args is empty: 0 or 2
  std::string out;              // for standard output
  std::string err;              // for standard error
};

// parseArgsFrom parses argv (argv[0] is the program path as invoked) with env
// for the fallbacks. Never fails: syntax errors are an outcome with status 2.
parseOutcome parseArgsFrom(const std::vector<std::string>& argv, const envLookup& env);

// usageText returns the usage listing for program, as help and syntax errors
// print it.
std::string usageText(std::string_view program);

// parseArgs parses the process's arguments and environment. Returns the
// record, or writes the outcome's texts and ends the process (--version,
// help: 0; syntax error: 2). Call from main before any thread starts.
cliArgs parseArgs(int argc, char** argv);

}  // namespace rozozid
