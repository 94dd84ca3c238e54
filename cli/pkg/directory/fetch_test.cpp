/*
 * Tests FetchSnapshot end to end by running the built fetcher program against local httplib
 * servers, and shell-script fetchers written per case for the ways the child can end. The fixture
 * points FetchSnapshot at ROZOZID_FETCH_BINARY once per suite. Every test that switches the
 * fetcher with useFetcher or useProgramDir switches it back before leaving, because the tests
 * after it expect the built one. One handler, answerByQuery, reads status, Content-Type and body
 * from the query string, so a table of URLs covers the content rules. HTTPS cases use a fresh
 * self-signed certificate, which a verified fetch must refuse and an insecure one must accept.
 */
#include "cli/pkg/directory/fetch.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/pkg/directory/fetch_internal.h"
#include "platform/notify.h"
#include "platform/owned.h"
#include "platform/path_trust.h"
#include "platform/strings.h"
#include "testing/support/zstd.h"
#include "testing/support/env.h"
#include "testing/support/files.h"
#include "testing/support/http_server.h"

namespace directory {
namespace {

using namespace std::chrono_literals;

// The document the servers hand out. Results are compared to it byte for byte, so a decompressed
// body must come back exactly as this string.
const std::string snapshotJSON =
    R"({"version":3,"servers":[{"id":"a","endpoint":"a.example:443"}]})";

using support::ZstdCompress;

using platform::FreeWith;
using X509Ptr = std::unique_ptr<X509, FreeWith<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;

// selfSigned makes a P-256 key and a certificate for 127.0.0.1 signed by that
// key, which no system authority vouches for.
std::pair<X509Ptr, PkeyPtr> selfSigned() {
  // A null key or certificate yields an empty pair; callers assert both are set before starting a
  // server.
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  X509Ptr cert(X509_new());
  if (!key || !cert) {
    return {};
  }
  // The version field is zero-based, so 2 asks for an X.509 v3 certificate.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour ago to a day ahead, so a small clock difference cannot make the certificate
  // not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equal to subject and signed by its own key makes the certificate self-signed. No system
  // authority knows it, which is what makes verified fetches fail.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  // X509_sign returns the signature's length, and 0 when signing failed.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return {};
  }
  return {std::move(cert), std::move(key)};
}

// The handler of the content tests: the query says what to answer.
// status=N, ct=<Content-Type>, body=json|zstd|twoframes|empty|big.
void answerByQuery(const httplib::Request& req, httplib::Response& res) {
  // A missing parameter reads as "", so any body value other than json, zstd or twoframes serves
  // an empty body.
  std::string body = req.get_param_value("body");
  std::string content;
  if (body == "json") {
    content = snapshotJSON;
  } else if (body == "zstd") {
    content = ZstdCompress(snapshotJSON);
  } else if (body == "twoframes") {
    // Two frames compressed separately and joined; the expected result is their concatenation, so
    // the decoder must read past the first frame.
    content = ZstdCompress(R"({"version":3,)") + ZstdCompress(R"("servers":[]})");
  }
  // Defaults to 200. stoi throws on text that is not a number, and only the tests' own queries
  // reach this line.
  res.status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 200;
  res.set_content(content, req.get_param_value("ct"));
}

class FetchSnapshotTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so every test starts with the built fetcher unless it
  // sets another.
  static void SetUpTestSuite() { useFetcher(ROZOZID_FETCH_BINARY); }
  // Clearing the override makes fetcherPath search beside the program again for any later suite.
  static void TearDownTestSuite() { useFetcher(""); }
  // The proxy tests set their own.
  support::NoProxies noProxies;
  // gtest builds a new fixture for each test, so a Context cancelled in one test is fresh again in
  // the next.
  platform::Context ctx;
};

