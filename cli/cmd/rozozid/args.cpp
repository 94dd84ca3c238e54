#include "cli/cmd/rozozid/args.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "cli/cmd/rozozid/version.h"
#include "platform/strings.h"

namespace rozozid {

namespace {

enum class flagKind { text, boolean, repeated };

struct flagDef {
  std::string_view name;
  flagKind kind;
  std::string_view usage;
};

// The options in declaration order; the usage listing sorts them by name.
constexpr flagDef flagDefs[] = {
    {"server-id", flagKind::text,
     "Select server by ID from servers/resolvers in the voucher JWT (env: ZODORIZ_SERVER_ID)"},
    {"server-geo", flagKind::text,
     "Select first server matching geo from servers[], then resolvers[]; error if not found (env: "
     "ZODORIZ_SERVER_GEO)"},
    {"voucher", flagKind::text,
     "JWT voucher (required); sent to VPN server after BRISK handshake (env: ZODORIZ_VOUCHER)"},
    {"tun-name", flagKind::text, "TUN interface name (empty = auto) (env: ZODORIZ_TUN_NAME)"},
    {"insecure", flagKind::boolean,
     "Ignore TLS certificate verification when connecting to server (env: ZODORIZ_INSECURE)"},
    {"only-tun", flagKind::boolean,
     "Only create TUN interface; do not modify routing or DNS (env: ZODORIZ_ONLY_TUN)"},
    {"add-route", flagKind::repeated,
     "Add a route after tunnel is up: CIDR,iface or CIDR,gw,iface; repeatable (env: "
     "ZODORIZ_ADD_ROUTE, colon-separated)"},
    {"add-dns", flagKind::repeated,
     "Add a DNS server to the system after tunnel is up; repeatable (env: ZODORIZ_ADD_DNS, "
     "colon-separated)"},
    {"log-packets", flagKind::boolean,
     "Log packet direction and length (tun2server/server2tun/keepalive) (env: "
     "ZODORIZ_LOG_PACKETS)"},
    {"version", flagKind::boolean, "Print version and exit"},
};

const flagDef* findFlag(std::string_view name) {
  for (const flagDef& f : flagDefs) {
    if (f.name == name) {
      return &f;
    }
  }
  return nullptr;
}

// parseBool accepts exactly the spellings the option syntax documents.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) {
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) {
      return false;
    }
  }
  return std::nullopt;
}

// parsedFlags holds what the command line said. Every option name maps to
// the values given in order; a switch holds "true" or "false".
struct parsedFlags {
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::set<std::string, std::less<>> set;  // names that appeared at all

  std::string text(std::string_view name) const {
    auto it = values.find(name);
    return it == values.end() || it->second.empty() ? "" : it->second.back();
  }
  bool boolean(std::string_view name) const { return text(name) == "true"; }
  repeatedFlag repeated(std::string_view name) const {
    repeatedFlag r;
    if (auto it = values.find(name); it != values.end()) {
      for (const std::string& v : it->second) {
        r.Set(v);
      }
    }
    return r;
  }
};

// flagsEnding is how the option parser ends the process early.
struct flagsEnding {
  int status;
  std::string message;  // "" for help
};

// parseFlags walks the arguments after the program name. Returns the ending
// for help and syntax errors, else nothing with flags filled.
std::optional<flagsEnding> parseFlags(const std::vector<std::string>& args, parsedFlags& flags) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      // A word (or a lone "-") is no part of this command line: a mistyped
      // option before it must not quietly drop the options after it, such
      // as --only-tun, and with them the user's limits.
      return flagsEnding{2, "unexpected argument: " + arg};
    }
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        return std::nullopt;  // "--" ends the options; what follows is ignored
      }
    }
    i++;
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return flagsEnding{2, "bad flag syntax: " + arg};
    }
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    const flagDef* def = findFlag(name);
    if (def == nullptr) {
      if (name == "help" || name == "h") {
        return flagsEnding{0, ""};
      }
      return flagsEnding{2, "flag provided but not defined: -" + std::string(name)};
    }
    std::string key(name);
    if (def->kind == flagKind::boolean) {
      // A switch never takes the next argument as its value.
      bool b = true;
      if (value) {
        auto parsed = parseBool(*value);
        if (!parsed) {
          return flagsEnding{2, "invalid boolean value " + platform::Quote(*value) + " for -" +
                                    key + ": parse error"};
        }
        b = *parsed;
      }
      flags.values[key].push_back(b ? "true" : "false");
    } else {
      if (!value) {
        if (i == args.size()) {
          return flagsEnding{2, "flag needs an argument: -" + key};
        }
        value = args[i++];  // taken even when it begins with a dash
      }
      flags.values[key].push_back(*value);
    }
    flags.set.insert(key);
  }
  return std::nullopt;
}

}  // namespace

