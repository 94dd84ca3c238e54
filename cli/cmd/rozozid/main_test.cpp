// Runs the built program: what users see on its outputs and its exit status.

#include <gtest/gtest.h>
#include <httplib.h>
#include <zstd.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <thread>

#include "cli/cmd/rozozid/args.h"
#include "platform/base64.h"
#include "platform/exec.h"
#include "platform/strings.h"

namespace rozozid {
namespace {

// clearZodorizEnv keeps the developer's own variables out of the child.
// The child runs in this machine's own network namespace, so it runs as
// --only-tun: it then neither claims the namespace (which would refuse a
// test running beside it) nor looks at this machine's DNS backup. No case
// here gets as far as a tunnel.
void clearZodorizEnv() {
  for (const char* k : {"ZODORIZ_VOUCHER", "ZODORIZ_SERVER_ID", "ZODORIZ_SERVER_GEO",
                        "ZODORIZ_TUN_NAME", "ZODORIZ_INSECURE", "ZODORIZ_ADD_ROUTE",
                        "ZODORIZ_ADD_DNS", "ZODORIZ_LOG_PACKETS"}) {
    ::unsetenv(k);
  }
  ::setenv("ZODORIZ_ONLY_TUN", "1", 1);
}

TEST(MainTest, EndsWithTheRightOutputAndStatus) {
  clearZodorizEnv();
  const std::string usage = usageText(ROZOZID_BINARY);
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  struct Case {
    std::vector<std::string> args;
    platform::RunMode mode;
    std::string wantErr;     // "" or "exit status N"
    std::string wantOutput;  // exact, unless wantPattern
    bool wantPattern = false;
  };
  const Case cases[] = {
      // Output mode: standard output alone.
      {{"--version"}, platform::RunMode::Output, "", "1.0.0\n"},
      {{"-version", "--voucher", "x"}, platform::RunMode::Output, "", "1.0.0\n"},
      {{"-h"}, platform::RunMode::Output, "", ""},
      // Combined: the listing and messages go to standard error.
      {{"-h"}, platform::RunMode::Combined, "", usage},
      {{"--bogus"},
       platform::RunMode::Combined,
       "exit status 2",
       "flag provided but not defined: -bogus\n" + usage},
      {{"--version", "--voucher"},
       platform::RunMode::Combined,
       "exit status 2",
       "flag needs an argument: -voucher\n" + usage},
      // A stray word ends the process before anything else, wherever it stands.
      {{"--log-packets=false", "oops", "--only-tun"},
       platform::RunMode::Combined,
       "exit status 2",
       "unexpected argument: oops\n" + usage},
      {{"--voucher", "x", "extra"},
       platform::RunMode::Combined,
       "exit status 2",
       "unexpected argument: extra\n" + usage},
      {{"--", "extra", "--bogus"},
       platform::RunMode::Combined,
       "exit status 1",
       stamp + R"(\[zarnvpn\] --voucher is required \(or set ZODORIZ_VOUCHER\)\n)",
       true},
      {{},
       platform::RunMode::Combined,
       "exit status 1",
       stamp + R"(\[zarnvpn\] --voucher is required \(or set ZODORIZ_VOUCHER\)\n)",
       true},
      {{"--voucher", " \t"},
       platform::RunMode::Combined,
       "exit status 1",
       stamp + R"(\[zarnvpn\] --voucher is required \(or set ZODORIZ_VOUCHER\)\n)",
       true},
      {{"--voucher", "abc"},
       platform::RunMode::Combined,
       "exit status 1",
       stamp + R"(\[zarnvpn\] parse voucher: voucher: invalid JWT: expected 3 parts, got 1\n)",
       true},
      {{"--voucher", "a.e30.c", "--log-packets"},
       platform::RunMode::Combined,
       "exit status 1",
       stamp + R"(\[zarnvpn\] voucher contains no servers and no resolvers\n)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    platform::RunResult got = platform::Run(ROZOZID_BINARY, c.args, c.mode);
    EXPECT_EQ(got.err.Message(), c.wantErr);
    if (c.wantPattern) {
      EXPECT_TRUE(std::regex_match(got.output, std::regex(c.wantOutput))) << got.output;
    } else {
      EXPECT_EQ(got.output, c.wantOutput);
    }
  }
}

// Under systemd, standard error is the journal's stream and JOURNAL_STREAM
// names it: the fatal line then carries the error priority. A shell gives
// the program the variable for the pipe it writes to.
TEST(MainTest, FatalLineHasErrorPriorityInTheJournal) {
  clearZodorizEnv();
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  platform::RunResult got = platform::Run(
      "/bin/sh",
      {"-c", R"(JOURNAL_STREAM=$(stat -L -c %d:%i /dev/stderr) exec "$0")", ROZOZID_BINARY},
      platform::RunMode::Combined);
  EXPECT_EQ(got.err.Message(), "exit status 1");
  EXPECT_TRUE(std::regex_match(
      got.output, std::regex("<3>" + stamp +
                             R"(\[zarnvpn\] --voucher is required \(or set ZODORIZ_VOUCHER\)\n)")))
      << got.output;
}

// zstdOf compresses plain; with wideWindow as a stream of unknown length
// whose header names a 2^27-byte window.
std::string zstdOf(std::string_view plain, bool wideWindow = false) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (wideWindow) {
    EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, 27)));
  }
  std::string out(ZSTD_compressBound(plain.size()) + 64, '\0');
  ZSTD_inBuffer in{plain.data(), plain.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(cctx.get(), &o, &in, ZSTD_e_continue)));
  EXPECT_EQ(ZSTD_compressStream2(cctx.get(), &o, &in, ZSTD_e_end), 0u);
  out.resize(o.pos);
  return out;
}