TEST_F(FetchSnapshotTest, Content) {
  support::HTTPServer srv(std::make_unique<httplib::Server>());
  srv.Server().Get(".*", answerByQuery);
  srv.Start();
  const std::string rawZstd = ZstdCompress(snapshotJSON);
  struct Case {
    const char* name;
    std::string path;
    std::string want;     // the body returned, when wantErr is empty
    std::string wantErr;  // the error text
  };
  // The zstd decision follows the path before "?" ending in ".zst", or the Content-Type containing
  // "zstd", both case-sensitive. So ".ZST" with text/plain returns the compressed bytes unchanged,
  // while ".ZST" with application/zstd is decoded. Decoder errors come back with the decoder's own
  // text, without the "directory fetch:" prefix.
  const Case cases[] = {
      {"plain JSON", "/snap.json?body=json&ct=application/json", snapshotJSON, ""},
      {".zst name, any type", "/snap.json.zst?body=zstd&ct=text/plain", snapshotJSON, ""},
      {".zst name with a query", "/snap.json.zst?body=zstd&ct=text/plain&v=2", snapshotJSON, ""},
      {".ZST name is not a zstd name", "/snap.json.ZST?body=zstd&ct=text/plain", rawZstd, ""},
      {".ZST name with a zstd type", "/snap.json.ZST?body=zstd&ct=application/zstd", snapshotJSON,
       ""},
      {".zst only in the query", "/snap?body=zstd&ct=text/plain&name=x.zst", rawZstd, ""},
      {"application/zstd", "/snap?body=zstd&ct=application/zstd", snapshotJSON, ""},
      {"APPLICATION/ZSTD is not zstd", "/snap?body=zstd&ct=APPLICATION/ZSTD", rawZstd, ""},
      {"two frames joined", "/snap.zst?body=twoframes&ct=text/plain",
       R"({"version":3,"servers":[]})", ""},
      {"plain JSON behind a .zst name", "/snap.json.zst?body=json&ct=application/json", "",
       "zstd: Unknown frame descriptor"},
      {"404 with a body", "/snap.json?body=json&status=404&ct=text/plain", "",
       "directory fetch: HTTP 404"},
      {"204 with a body", "/snap.json?body=json&status=204&ct=text/plain", "",
       "directory fetch: HTTP 204"},
      {"201", "/snap.json?body=json&status=201&ct=application/json", "",
       "directory fetch: HTTP 201"},
      {"empty body", "/snap.json?body=empty&ct=application/json", "",
       "directory fetch: empty response"},
      {"empty body at a .zst name", "/snap.json.zst?body=empty&ct=application/zstd", "",
       "directory fetch: empty response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // insecure is false throughout; these URLs are plain http, so the flag would not matter here.
    auto got = FetchSnapshot(ctx, srv.URL(c.path), false);
    if (c.wantErr.empty()) {
      // ASSERT ends the whole test at the first failing case; SCOPED_TRACE names that case in the
      // report.
      ASSERT_TRUE(got.Ok()) << got.GetError().Message();
      EXPECT_EQ(got.Value(), c.want);
    } else {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.GetError().Message(), c.wantErr);
    }
  }
}

