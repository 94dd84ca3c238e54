/*
 * Tests the tunnel journal: encodeJournal and decodeJournal round-trip a record, and decoding
 * refuses any text the encoder would not produce, each with its own message. Journal::Record
 * replaces the file whole with owner-only permissions, and Remove can be called again.
 * undoJournalAt leaves a live run's journal in place, sets a damaged one aside under a damaged-
 * name, and never acts on a journal from another namespace. fullChanges and fullRecord fill every
 * field, so the round trip and every mutation case reach each list.
 */
#include "cli/pkg/tunnel/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/file.h"
#include "platform/process.h"
#include "testing/support/files.h"

namespace tunnel {
namespace {

namespace fs = std::filesystem;

routeState fullChanges() {
  routeState c;
  c.tunName = "zodoriz0";
  c.gateway = "10.8.0.1";
  // The three previous defaults cover a route with gateway and device, one with a device only, and
  // a multipath one with neither; the "default route without a device" case depends on ppp0 being
  // the second route's only device.
  c.prevDefaults = {
      {"192.168.1.1", "eth0", {"proto", "dhcp", "src", "192.168.7.5", "metric", "100"}},
      {"", "ppp0", {"scope", "link", "metric", "600", "mtu", "lock", "1400"}},
      {"", "", {"metric", "700", "nexthop", "via", "192.168.2.1", "dev", "wlan0", "weight", "1"}},
  };
  c.hasDefaultRt = true;
  c.serverRoutes = {{"203.0.113.7", "192.168.1.1", "eth0"}};
  c.dnsRoutes = {{"192.168.1.53", "192.168.1.1", "eth0"}};
  c.tunnelRoutes = {{"10.0.0.0/8", "10.8.0.1", "zodoriz0"}};
  c.userRoutes = {{"192.0.2.0/24", "", "zodoriz0"}, {"198.51.100.0/24", "10.8.0.1", "zodoriz0"}};
  c.dns = true;
  c.ipv6Blocked = true;
  return c;
}

journalRecord fullRecord() {
  journalRecord r;
  r.pid = 4242;
  r.startTime = 987654321;
  // The namespace the test runs in; NeverActsOnAnotherNamespacesJournal adds one to this to get a
  // namespace that differs.
  r.netns = *platform::NetnsCookie();
  r.changes = fullChanges();
  return r;
}

TEST(JournalTest, ReadsBackWhatItWrote) {
  journalRecord r = fullRecord();
  auto back = decodeJournal(encodeJournal(r));
  ASSERT_TRUE(back.Ok()) << back.GetError().Message();
  EXPECT_EQ(*back, r);
  // A default-constructed record must round trip too, so empty fields have to encode to text that
  // decodeJournal accepts.
  journalRecord empty;
  back = decodeJournal(encodeJournal(empty));
  ASSERT_TRUE(back.Ok()) << back.GetError().Message();
  EXPECT_EQ(*back, empty);
}

// A journal is acted on only when every field reads back as written here:
// whatever else it holds would reach `ip` as arguments.
TEST(JournalTest, RefusesWhatItDidNotWrite) {
  std::string good = encodeJournal(fullRecord());
  // Only the first match is replaced, so each expected message depends on the encoder's key order:
  // the first "dev": "eth0" must fall in dns_routes, not in previous_defaults. The EXPECT_NE
  // reports a pattern that no longer matches; without it that case would decode the unchanged good
  // text, and only the ASSERT_FALSE would fail.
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
  // A route is named in messages by its ip, and a previous default by its gateway and device, or
  // by its attributes when it has neither. So a bad device on a DNS route reports its address, and
  // a negative pid counts as the wrong type.
  const Case cases[] = {
      {"empty", "", "not a JSON object"},
      {"cut short", good.substr(0, good.size() / 2), "not a JSON object"},
      {"an array", "[1,2]", "not a JSON object"},
      {"no version", replaced("\"version\"", "\"versio\""), "missing version"},
      {"an earlier version", replaced("\"version\": 2", "\"version\": 1"), "unknown version 1"},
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
      {"default route with an unknown attribute", replaced("\"dhcp\"", "\"dhcp\", \"table\""),
       "previous_defaults: invalid route \"via 192.168.1.1 dev eth0\""},
      {"default route with an option", replaced("\"proto\"", "\"-force\""),
       "previous_defaults: invalid route \"via 192.168.1.1 dev eth0\""},
      {"default route with a bad source", replaced("192.168.7.5", "x"),
       "previous_defaults: invalid route \"via 192.168.1.1 dev eth0\""},
      {"default route without a device", replaced("\"dev\": \"ppp0\"", "\"dev\": \"\""),
       "previous_defaults: invalid route \"scope link metric 600 mtu lock 1400\""},
      {"no changes", replaced("\"changes\"", "\"change\""), "missing changes"},
  };
  for (const Case& c : cases) {
    // Names the failing case; ASSERT_FALSE stops the test at the first text that was accepted.
    SCOPED_TRACE(c.name);
    auto r = decodeJournal(c.text);
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.GetError().Message(), c.err);
  }
}

TEST(JournalTest, RecordReplacesAtomicallyAndRemoveForgets) {
  support::TempDir dir("journal-test");
  Journal j(dir.Sub("net-1.json"), 77);
  routeState c = fullChanges();
  ASSERT_TRUE(j.Record(c).Ok());
  c.dns = false;
  // The second Record must replace the first whole: only the dns=false state may read back.
  ASSERT_TRUE(j.Record(c).Ok());
  std::stringstream text;
  text << std::ifstream(j.Path()).rdbuf();
  auto back = decodeJournal(text.str());
  ASSERT_TRUE(back.Ok());
  EXPECT_EQ(back->changes, c);
  // The file carries the netns given to the constructor (77), plus this process's pid and start
  // time.
  EXPECT_EQ(back->netns, 77u);
  EXPECT_EQ(back->pid, ::getpid());
  EXPECT_EQ(back->startTime, *platform::ProcessStartTime(::getpid()));
  // Private, and no temporary file left beside it.
  struct stat st;
  ASSERT_EQ(::stat(j.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Exactly one directory entry shows that no temporary file from the replace was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(j.Remove().Ok());
  EXPECT_FALSE(fs::exists(j.Path()));
  // Removing a journal that is already gone still succeeds.
  EXPECT_TRUE(j.Remove().Ok());
}

// Only journals of runs that are gone are undone; a damaged one is set
// aside, never acted on. (Undoing a real one runs `ip`, which the
// end-to-end tests do inside their namespaces.)
TEST(JournalTest, LeavesALiveRunAloneAndSetsDamagedAside) {
  support::TempDir dir("journal-test");
  std::string path = dir.Sub("net-1.json");
  ASSERT_TRUE(Journal(path, *platform::NetnsCookie()).Record(fullChanges()).Ok());
  // This process wrote the journal and is alive, so its pid is returned and the file is kept.
  EXPECT_EQ(undoJournalAt(path, "recovery", false), ::getpid());
  EXPECT_TRUE(fs::exists(path));

  // Truncated JSON. It is then set to the 0600 mode that Record gives a journal, so that only its
  // contents differ.
  std::ofstream(path) << "{\"version\": 2";
  ::chmod(path.c_str(), 0600);
  // A damaged journal yields 0; it leaves its own name and is renamed once with the damaged-
  // suffix.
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

// Network namespaces come and go, and a new one may get a dead one's inode
// number: a journal written in another namespace is never acted on, even
// under this namespace's name and with its run gone.
TEST(JournalTest, NeverActsOnAnotherNamespacesJournal) {
  support::TempDir dir("journal-test");
  std::string path = dir.Sub("net-1.json");
  journalRecord r = fullRecord();
  r.netns += 1;
  // With the pid too large to be a live process, only the namespace mismatch can stop the undo.
  r.pid = 1 << 30;  // no such process
  std::ofstream(path) << encodeJournal(r);
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(undoJournalAt(path, "recovery", false), 0);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tunnel