// snapshotOf is a snapshot of n copies of entry.
std::string snapshotOf(size_t n, std::string_view entry) {
  std::string s = R"({"servers":[)";
  for (size_t i = 0; i < n; i++) {
    if (i > 0) {
      s += ',';
    }
    s += entry;
  }
  return s + "]}";
}

// largestSnapshot is the largest answer read whole: 10 000 servers of 19
// values each, close to 8 MiB; their IDs, all different, begin with
// idPrefix.
std::string largestSnapshot(const std::string& idPrefix = "") {
  const std::string rest = std::string(690, 'i') + R"(","endpoint":"e:1","capabilities":[)" +
                           platform::JoinStrings(std::vector<std::string>(15, R"("c")"), ",") +
                           "]}";
  std::string s = R"({"servers":[)";
  for (int i = 0; i < 10000; i++) {
    s += fmt::format(R"({}{{"id":"{}{:05d})", i > 0 ? "," : "", idPrefix, i) + rest;
  }
  return s + "]}";
}

// answering serves fixed bodies on 127.0.0.1 for the life of one test.
class answering {
 public:
  explicit answering(const std::vector<std::pair<std::string, std::string>>& bodies) {
    for (const auto& [path, body] : bodies) {
      svr.Get(path, [body](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/octet-stream");
      });
    }
    port = svr.bind_to_any_port("127.0.0.1");
    serving = std::thread([this] { svr.listen_after_bind(); });
    // stop() works only once the accept loop runs: one answer shows it does.
    httplib::Client probe("127.0.0.1", port);
    auto ready = probe.Get(bodies.front().first);
    EXPECT_TRUE(ready && ready->status == 200);
  }
  ~answering() {
    svr.stop();
    serving.join();
  }
  std::string URL(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port, path);
  }
  // Voucher lists the URLs of paths as resolvers.
  std::string Voucher(const std::vector<std::string>& paths) const {
    std::vector<std::string> urls;
    for (const std::string& p : paths) {
      urls.push_back("\"" + URL(p) + "\"");
    }
    return "e30." +
           platform::Base64Encode(R"({"resolvers":[)" + platform::JoinStrings(urls, ",") + "]}") +
           ".c2ln";
  }
  int port = 0;

 private:
  httplib::Server svr;
  std::thread serving;
};