TEST_F(FetchSnapshotTest, URLs) {
  support::HTTPServer srv(std::make_unique<httplib::Server>());
  srv.Server().Get(".*", answerByQuery);
  srv.Start();
  struct Case {
    const char* name;
    std::string url;
    bool ok;
  };
  // Port 1 has nothing listening, so the connection is refused. The NUL case is refused by
  // FetchSnapshot itself before any child starts. Every failure, from the parent or the child,
  // must begin with "directory fetch: ".
  const Case cases[] = {
      {"scheme in capitals", fmt::format("HTTP://127.0.0.1:{}/s?body=json", srv.Port()), true},
      {"file scheme", "file:///etc/hostname", false},
      {"ftp scheme", fmt::format("ftp://127.0.0.1:{}/s", srv.Port()), false},
      {"no scheme", fmt::format("127.0.0.1:{}/s?body=json", srv.Port()), false},
      {"not a URL", "http://[::1", false},
      {"embedded NUL", srv.URL("/s?body=json") + std::string("\0x", 2), false},
      {"nothing listening", "http://127.0.0.1:1/s", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = FetchSnapshot(ctx, c.url, false);
    EXPECT_EQ(got.Ok(), c.ok) << got.GetError().Message();
    if (!got.Ok()) {
      EXPECT_TRUE(platform::HasPrefix(got.GetError().Message(), "directory fetch: "))
          << got.GetError().Message();
    }
  }
}

TEST_F(FetchSnapshotTest, Redirects) {
  support::HTTPServer srv(std::make_unique<httplib::Server>());
  // /hop/N redirects to /hop/N-1; /hop/0 answers.
  srv.Server().Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    // matches[1] is the digits captured from the route's pattern.
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content(snapshotJSON, "application/json");
      return;
    }
    // Each hop sends a 302 to N-1. /hop/10 therefore takes exactly ten redirects, the limit, and
    // /hop/11 takes eleven and must fail.
    res.set_redirect(srv.URL(fmt::format("/hop/{}", n - 1)), 302);
  });
  srv.Server().Get("/to", [](const httplib::Request& req, httplib::Response& res) {
    // Sends the client wherever the url parameter says; this is how the refused schemes are
    // reached.
    res.set_redirect(req.get_param_value("url"), 301);
  });
  srv.Server().Get("/to-zst", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(srv.URL("/snap.zst?body=zstd&ct=text/plain"), 302);
  });
  // Registered after the specific routes, so those routes answer their own paths and this
  // catch-all answers the rest.
  srv.Server().Get(".*", answerByQuery);
  srv.Start();
  struct Case {
    const char* name;
    std::string url;
    std::string want;
    bool ok;
  };
  // /to-zst has no ".zst" in its own name and the final answer is text/plain. The compressed bytes
  // therefore come back undecoded, although the redirect target ends in ".zst".
  const Case cases[] = {
      {"one redirect", srv.URL("/hop/1"), snapshotJSON, true},
      {"ten redirects", srv.URL("/hop/10"), snapshotJSON, true},
      {"eleven redirects", srv.URL("/hop/11"), "", false},
      {"to a file URL", srv.URL("/to?url=file:///etc/hostname"), "", false},
      {"to an ftp URL", srv.URL(fmt::format("/to?url=ftp://127.0.0.1:{}/x", srv.Port())), "",
       false},
      // The name that decides about Zstandard is the one asked for.
      {"to a .zst name", srv.URL("/to-zst"), ZstdCompress(snapshotJSON), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = FetchSnapshot(ctx, c.url, false);
    ASSERT_EQ(got.Ok(), c.ok) << got.GetError().Message();
    if (c.ok) {
      EXPECT_EQ(got.Value(), c.want);
    }
  }
}

TEST_F(FetchSnapshotTest, CancelAbortsTransferInProgress) {
  support::StallingServer stall;
  std::optional<platform::Result<std::string>> got;
  auto done = platform::Notification::Create();
  // done fires only after got is set, so reading got once done has fired sees the result. The
  // jthread joins when the test ends.
  std::jthread fetcher([&] {
    got.emplace(FetchSnapshot(ctx, stall.srv.URL("/snap.json"), false));
    done->Fire();
  });
  // Cancelling only after the server reports the request arrived makes the cancel land while the
  // transfer is in progress.
  ASSERT_TRUE(stall.started->WaitFor(5s));
  auto cancelled = std::chrono::steady_clock::now();
  // Cancelling from another thread checks that a cancel from any thread reaches the child.
  std::jthread canceller([&] { ctx.Cancel(); });
  ASSERT_TRUE(done->WaitFor(1s)) << "fetch did not end after cancel";
  // One second is far below the child's 40 s bound and its own 30 s limit, so only the cancel can
  // end the fetch this fast.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 1s);
  ASSERT_FALSE(got->Ok());
  EXPECT_TRUE(platform::Is(got->GetError(), platform::ErrCanceled)) << got->GetError().Message();
  // canceled() wraps ErrCanceled, whose text is "context canceled", behind the "directory fetch: "
  // prefix.
  EXPECT_EQ(got->GetError().Message(), "directory fetch: context canceled");
}

TEST_F(FetchSnapshotTest, CancelledBeforeStartContactsNobody) {
  std::atomic<int> requests = 0;
  support::HTTPServer srv(std::make_unique<httplib::Server>());
  srv.Server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    requests++;
    res.set_content(snapshotJSON, "application/json");
  });
  srv.Start();
  // FetchSnapshot checks ctx before finding or starting the fetcher, so the server must count no
  // request.
  ctx.Cancel();
  auto got = FetchSnapshot(ctx, srv.URL("/snap.json"), false);
  ASSERT_FALSE(got.Ok());
  EXPECT_TRUE(platform::Is(got.GetError(), platform::ErrCanceled));
  EXPECT_EQ(requests.load(), 0);
}

