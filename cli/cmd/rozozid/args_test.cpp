/*
 * Tests the option parser, the usage listing and the environment helpers. The environment comes
 * from a fake lookup, so no case reads or changes the real process environment. Endings expects no
 * record and checks the exit status and both texts. Records expects a record and empty texts,
 * comparing it field by field through cliArgs's defaulted ==. PrintTo makes a failed comparison
 * print the whole record.
 */
#include "cli/cmd/rozozid/args.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/strings.h"

namespace rozozid {

// Declared in namespace rozozid, next to cliArgs, so argument-dependent lookup lets gtest find it
// in failure messages; the switches print as 0 or 1, since no boolalpha is set.
void PrintTo(const cliArgs& a, std::ostream* os) {
  *os << "{voucher=" << platform::Quote(a.voucher) << " serverID=" << platform::Quote(a.serverID)
      << " serverGeo=" << platform::Quote(a.serverGeo) << " tunName=" << platform::Quote(a.tunName)
      << " insecure=" << a.insecure << " logPackets=" << a.logPackets
      << " OnlyTun=" << a.opts.OnlyTun << " AddRoutes=" << platform::FormatList(a.opts.AddRoutes)
      << " AddDNS=" << platform::FormatList(a.opts.AddDNS) << "}";
}

namespace {

using envMap = std::map<std::string, std::string>;

// The map is moved into the lambda, so each lookup sees only the variables a case gives; an absent
// key yields "", as envLookup promises for an unset variable.
envLookup fakeEnv(envMap vars) {
  return [vars = std::move(vars)](const std::string& key) {
    auto it = vars.find(key);
    return it == vars.end() ? std::string() : it->second;
  };
}

// The listing as users see it, byte for byte.
const std::string wantUsage =
    "Usage of /usr/sbin/rozozid:\n"
    "  -add-dns value\n"
    "    \tAdd a DNS server to the system after tunnel is up; repeatable (env: ZODORIZ_ADD_DNS, "
    "colon-separated)\n"
    "  -add-route value\n"
    "    \tAdd a route after tunnel is up: CIDR,iface or CIDR,gw,iface; repeatable (env: "
    "ZODORIZ_ADD_ROUTE, colon-separated)\n"
    "  -insecure\n"
    "    \tIgnore TLS certificate verification when connecting to server (env: ZODORIZ_INSECURE)\n"
    "  -log-packets\n"
    "    \tLog packet direction and length (tun2server/server2tun/keepalive) (env: "
    "ZODORIZ_LOG_PACKETS)\n"
    "  -only-tun\n"
    "    \tOnly create TUN interface; do not modify routing or DNS (env: ZODORIZ_ONLY_TUN)\n"
    "  -server-geo string\n"
    "    \tSelect first server matching geo from servers[], then resolvers[]; error if not found "
    "(env: ZODORIZ_SERVER_GEO)\n"
    "  -server-id string\n"
    "    \tSelect server by ID from servers/resolvers in the voucher JWT (env: ZODORIZ_SERVER_ID)\n"
    "  -tun-name string\n"
    "    \tTUN interface name (empty = auto) (env: ZODORIZ_TUN_NAME)\n"
    "  -version\n"
    "    \tPrint version and exit\n"
    "  -voucher string\n"
    "    \tJWT voucher (required); sent to VPN server after BRISK handshake (env: "
    "ZODORIZ_VOUCHER)\n";

// usageText sorts by name, so the listing is alphabetical although flagDefs is in declaration
// order; switches carry no " string" or " value" after their name.
TEST(UsageTextTest, IsTheListing) { EXPECT_EQ(usageText("/usr/sbin/rozozid"), wantUsage); }

// Endings: version, help and syntax errors. Every syntax error prints its
// message and then the listing.
TEST(ParseArgsFromTest, Endings) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string errMessage;  // "" for help: the listing alone
  };
  // parseFlags stops at the first ending, so order decides: "-h --bogus" is help with 0, "--bogus
  // -h" is an error with 2. "--version -h" is help, because --version is only looked at after all
  // the options are parsed. Help is matched by name before its value, so "--help=0" is still help.
  // Names are case-sensitive ("--Voucher").
  const Case cases[] = {
      {{"--version"}, 0, "1.0.0\n", ""},
      {{"-version"}, 0, "1.0.0\n", ""},
      {{"--version=T"}, 0, "1.0.0\n", ""},
      {{"--server-id", "x", "--version", "--add-dns", "1.1.1.1"}, 0, "1.0.0\n", ""},
      {{"-h"}, 0, "", ""},
      {{"-help"}, 0, "", ""},
      {{"--h"}, 0, "", ""},
      {{"--help"}, 0, "", ""},
      {{"--help=0"}, 0, "", ""},
      {{"-h", "--bogus"}, 0, "", ""},
      {{"--version", "-h"}, 0, "", ""},
      {{"--bogus"}, 2, "", "flag provided but not defined: -bogus"},
      {{"-bogus=1"}, 2, "", "flag provided but not defined: -bogus"},
      {{"--Voucher", "x"}, 2, "", "flag provided but not defined: -Voucher"},
      {{"--bogus", "-h"}, 2, "", "flag provided but not defined: -bogus"},
      {{"--version", "--bogus"}, 2, "", "flag provided but not defined: -bogus"},
      {{"--voucher"}, 2, "", "flag needs an argument: -voucher"},
      {{"--version", "--add-route"}, 2, "", "flag needs an argument: -add-route"},
      {{"--insecure=yes"}, 2, "", "invalid boolean value \"yes\" for -insecure: parse error"},
      {{"--only-tun="}, 2, "", "invalid boolean value \"\" for -only-tun: parse error"},
      {{"--version=on"}, 2, "", "invalid boolean value \"on\" for -version: parse error"},
      {{"--log-packets=\"1\""},
       2,
       "",
       "invalid boolean value \"\\\"1\\\"\" for -log-packets: parse error"},
      {{"---voucher"}, 2, "", "bad flag syntax: ---voucher"},
      {{"-=x"}, 2, "", "bad flag syntax: -=x"},
      {{"--=x"}, 2, "", "bad flag syntax: --=x"},
      // A stray word is refused wherever it stands, so that a typo never
      // drops the options after it (here --only-tun).
      {{"oops", "--only-tun"}, 2, "", "unexpected argument: oops"},
      {{"--log-packets=false", "oops", "--only-tun"}, 2, "", "unexpected argument: oops"},
      {{"--only-tun", "--voucher", "X", "extra"}, 2, "", "unexpected argument: extra"},
      {{"--version", "extra"}, 2, "", "unexpected argument: extra"},
      {{"-", "--only-tun"}, 2, "", "unexpected argument: -"},
      // A switch never takes the next argument as its value.
      {{"--insecure", "false", "--server-id", "x"}, 2, "", "unexpected argument: false"},
      {{""}, 2, "", "unexpected argument: "},
  };
  for (const Case& c : cases) {
    // A fixed program path, so every listing begins "Usage of /usr/sbin/rozozid:".
    std::vector<std::string> argv = {"/usr/sbin/rozozid"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(platform::FormatList(c.args));
    // A voucher is present in the environment, so none of these endings comes from a missing
    // voucher.
    parseOutcome got = parseArgsFrom(argv, fakeEnv({{"ZODORIZ_VOUCHER", "v.e30.s"}}));
    ASSERT_FALSE(got.args.has_value());
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, c.out);
    // --version writes only its line; help the listing; an error its message and the listing.
    std::string wantErr = c.errMessage.empty() ? wantUsage : c.errMessage + "\n" + wantUsage;
    // Only the --version cases write to standard output, and for them standard error must stay
    // empty; every other case expects the listing, after the message when there is one.
    EXPECT_EQ(got.err, c.out.empty() ? wantErr : "");
  }
}