// Resolvers that answer what once grew the process past 2 GB or ended it
// with std::bad_alloc: each answer fails its own fetch or parse with a line
// that says why, and the run goes on to the next resolver and ends as any
// run without a server does. bench/hostile-answers.sh shows the memory
// such a run peaks at.
TEST(MainTest, HostileDirectoryAnswersFailOneByOne) {
  clearZodorizEnv();
  std::string largest = largestSnapshot();
  struct answer {
    std::string path;
    std::string body;
    std::string wantLine;  // after "[zarnvpn] resolver <url>: "
  };
  const std::vector<answer> answers = {
      // Some 5 KB on the wire, 60 MiB of empty entries once expanded.
      {"/bomb.zst", zstdOf(snapshotOf(20 << 20, "{}")),
       "fetch error: zstd: decompressed size exceeds limit of 8388608 bytes"},
      {"/wide.zst", zstdOf(R"({"servers":[{}]})", true),
       "fetch error: zstd: Frame requires too much memory for decoding"},
      {"/objects.json", snapshotOf((4 << 20) / 3, "{}"),
       "parse error: json: document holds more than 200000 values"},
      {"/long.json", std::string(9 << 20, ' '),
       "fetch error: directory fetch: response body exceeds limit of 8388608 bytes"},
      {"/many.json", snapshotOf(10001, "{}"),
       "parse error: json: field Snapshot.servers lists 10001 servers, more than 10000"},
      {"/largest.zst", zstdOf(largest), "ok, got 10000 servers"},
  };
  ASSERT_LT(answers[0].body.size(), 8000u);
  ASSERT_LT(largest.size(), 8u << 20);

  std::vector<std::pair<std::string, std::string>> bodies;
  std::vector<std::string> paths;
  for (const answer& a : answers) {
    bodies.emplace_back(a.path, a.body);
    paths.push_back(a.path);
  }
  answering srv(bodies);
  int port = srv.port;
  std::string voucher = srv.Voucher(paths);

  platform::RunResult got = platform::Run(
      ROZOZID_BINARY, {"--voucher", voucher, "--server-id", "none"}, platform::RunMode::Combined);
  EXPECT_EQ(got.err.Message(), "exit status 1") << got.output;
  std::vector<std::string> lines;
  for (const std::string& l : platform::SplitString(got.output, "\n")) {
    if (l.size() > 20) {
      lines.push_back(l.substr(20));  // the date and time
    }
  }
  ASSERT_EQ(lines.size(), answers.size() + 1) << got.output;
  for (size_t i = 0; i < answers.size(); i++) {
    EXPECT_EQ(lines[i], fmt::format("[zarnvpn] resolver http://127.0.0.1:{}{}: {}", port,
                                    answers[i].path, answers[i].wantLine));
  }
  EXPECT_EQ(lines.back(),
            R"([zarnvpn] server with ID "none": server ID not found in voucher or any resolver)");
}

// Memory that runs out all the same (here under a 100 MiB address-space
// limit, with twelve resolvers whose servers add up to some 90 MiB) ends
// the run with its line and status 1, not with std::terminate; a run of one
// small answer fits the same limit.
TEST(MainTest, RunningOutOfMemoryIsAFailedRun) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit";
#endif
  clearZodorizEnv();
  // Twelve resolvers of different servers: selection gathers them all.
  std::vector<std::pair<std::string, std::string>> bodies = {
      {"/small.json", R"({"servers":[{"id":"a","endpoint":"e:1"}]})"}};
  std::vector<std::string> largest;
  for (int i = 0; i < 12; i++) {
    largest.push_back(fmt::format("/largest/{}", i));
    bodies.emplace_back(largest.back(), largestSnapshot(std::to_string(i)));
  }
  answering srv(bodies);
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::string wantLast;  // after the date and time
  };
  const Case cases[] = {
      {"one small answer",
       {"/small.json"},
       R"([zarnvpn] server with ID "none": server ID not found in voucher or any resolver)"},
      {"twelve of the largest", largest, "[zarnvpn] out of memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::RunResult got =
        platform::Run("prlimit",
                      {"--as=" + std::to_string(100 << 20), ROZOZID_BINARY, "--voucher",
                       srv.Voucher(c.paths), "--server-id", "none"},
                      platform::RunMode::Combined);
    EXPECT_EQ(got.err.Message(), "exit status 1") << got.output;
    std::vector<std::string> lines = platform::SplitString(platform::TrimSpace(got.output), "\n");
    EXPECT_EQ(lines.back().substr(std::min<size_t>(20, lines.back().size())), c.wantLast)
        << got.output;
  }
}

}  // namespace
}  // namespace rozozid
