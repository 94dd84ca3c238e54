#include "cli/pkg/tunnel/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process.h"
#include "testing/support/files.h"

namespace tunnel {
namespace {

namespace fs = std::filesystem;

journalRecord fullRecord() {
  journalRecord r;
  r.pid = 4242;
  r.startTime = 987654321;
  r.tunName = "zodoriz0";
  r.gateway = "10.8.0.1";
  r.prevGw = "192.168.1.1";
  r.prevDev = "eth0";
  r.defaultRoute = true;
  r.serverRoutes = {{"203.0.113.7", "192.168.1.1", "eth0"}};
  r.dnsRoutes = {{"192.168.1.53", "192.168.1.1", "eth0"}};
  r.tunnelRoutes = {{"10.0.0.0/8", "10.8.0.1", "zodoriz0"}};
  r.userRoutes = {{"192.0.2.0/24", "", "zodoriz0"}, {"198.51.100.0/24", "10.8.0.1", "zodoriz0"}};
  r.dns = true;
  r.ipv6Blocked = true;
  return r;
}

TEST(JournalTest, ReadsBackWhatItWrote) {
  journalRecord r = fullRecord();
  auto back = decodeJournal(encodeJournal(r));
  ASSERT_TRUE(back.Ok()) << back.GetError().Message();
  EXPECT_EQ(*back, r);
  journalRecord empty;
  back = decodeJournal(encodeJournal(empty));
  ASSERT_TRUE(back.Ok()) << back.GetError().Message();
  EXPECT_EQ(*back, empty);
}

// A journal is acted on only when every field reads back as written here:
// whatever else it holds would reach `ip` as arguments.
TEST(JournalTest, RefusesWhatItDidNotWrite) {
  std::string good = encodeJournal(fullRecord());
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string text;
    std::string err;
  };
  const Case cases[] = {
      {"empty", "", "not a JSON object"},
      {"cut short", good.substr(0, good.size() / 2), "not a JSON object"},
      {"an array", "[1,2]", "not a JSON object"},
      {"no version", replaced("\"version\"", "\"versio\""), "missing version"},
      {"a later version", replaced("\"version\": 1", "\"version\": 2"), "unknown version 2"},
      {"pid as text", replaced("\"pid\": 4242", "\"pid\": \"4242\""), "pid has the wrong type"},
      {"negative pid", replaced("\"pid\": 4242", "\"pid\": -1"), "pid has the wrong type"},
      {"no dns flag", replaced("\"dns\": true", "\"dnsx\": true"), "missing dns"},
      {"route without dev", replaced("\"dev\": \"eth0\"", "\"dex\": \"eth0\""),
       "dns_routes: an entry lacks ip, gw or dev"},
      {"route to a name", replaced("203.0.113.7", "example.com"),
       "server_routes: invalid route \"example.com\""},
      {"option as a route", replaced("10.0.0.0/8", "-force"),
       "tunnel_routes: invalid route \"-force\""},
      {"device with a slash", replaced("\"dev\": \"eth0\"", "\"dev\": \"../eth0\""),
       "dns_routes: invalid route \"192.168.1.53\""},
      {"tun too long", replaced("\"tun\": \"zodoriz0\"", "\"tun\": \"zodoriz0zodoriz0zz\""),
       "invalid tun"},
      {"gateway a name", replaced("\"gateway\": \"10.8.0.1\"", "\"gateway\": \"gw\""),
       "invalid gateway"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeJournal(c.text);
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.GetError().Message(), c.err);
  }
}

TEST(JournalTest, RecordReplacesAtomicallyAndRemoveForgets) {
  support::TempDir dir("journal-test");
  Journal j(dir.Sub("net-1.json"));
  journalRecord r = fullRecord();
  ASSERT_TRUE(j.Record(r).Ok());
  r.dns = false;
  ASSERT_TRUE(j.Record(r).Ok());
  std::stringstream text;
  text << std::ifstream(j.Path()).rdbuf();
  auto back = decodeJournal(text.str());
  ASSERT_TRUE(back.Ok());
  EXPECT_EQ(*back, r);
  // Private, and no temporary file left beside it.
  struct stat st;
  ASSERT_EQ(::stat(j.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(j.Remove().Ok());
  EXPECT_FALSE(fs::exists(j.Path()));
  EXPECT_TRUE(j.Remove().Ok());
}

// Only journals of runs that are gone are undone; a damaged one is set
// aside, never acted on. (Undoing a real one runs `ip`, which the
// end-to-end tests do inside their namespaces.)
TEST(JournalTest, LeavesALiveRunAloneAndSetsDamagedAside) {
  support::TempDir dir("journal-test");
  std::string path = dir.Sub("net-1.json");
  journalRecord r = fullRecord();
  r.pid = ::getpid();
  r.startTime = *platform::ProcessStartTime(::getpid());
  ASSERT_TRUE(Journal(path).Record(r).Ok());
  EXPECT_EQ(undoJournalAt(path, "recovery", false), ::getpid());
  EXPECT_TRUE(fs::exists(path));

  std::ofstream(path) << "{\"version\": 1";
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(undoJournalAt(path, "recovery", false), 0);
  EXPECT_FALSE(fs::exists(path));
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir.Path())) {
    aside += e.path().filename().string().starts_with("net-1.json.damaged-") ? 1 : 0;
  }
  EXPECT_EQ(aside, 1);

  // Nothing there, nothing done.
  EXPECT_EQ(undoJournalAt(path, "recovery", false), 0);
}

}  // namespace
}  // namespace tunnel