// What the child says and how it ends becomes FetchSnapshot's answer: a
// stand-in fetcher (a shell script) plays each ending.
TEST_F(FetchSnapshotTest, FetcherEndings) {
  support::TempDir dir;
  struct Case {
    const char* name;
    // Before the case's body runs, each script writes its arguments to the file args, one per
    // line.
    std::string script;  // the fetcher's body; "$@" holds its arguments
    std::string want;    // the document, or the error text
    bool ok = false;
    bool deadline = false;
    bool insecure = false;
  };
  const std::string args = dir.Sub("args");
  // Fields after want are ok, deadline and insecure, in that order. Only the first case sets
  // insecure, to check that "--insecure" is passed. Exit 1 or 3 with text on standard error
  // returns that text as it is, and 3 also wraps ErrDeadlineExceeded. A kill, or an exit 1 with
  // nothing said, is reported as a failure of the child, with any standard error in parentheses.
  // 8388609 bytes is one more than the 8388608 limit, and the sleep keeps the child alive so that
  // the limit, not its exit, ends it.
  const Case cases[] = {
      {"document", "printf '%s' '{\"servers\":[]}'", "{\"servers\":[]}", true, false, true},
      {"its error, as it said it", "echo 'directory fetch: HTTP 404' >&2; exit 1",
       "directory fetch: HTTP 404"},
      {"its timeout", "echo 'directory fetch: Timeout was reached' >&2; exit 3",
       "directory fetch: Timeout was reached", false, true},
      {"nothing at all", "exit 0", "directory fetch: empty response"},
      {"killed", "echo partial >&2; kill -KILL $$",
       "directory fetch: FETCHER: signal: Killed (partial)"},
      {"silent failure", "exit 1", "directory fetch: FETCHER: exit status 1"},
      {"too long a document", "head -c 8388609 /dev/zero; sleep 30",
       "directory fetch: FETCHER: \"FETCHER\" wrote more than 8388608 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index in the table gives each case its own script file.
    const std::string fetcher = dir.Sub(std::string("fetcher-") + std::to_string(&c - cases));
    support::WriteText(fetcher, "#!/bin/sh\nprintf '%s\\n' \"$@\" >" + args + "\n" + c.script + "\n");
    ASSERT_EQ(::chmod(fetcher.c_str(), 0755), 0);
    useFetcher(fetcher);
    // The path "-x" would look like an option if it were not placed after "--".
    auto got = FetchSnapshot(ctx, "http://127.0.0.1:1/-x", c.insecure);
    // Switched back right after the call, before any ASSERT below can end the test.
    useFetcher(ROZOZID_FETCH_BINARY);
    // The URL always comes after "--", so that no URL reads as an option.
    EXPECT_EQ(support::ReadText(args),
              std::string(c.insecure ? "--insecure\n" : "") + "--\nhttp://127.0.0.1:1/-x\n");
    if (c.ok) {
      ASSERT_TRUE(got.Ok()) << got.GetError().Message();
      EXPECT_EQ(got.Value(), c.want);
      continue;
    }
    ASSERT_FALSE(got.Ok());
    std::string want = c.want;
    // 7 is the length of "FETCHER"; each occurrence becomes the script's real path.
    for (size_t at; (at = want.find("FETCHER")) != std::string::npos;) {
      want.replace(at, 7, fetcher);
    }
    EXPECT_EQ(got.GetError().Message(), want);
    EXPECT_EQ(platform::Is(got.GetError(), platform::ErrDeadlineExceeded), c.deadline);
  }

  // With an override, fetcherPath returns the path as given, with no search and no trust check.
  // The failure therefore comes from starting the program, and carries the "fork/exec" text.
  useFetcher(dir.Sub("missing"));
  auto missing = FetchSnapshot(ctx, "http://127.0.0.1:1/", false);
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.GetError().Message(), "directory fetch: " + dir.Sub("missing") +
                                              ": fork/exec " + dir.Sub("missing") +
                                              ": No such file or directory");
  useFetcher(ROZOZID_FETCH_BINARY);
}

