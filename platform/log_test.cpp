#include "platform/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "testing/support/env.h"

namespace platform {
namespace {

// capture sends the logger's lines into a pipe and drains it on a thread of
// its own, so writers never stall on a full pipe. Text() stops the capture
// and returns everything logged.
class capture {
 public:
  capture() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      std::abort();
    }
    readEnd.Reset(p[0]);
    writeEnd.Reset(p[1]);
    SetLogFdForTest(writeEnd.Get());
    drainer = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(readEnd.Get(), buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~capture() { Text(); }
  int Fd() const { return writeEnd.Get(); }
  const std::string& Text() {
    if (drainer.joinable()) {
      SetLogFdForTest(2);
      writeEnd.Reset();  // the drainer sees the end of the pipe
      drainer.join();
    }
    return text;
  }

 private:
  UniqueFd readEnd, writeEnd;
  std::thread drainer;
  std::string text;
};

std::string stampOf(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

TEST(LogLineTest, PrefixIsLocalDateAndTime) {
  capture c;
  time_t before = std::time(nullptr);
  LogLine("[zarnvpn] hello");
  time_t after = std::time(nullptr);
  const std::string& got = c.Text();
  ASSERT_TRUE(
      std::regex_match(got, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[zarnvpn\] hello\n)")))
      << got;
  bool inRange = false;
  for (time_t t = before; t <= after; t++) {
    inRange = inRange || got.substr(0, 19) == stampOf(t);
  }
  EXPECT_TRUE(inRange) << got;
}

TEST(LogLineTest, Lines) {
  struct Case {
    const char* name;
    std::string msg;
    std::string want;  // after the 20-byte prefix
  };
  const Case cases[] = {
      {"newline added", "a", "a\n"},
      {"trailing newline not doubled", "a\n", "a\n"},
      {"empty message", "", "\n"},
      // A newline inside a message (`ip` output in an error, a hostile
      // close reason) must not start a line of its own.
      {"inner newline escaped", "a\nb", "a\\nb\n"},
      {"second trailing newline escaped", "a\n\n", "a\\n\n"},
      {"terminal escape from a peer", "[zarnvpn] reason \x1b]0;owned\x07\x1b[2J",
       "[zarnvpn] reason \\x1b]0;owned\\x07\\x1b[2J\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture cap;
    LogLine(c.msg);
    const std::string& got = cap.Text();
    ASSERT_GE(got.size(), 20u);
    EXPECT_EQ(got.substr(20), c.want);
  }
  capture cap;
  Logf("[zarnvpn] {} {}", 7, "x");
  EXPECT_EQ(cap.Text().substr(20), "[zarnvpn] 7 x\n");
}

TEST(LogLineTest, ConcurrentWritersWriteWholeLines) {
  // Lines longer than PIPE_BUF: the kernel would interleave such writes, so
  // only the logger's own serialisation keeps them whole.
  constexpr int writers = 6;
  constexpr int linesEach = 40;
  constexpr size_t bodySize = 3 * 4096;
  capture c;
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < writers; w++) {
      threads.emplace_back([w] {
        std::string body(bodySize, static_cast<char>('a' + w));
        for (int i = 0; i < linesEach; i++) {
          LogLine(body);
        }
      });
    }
  }
  const std::string& got = c.Text();
  int counts[writers] = {};
  size_t pos = 0;
  int lines = 0;
  while (pos < got.size()) {
    size_t end = got.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(got.data() + pos, end - pos);
    ASSERT_EQ(line.size(), 20 + bodySize) << "line " << lines;
    char ch = line[20];
    ASSERT_GE(ch, 'a');
    ASSERT_LT(ch, 'a' + writers);
    ASSERT_EQ(line.substr(20).find_first_not_of(ch), std::string_view::npos) << "line " << lines;
    counts[ch - 'a']++;
    lines++;
    pos = end + 1;
  }
  for (int w = 0; w < writers; w++) {
    EXPECT_EQ(counts[w], linesEach) << "writer " << w;
  }
}

// When standard error is the journal's stream, each line begins with its
// priority for journald; otherwise, a JOURNAL_STREAM inherited from a parent
// whose stream this is not included, lines are as on a terminal.
TEST(LogLineTest, PriorityPrefixOnlyForTheJournal) {
  struct Case {
    const char* name;
    int stream;  // 0: unset, 1: this pipe, 2: another file
    std::string want;
  };
  const std::string lines = "[zarnvpn] fatal\n[zarnvpn] warn\n[zarnvpn] note\n[zarnvpn] rule\n";
  const Case cases[] = {
      {"no JOURNAL_STREAM", 0, lines},
      {"the journal's stream", 1,
       "<3>[zarnvpn] fatal\n<4>[zarnvpn] warn\n<6>[zarnvpn] note\n<4>[zarnvpn] rule\n"},
      {"another file's stream", 2, lines},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture cap;
    struct stat st;
    ASSERT_EQ(::fstat(c.stream == 2 ? 0 : cap.Fd(), &st), 0);
    std::string id = fmt::format("{}:{}", st.st_dev, st.st_ino);
    support::ScopedEnv env("JOURNAL_STREAM", c.stream == 0 ? nullptr : id.c_str());
    SetLogPriorityRule([](std::string_view msg) {
      return msg.ends_with("rule") ? LogPriority::warning : LogPriority::info;
    });
    LogLineAt(LogPriority::error, "[zarnvpn] fatal");
    LogfAt(LogPriority::warning, "[zarnvpn] {}", "warn");
    LogLine("[zarnvpn] note");
    Logf("[zarnvpn] {}", "rule");
    SetLogPriorityRule(nullptr);
    // Without the date and time, which follow the priority.
    std::string got =
        std::regex_replace(cap.Text(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"), "");
    EXPECT_EQ(got, c.want);
  }
}

TEST(TrafficLogEnabledTest, ExactlyOne) {
  support::ScopedEnv env;
  struct Case {
    const char* value;  // nullptr: unset
    bool want;
  };
  const Case cases[] = {{"1", true},     {nullptr, false}, {"", false},   {"0", false},
                        {"true", false}, {" 1", false},    {"1 ", false}, {"01", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    env.Set("ROZOZID_LOG_TRAFFIC", c.value);
    // Read anew on every call.
    EXPECT_EQ(TrafficLogEnabled(), c.want);
  }
}

}  // namespace
}  // namespace platform
