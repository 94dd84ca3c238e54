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
void clearZodorizEnv() {
  for (const char* k : {"ZODORIZ_VOUCHER", "ZODORIZ_SERVER_ID", "ZODORIZ_SERVER_GEO",
                        "ZODORIZ_TUN_NAME", "ZODORIZ_INSECURE", "ZODORIZ_ONLY_TUN",
                        "ZODORIZ_ADD_ROUTE", "ZODORIZ_ADD_DNS", "ZODORIZ_LOG_PACKETS"}) {
    ::unsetenv(k);
  }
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

// Resolvers that answer what once grew the process past 2 GB or ended it
// with std::bad_alloc: each answer fails its own fetch or parse with a line
// that says why, and the run goes on to the next resolver and ends as any
// run without a server does. bench/hostile-answers.sh shows the memory
// such a run peaks at.
TEST(MainTest, HostileDirectoryAnswersFailOneByOne) {
  clearZodorizEnv();
  // The largest answer read whole: 10 000 servers of 19 values each, close
  // to 8 MiB.
  std::string largest = snapshotOf(
      10000, R"({"id":")" + std::string(700, 'i') + R"(","endpoint":"e:1","capabilities":[)" +
                 platform::JoinStrings(std::vector<std::string>(15, R"("c")"), ",") + "]}");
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

  httplib::Server svr;
  for (const answer& a : answers) {
    svr.Get(a.path, [&a](const httplib::Request&, httplib::Response& res) {
      res.set_content(a.body, "application/octet-stream");
    });
  }
  int port = svr.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { svr.listen_after_bind(); });
  // stop() works only once the accept loop runs: one answer shows it does.
  httplib::Client probe("127.0.0.1", port);
  auto ready = probe.Get(answers[1].path);
  ASSERT_TRUE(ready && ready->status == 200);
  std::vector<std::string> urls;
  for (const answer& a : answers) {
    urls.push_back(fmt::format(R"("http://127.0.0.1:{}{}")", port, a.path));
  }
  std::string claims = R"({"resolvers":[)" + platform::JoinStrings(urls, ",") + "]}";
  std::string voucher = "e30." + platform::Base64Encode(claims) + ".c2ln";

  platform::RunResult got = platform::Run(
      ROZOZID_BINARY, {"--voucher", voucher, "--server-id", "none"}, platform::RunMode::Combined);
  svr.stop();
  serving.join();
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

}  // namespace
}  // namespace rozozid