// rozozid runs its fetcher as root, so the one it finds runs only when no
// one but root can have put it there or can change it: the file and every
// directory above it are root's and writable by no one else, a sticky
// directory (as /tmp) counting as safe. A tree per case: ROOT/bin is the
// program's directory, the fetcher is ROOT/libexec/rozozid/rozozid-fetch
// (installed) or ROOT/bin/rozozid-fetch (beside it, as built).
TEST_F(FetchSnapshotTest, RunsOnlyATrustedFetcher) {
  // Giving files to another uid with chown needs root.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to give files to another user";
  }
  constexpr uid_t nobody = 65534;
  struct change {
    std::string path;  // below ROOT, "" for ROOT itself
    uid_t owner;
    mode_t mode;
  };
  struct Case {
    const char* name;
    bool installed;
    std::vector<change> changes;
    std::string why;  // "" when it runs
  };
  const std::string file = "libexec/rozozid/rozozid-fetch";
  const Case cases[] = {
      {"installed, root's", true, {}, ""},
      {"beside the program, root's", false, {}, ""},
      {"under a sticky world-writable directory", true, {{"", 0, 01777}}, ""},
      {"file of another user", true, {{file, nobody, 0755}},
       "ROOT/" + file + " is owned by uid 65534, not root"},
      {"group-writable file", true, {{file, 0, 0775}},
       "ROOT/" + file + " is writable by group or others (mode 0775)"},
      {"world-writable file", true, {{file, 0, 0757}},
       "ROOT/" + file + " is writable by group or others (mode 0757)"},
      {"group-writable directory above", true, {{"libexec/rozozid", 0, 0775}},
       "ROOT/libexec/rozozid is writable by group or others (mode 0775)"},
      {"directory above of another user", true, {{"libexec", nobody, 0755}},
       "ROOT/libexec is owned by uid 65534, not root"},
      {"world-writable directory above, not sticky", true, {{"", 0, 0777}},
       "ROOT is writable by group or others (mode 0777)"},
      {"beside the program, of another user", false, {{"bin/rozozid-fetch", nobody, 0755}},
       "ROOT/bin/rozozid-fetch is owned by uid 65534, not root"},
  };
  // The scratch directory is set to 0755, and a probe file inside it must pass the trust check.
  // Otherwise every case would fail because of the directories above it, not the one change the
  // case makes.
  support::TempDir tmp("fetcher-trust");
  ASSERT_EQ(::chmod(tmp.Path().c_str(), 0755), 0);
  support::WriteText(tmp.Sub("probe"), "");
  if (platform::Error err = platform::CheckTrustedFile(tmp.Sub("probe")); err.Failed()) {
    GTEST_SKIP() << "the scratch directory is not root's alone: " << err.Message();
  }
  // Clearing the override makes fetcherPath search from the program directory set below.
  useFetcher("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = tmp.Sub(std::to_string(&c - cases));
    // The installed path keeps "bin/.." because fetcherPath builds it that way, and the error
    // message names the path without resolving it.
    const std::string fetcher =
        c.installed ? root + "/bin/../" + file : root + "/bin/rozozid-fetch";
    std::filesystem::create_directories(root + "/bin");
    std::filesystem::create_directories(root + "/libexec/rozozid");
    // Set explicitly so the umask cannot leave group or others with write access and trip the
    // check.
    for (const std::string& d :
         {root, root + "/bin", root + "/libexec", root + "/libexec/rozozid"}) {
      ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
    }
    // The script prints a document, so a fetcher that passes the check succeeds without touching
    // the network.
    support::WriteText(fetcher, "#!/bin/sh\nprintf '%s' '{\"servers\":[]}'\n");
    ASSERT_EQ(::chmod(fetcher.c_str(), 0755), 0);
    for (const change& ch : c.changes) {
      const std::string path = ch.path.empty() ? root : root + "/" + ch.path;
      // The owner id is also given as the group; the check reads the owner and the mode bits.
      ASSERT_EQ(::chown(path.c_str(), ch.owner, ch.owner), 0);
      ASSERT_EQ(::chmod(path.c_str(), ch.mode), 0);
    }
    useProgramDir(root + "/bin");
    auto got = FetchSnapshot(ctx, "http://127.0.0.1:1/", false);
    // Reset before the asserts, so a failing case cannot leave the program directory changed.
    useProgramDir("");
    if (c.why.empty()) {
      ASSERT_TRUE(got.Ok()) << got.GetError().Message();
      EXPECT_EQ(got.Value(), "{\"servers\":[]}");
      continue;
    }
    ASSERT_FALSE(got.Ok());
    std::string why = c.why;
    // Replaces the leading "ROOT", four characters, with this case's directory.
    why.replace(0, 4, root);
    EXPECT_EQ(got.GetError().Message(),
              "directory fetch: " + fetcher + ": not trusted: " + why);
  }
  useFetcher(ROZOZID_FETCH_BINARY);
}