struct recordCase {
  const char* name;
  std::vector<std::string> args;
  envMap env;
  cliArgs want;
};

// Builds the expected record from a default cliArgs, so each case sets only the fields it changes;
// a captureless lambda converts to this function pointer.
cliArgs with(void (*fill)(cliArgs&)) {
  cliArgs a;
  fill(a);
  return a;
}

TEST(ParseArgsFromTest, Records) {
  // In "blank voucher option hides the variable", "   " is not empty, so envStr keeps it over the
  // variable and trimming then leaves "". "--voucher=" is empty, so the variable is used.
  const recordCase cases[] = {
      {"nothing", {}, {}, cliArgs{}},
      {"every option",
       {"--voucher", "tok", "-server-id=de-1", "--server-geo", "DE", "--tun-name", "tun7",
        "--insecure", "-only-tun", "--add-route", "10.0.0.0/8,eth0", "--add-dns=1.1.1.1",
        "--log-packets"},
       {},
       with([](cliArgs& a) {
         a.voucher = "tok";
         a.serverID = "de-1";
         a.serverGeo = "DE";
         a.tunName = "tun7";
         a.insecure = true;
         a.logPackets = true;
         // The braces give the switch first, then the routes, then the DNS servers, in the order
         // every case here uses for opts.
         a.opts = {true, {"10.0.0.0/8,eth0"}, {"1.1.1.1"}};
       })},
      {"every variable",
       {},
       {{"ZODORIZ_VOUCHER", "\xC2\xA0 tok\n"},
        {"ZODORIZ_SERVER_ID", " id "},
        {"ZODORIZ_SERVER_GEO", "at"},
        {"ZODORIZ_TUN_NAME", "t"},
        {"ZODORIZ_INSECURE", "TRUE"},
        {"ZODORIZ_LOG_PACKETS", "1"},
        {"ZODORIZ_ONLY_TUN", "True"},
        {"ZODORIZ_ADD_ROUTE", "10.0.0.0/8,eth0:192.168.0.0/16,10.0.0.1,eth1"},
        {"ZODORIZ_ADD_DNS", " 1.1.1.1 ::\t8.8.8.8:"}},
       with([](cliArgs& a) {
         // The leading bytes and the trailing newline are all trimmed away, so the voucher's trim
         // removes more than ASCII spaces.
         a.voucher = "tok";
         a.serverID = " id ";  // only the voucher is trimmed
         a.serverGeo = "at";
         a.tunName = "t";
         a.insecure = true;
         a.logPackets = true;
         a.opts = {
             true, {"10.0.0.0/8,eth0", "192.168.0.0/16,10.0.0.1,eth1"}, {"1.1.1.1", "8.8.8.8"}};
       })},
      {"blank voucher option hides the variable",
       {"--voucher", "   "},
       {{"ZODORIZ_VOUCHER", "env"}},
       cliArgs{}},
      {"empty voucher option counts as absent",
       {"--voucher="},
       {{"ZODORIZ_VOUCHER", "env"}},
       with([](cliArgs& a) { a.voucher = "env"; })},
      {"option beats variable",
       {"--server-geo", "DE"},
       {{"ZODORIZ_SERVER_GEO", "AT"}},
       with([](cliArgs& a) { a.serverGeo = "DE"; })},
      {"empty server-id counts as absent",
       {"--server-id="},
       {{"ZODORIZ_SERVER_ID", "env-id"}},
       with([](cliArgs& a) { a.serverID = "env-id"; })},
      {"value may begin with a dash",
       {"--voucher", "-h", "--tun-name", "--insecure"},
       {},
       with([](cliArgs& a) {
         // "-h" and "--insecure" are taken as values because an option with a value consumes the
         // next argument whatever it looks like.
         a.voucher = "-h";
         a.tunName = "--insecure";
       })},
      {"value after = keeps further =", {"-voucher=a.b=.c="}, {}, with([](cliArgs& a) {
         // Only the first '=' separates name from value.
         a.voucher = "a.b=.c=";
       })},
      {"last value wins", {"--server-id", "a", "--server-id=b"}, {}, with([](cliArgs& a) {
         a.serverID = "b";
       })},
      {"explicit false beats the variable",
       {"--only-tun=false", "--insecure=0"},
       {{"ZODORIZ_ONLY_TUN", "1"}, {"ZODORIZ_INSECURE", "true"}},
       cliArgs{}},
      {"last switch value wins",
       {"--insecure", "--insecure=f"},
       {{"ZODORIZ_INSECURE", "1"}},
       cliArgs{}},
      {"variables that are not true",
       {},
       {{"ZODORIZ_INSECURE", " true"}, {"ZODORIZ_ONLY_TUN", "yes"}, {"ZODORIZ_LOG_PACKETS", "on"}},
       cliArgs{}},
      {"command-line routes hide the variable",
       {"--add-route", "b", "--add-route", "a"},
       {{"ZODORIZ_ADD_ROUTE", "x:y"}, {"ZODORIZ_ADD_DNS", "9.9.9.9"}},
       with([](cliArgs& a) {
         // The routes keep their command-line order ("b" before "a"). AddDNS still comes from the
         // variable, since no --add-dns was given.
         a.opts = {false, {"b", "a"}, {"9.9.9.9"}};
       })},
      {"an empty repeated value is kept and hides the variable",
       {"--add-dns="},
       {{"ZODORIZ_ADD_DNS", "9.9.9.9"}},
       with([](cliArgs& a) { a.opts.AddDNS = {""}; })},
      {"parsing stops after --", {"--", "--voucher", "X"}, {}, cliArgs{}},
      {"words after -- are ignored",
       {"--voucher", "X", "--", "extra", "--bogus"},
       {},
       with([](cliArgs& a) { a.voucher = "X"; })},
      {"version=false goes on", {"--version=false", "--voucher", "v"}, {}, with([](cliArgs& a) {
         // An explicit false is no ending, and parsing goes on to the record.
         a.voucher = "v";
       })},
  };
  for (const recordCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"rozozid"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    parseOutcome got = parseArgsFrom(argv, fakeEnv(c.env));
    // Prints the outcome's error text when a case unexpectedly ends the process.
    ASSERT_TRUE(got.args.has_value()) << got.err;
    EXPECT_EQ(*got.args, c.want);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
  }
}