std::string repeatedFlag::String() const { return platform::JoinStrings(values, ","); }

std::string processEnv(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  return v == nullptr ? "" : v;
}

std::string envStr(const std::string& flagVal, const std::string& envKey, const envLookup& env) {
  return flagVal.empty() ? env(envKey) : flagVal;
}

bool envBool(bool flagVal, bool flagExplicit, const std::string& envKey, const envLookup& env) {
  if (flagExplicit) {
    return flagVal;
  }
  // Only ASCII letters matter: no other character lowers to a letter of "true".
  std::string v = env(envKey);
  std::transform(v.begin(), v.end(), v.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return v == "1" || v == "true";
}

std::vector<std::string> splitEnvList(const std::string& envKey, const envLookup& env) {
  std::vector<std::string> out;
  std::string v = env(envKey);
  if (v.empty()) {
    return out;
  }
  for (const std::string& piece : platform::SplitString(v, ":")) {
    std::string_view t = platform::TrimSpace(piece);
    if (!t.empty()) {
      out.emplace_back(t);
    }
  }
  return out;
}

std::string usageText(std::string_view program) {
  std::vector<const flagDef*> sorted;
  for (const flagDef& f : flagDefs) {
    sorted.push_back(&f);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const flagDef* a, const flagDef* b) { return a->name < b->name; });
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const flagDef* f : sorted) {
    out += "  -";
    out += f->name;
    if (f->kind == flagKind::text) {
      out += " string";
    } else if (f->kind == flagKind::repeated) {
      out += " value";
    }
    out += "\n    \t";
    out += f->usage;
    out += "\n";
  }
  return out;
}

parseOutcome parseArgsFrom(const std::vector<std::string>& argv, const envLookup& env) {
  parseOutcome outcome;
  std::string program = argv.empty() ? "" : argv[0];
  std::vector<std::string> rest;
  if (argv.size() > 1) {
    rest.assign(argv.begin() + 1, argv.end());
  }

  parsedFlags flags;
  if (auto ending = parseFlags(rest, flags)) {
    outcome.status = ending->status;
    if (!ending->message.empty()) {
      outcome.err = ending->message + "\n";
    }
    outcome.err += usageText(program);
    return outcome;
  }
  // Before any environment variable is read and before the voucher is
  // looked at.
  if (flags.boolean("version")) {
    outcome.status = 0;
    outcome.out = std::string(clientVersion) + "\n";
    return outcome;
  }

  cliArgs args;
  repeatedFlag addRoute = flags.repeated("add-route");
  repeatedFlag addDNS = flags.repeated("add-dns");
  // Values given on the command line, even empty ones, hide the variable.
  args.opts.AddRoutes =
      addRoute.values.empty() ? splitEnvList("ZODORIZ_ADD_ROUTE", env) : addRoute.values;
  args.opts.AddDNS = addDNS.values.empty() ? splitEnvList("ZODORIZ_ADD_DNS", env) : addDNS.values;

  args.voucher =
      std::string(platform::TrimSpace(envStr(flags.text("voucher"), "ZODORIZ_VOUCHER", env)));
  args.serverID = envStr(flags.text("server-id"), "ZODORIZ_SERVER_ID", env);
  args.serverGeo = envStr(flags.text("server-geo"), "ZODORIZ_SERVER_GEO", env);
  args.tunName = envStr(flags.text("tun-name"), "ZODORIZ_TUN_NAME", env);

  auto explicitly = [&](std::string_view name) { return flags.set.count(name) > 0; };
  args.insecure =
      envBool(flags.boolean("insecure"), explicitly("insecure"), "ZODORIZ_INSECURE", env);
  args.logPackets =
      envBool(flags.boolean("log-packets"), explicitly("log-packets"), "ZODORIZ_LOG_PACKETS", env);
  args.opts.OnlyTun =
      envBool(flags.boolean("only-tun"), explicitly("only-tun"), "ZODORIZ_ONLY_TUN", env);

  outcome.args = std::move(args);
  return outcome;
}

cliArgs parseArgs(int argc, char** argv) {
  std::vector<std::string> list;
  for (int i = 0; i < argc; i++) {
    list.emplace_back(argv[i]);
  }
  parseOutcome outcome = parseArgsFrom(list, processEnv);
  if (outcome.args) {
    return std::move(*outcome.args);
  }
  std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(outcome.status);
}

}  // namespace rozozid