TEST_F(FetchSnapshotTest, HTTPS) {
  auto [cert, key] = selfSigned();
  ASSERT_TRUE(cert && key);
  // The server's SSL_CTX takes its own references to both.
  support::HTTPServer srv(std::make_unique<httplib::SSLServer>(cert.get(), key.get()), "https");
  srv.Server().Get(".*", answerByQuery);
  srv.Start();
  struct Case {
    const char* name;
    std::string url;
    bool insecure;
    bool ok;
  };
  // Verified failures must start with "directory fetch: SSL". The scheme's case does not keep
  // insecure from applying.
  const Case cases[] = {
      {"verified: self-signed refused", srv.URL("/s?body=json"), false, false},
      {"insecure", srv.URL("/s?body=json"), true, true},
      {"insecure, scheme in capitals", fmt::format("HTTPS://127.0.0.1:{}/s?body=json", srv.Port()),
       true, true},
      {"insecure, mixed case", fmt::format("hTTpS://127.0.0.1:{}/s?body=json", srv.Port()), true,
       true},
      {"insecure, zstd by name", srv.URL("/s.zst?body=zstd"), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = FetchSnapshot(ctx, c.url, c.insecure);
    ASSERT_EQ(got.Ok(), c.ok) << got.GetError().Message();
    if (c.ok) {
      EXPECT_EQ(got.Value(), snapshotJSON);
    } else {
      EXPECT_TRUE(platform::HasPrefix(got.GetError().Message(), "directory fetch: SSL"))
          << got.GetError().Message();
    }
  }
}

// A fetch that began over https follows redirects to https only; one from
// http may go either way.
TEST_F(FetchSnapshotTest, RedirectsKeepHTTPS) {
  auto [cert, key] = selfSigned();
  ASSERT_TRUE(cert && key);
  support::HTTPServer tls(std::make_unique<httplib::SSLServer>(cert.get(), key.get()), "https");
  support::HTTPServer plain(std::make_unique<httplib::Server>());
  // /to-http and /to-https redirect to the snapshot on the server of that
  // scheme.
  for (support::HTTPServer* srv : {&tls, &plain}) {
    // Both servers get both routes. The lambdas refer to plain and tls, which live for the whole
    // test, and each server starts only after its handlers are registered.
    srv->Server().Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(plain.URL("/s?body=json"), 302);
    });
    srv->Server().Get("/to-https", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(tls.URL("/s?body=json"), 302);
    });
    srv->Server().Get(".*", answerByQuery);
    srv->Start();
  }
  struct Case {
    const char* name;
    std::string url;
    std::string wantError;  // a prefix of the error; "" when the snapshot must arrive
  };
  const Case cases[] = {
      {"https to https", tls.URL("/to-https"), ""},
      {"https to http refused", tls.URL("/to-http"),
       "directory fetch: redirect to http refused: a fetch begun over https follows https only"},
      {"https in capitals to http refused", fmt::format("HTTPS://127.0.0.1:{}/to-http", tls.Port()),
       "directory fetch: redirect to http refused"},
      {"http to http", plain.URL("/to-http"), ""},
      // Followed: the certificate of the https hop is then checked (and,
      // self-signed here, refused), as insecure covers URLs that begin with
      // https only.
      {"http to https", plain.URL("/to-https"), "directory fetch: SSL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case passes insecure, so https-started fetches accept the self-signed certificate. The
    // http-to-https case shows that this acceptance does not carry over to an https redirect hop.
    auto got = FetchSnapshot(ctx, c.url, true);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.Ok()) << got.GetError().Message();
      EXPECT_EQ(got.Value(), snapshotJSON);
    } else {
      ASSERT_FALSE(got.Ok());
      EXPECT_TRUE(platform::HasPrefix(got.GetError().Message(), c.wantError))
          << got.GetError().Message();
    }
  }
}