TEST(ParseArgsFromTest, NoProgramName) {
  // With no argv at all, the program name is "" and the result is the default record.
  parseOutcome got = parseArgsFrom({}, fakeEnv({}));
  ASSERT_TRUE(got.args.has_value());
  EXPECT_EQ(*got.args, cliArgs{});
}

TEST(EnvHelpersTest, EnvBool) {
  struct Case {
    const char* value;
    bool want;
  };
  // Letters are lowered, so "tRuE" is true. Nothing is trimmed, so " true" and "true " are false.
  // "t" is false, although a switch on the command line accepts it.
  const Case cases[] = {
      {"1", true},   {"true", true}, {"TRUE", true},   {"True", true},   {"tRuE", true},
      {"", false},   {"0", false},   {" true", false}, {"true ", false}, {"yes", false},
      {"on", false}, {"t", false},   {"11", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // With no explicit option, only the variable decides.
    EXPECT_EQ(envBool(false, false, "K", fakeEnv({{"K", c.value}})), c.want);
    // An explicit option decides whatever the variable says.
    EXPECT_FALSE(envBool(false, true, "K", fakeEnv({{"K", c.value}})));
    EXPECT_TRUE(envBool(true, true, "K", fakeEnv({{"K", c.value}})));
  }
  // An unset variable reads as "", which is false.
  EXPECT_FALSE(envBool(false, false, "UNSET", fakeEnv({})));
}

TEST(EnvHelpersTest, EnvStrAndSplitEnvList) {
  EXPECT_EQ(envStr("flag", "K", fakeEnv({{"K", "env"}})), "flag");
  // envStr passes the variable through untrimmed.
  EXPECT_EQ(envStr("", "K", fakeEnv({{"K", " env "}})), " env ");
  EXPECT_EQ(envStr("", "K", fakeEnv({})), "");

  struct Case {
    const char* value;
    std::vector<std::string> want;
  };
  // The case with multibyte bytes around the separator yields "a" and "b", so those sequences
  // count as space to the trim. In "x y", the inner space is kept.
  const Case cases[] = {
      {"", {}},
      {":", {}},
      {" : \t: ", {}},
      {"a", {"a"}},
      {" 1.1.1.1 ::\t8.8.8.8 :", {"1.1.1.1", "8.8.8.8"}},
      {"a\xE3\x80\x80:\xC2\xA0"
       "b",
       {"a", "b"}},
      {"x y:z", {"x y", "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(splitEnvList("K", fakeEnv({{"K", c.value}})), c.want);
  }
}

TEST(RepeatedFlagTest, StringJoinsWithCommas) {
  repeatedFlag r;
  EXPECT_EQ(r.String(), "");
  r.Set("a");
  r.Set("");
  r.Set("b,c");
  // Empty values are joined too. A comma inside a value is not escaped, so "a,,b,c" cannot be
  // split back into the three values.
  EXPECT_EQ(r.String(), "a,,b,c");
  EXPECT_EQ(r.values, (std::vector<std::string>{"a", "", "b,c"}));
}

}  // namespace
}  // namespace rozozid