TEST_F(FetchSnapshotTest, Proxies) {
  // The proxy answers every request itself and records what it was asked.
  std::mutex targetsMu;
  // A request sent through a proxy carries the full URL as its target, while a direct one carries
  // only the path. This is how each case tells which route was taken.
  std::vector<std::string> targets;  // guarded by targetsMu
  support::HTTPServer proxy(std::make_unique<httplib::Server>());
  proxy.Server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(targetsMu);
      targets.push_back(req.target);
    }
    res.set_content(snapshotJSON, "application/json");
  });
  proxy.Start();
  auto [cert, key] = selfSigned();
  ASSERT_TRUE(cert && key);
  support::HTTPServer tls(std::make_unique<httplib::SSLServer>(cert.get(), key.get()), "https");
  tls.Server().Get(".*", answerByQuery);
  tls.Start();
  const std::string proxyURL = proxy.URL("");
  const std::string deadProxy = "http://127.0.0.1:1";

  {
    SCOPED_TRACE("http_proxy carries http");
    support::ScopedEnv g;
    g.Set("http_proxy", proxyURL.c_str());
    // The host is under ".invalid", a name that never resolves, so success shows the proxy carried
    // the request.
    auto got = FetchSnapshot(ctx, "http://directory.invalid/snap.json", false);
    ASSERT_TRUE(got.Ok()) << got.GetError().Message();
    std::lock_guard lock(targetsMu);
    EXPECT_EQ(targets, std::vector<std::string>{"http://directory.invalid/snap.json"});
  }
  {
    SCOPED_TRACE("insecure http still takes the proxy");
    support::ScopedEnv g;
    g.Set("http_proxy", proxyURL.c_str());
    auto got = FetchSnapshot(ctx, "http://directory.invalid/other.json", true);
    ASSERT_TRUE(got.Ok()) << got.GetError().Message();
    std::lock_guard lock(targetsMu);
    // Two recorded targets show the insecure http fetch also went through the proxy.
    EXPECT_EQ(targets.size(), 2u);
  }
  {
    SCOPED_TRACE("NO_PROXY exempts a host");
    support::ScopedEnv g;
    // The proxy on port 1 is dead, so success proves NO_PROXY sent the request straight to
    // 127.0.0.1.
    g.Set("http_proxy", deadProxy.c_str());
    g.Set("NO_PROXY", "127.0.0.1");
    auto got = FetchSnapshot(ctx, proxy.URL("/direct"), false);
    ASSERT_TRUE(got.Ok()) << got.GetError().Message();
    std::lock_guard lock(targetsMu);
    EXPECT_EQ(targets.back(), "/direct");
  }
  {
    SCOPED_TRACE("upper-case HTTP_PROXY is not read for http");
    support::ScopedEnv g;
    // libcurl ignores the upper-case HTTP_PROXY for http, so the dead proxy is skipped and the
    // request goes direct.
    g.Set("HTTP_PROXY", deadProxy.c_str());
    auto got = FetchSnapshot(ctx, proxy.URL("/direct2"), false);
    ASSERT_TRUE(got.Ok()) << got.GetError().Message();
    std::lock_guard lock(targetsMu);
    EXPECT_EQ(targets.back(), "/direct2");
  }
  for (const char* var : {"HTTPS_PROXY", "https_proxy"}) {
    SCOPED_TRACE(var);
    support::ScopedEnv g;
    g.Set(var, deadProxy.c_str());
    auto verified = FetchSnapshot(ctx, tls.URL("/s?body=json"), false);
    EXPECT_FALSE(verified.Ok()) << "the unreachable proxy should have been used";
    // Success with a dead proxy configured shows that an insecure https fetch uses no proxy.
    auto insecure = FetchSnapshot(ctx, tls.URL("/s?body=json"), true);
    EXPECT_TRUE(insecure.Ok()) << "insecure fetches take no proxy: "
                               << insecure.GetError().Message();
  }
}

}  // namespace
}  // namespace directory
