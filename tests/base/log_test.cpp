// The app log and address masking.
#include "base/log.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "support/temp_home.h"

using hvtest::TempHome;

TEST(Masking, AddressesInText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"get http://host/live/user/pass/123.ts done", "get http://host/live/***/***/123.ts done"},
      {"http://host/timeshift/user/pass/60/2024-01-01:10-00/5.ts",
       "http://host/timeshift/***/***/60/2024-01-01:10-00/5.ts"},
      {"http://host/movie/123.mkv", "http://host/movie/123.mkv"},
      {"http://host/live/user/pass", "http://host/live/***/***"},
      {"http://host/live/user/pass/", "http://host/live/***/***/"},
      {"http://host/series/a/live/b/c/d", "http://host/series/***/***/b/c/d"},
      {"http://host/LIVE/a/b/c", "http://host/LIVE/a/b/c"},
      {"http://host/x/live/a", "http://host/x/live/a"},
      {"http://host/player_api.php?username=u&password=p&action=x",
       "http://host/player_api.php?username=***&password=***&action=x"},
      {"http://host/p?Password=p&TOKEN=t&token=t", "http://host/p?Password=***&TOKEN=***&token=***"},
      {"http://host/get.php?user=u&pass=p&PASS=p&passes=p", "http://host/get.php?user=u&pass=***&PASS=***&passes=p"},
      // a live stream's short address, without the "live" word
      {"get http://host:8080/user/pass/123.ts done", "get http://host:8080/***/***/123.ts done"},
      {"http://host/user/pass/123", "http://host/***/***/123"},
      {"http://host/user/pass/123.m3u8?token=t", "http://host/***/***/123.m3u8?token=***"},
      {"http://host/hls/chan/seg12.ts", "http://host/hls/chan/seg12.ts"},
      {"http://host/a/b/12.jpg", "http://host/a/b/12.jpg"},
      {"http://host/a/b/c/12.ts", "http://host/a/b/c/12.ts"},
      {"http://host//b/12.ts", "http://host//b/12.ts"},
      {"http://host/a/b/.ts", "http://host/a/b/.ts"},
      {"https://host/x?token=abc#frag", "https://host/x?token=***#frag"},
      {"http://host/p?a=b%20c", "http://host/p?a=b+c"},
      {"http://host/p?", "http://host/p?"},
      {"see http://h/x, then http://h/y. End http://h/z: ok http://h/w.,:",
       "see http://h/x, then http://h/y. End http://h/z: ok http://h/w.,:"},
      {"(http://h/live/a/b/c) \"http://h/x\" 'http://h/y' <http://h/z>",
       "(http://h/live/***/***/c) \"http://h/x\" 'http://h/y' <http://h/z>"},
      {"call(http://h/x(y)) done", "call(http://h/x(y)) done"},
      {"http:// rest", "(bad address) rest"},
      {"a http://[bad/ b", "a (bad address) b"},
      {"HTTP://Host.Lan:80/x", "HTTP://Host.Lan:80/x"},
      {"xhttp://h/live/a/b/c", "xhttp://h/live/***/***/c"},
      {"tab\thttp://H/live/a/b/c\tend", "tab\thttp://h/live/***/***/c\tend"},
      {"nbsp http://h/x\u00a0y ideographic http://h/x\u3000y", "nbsp http://h/x\u00a0y ideographic http://h/x\u3000y"},
      {"https://u:p@Host:443/live/a/b/c?username=x", "https://***:***@host/live/***/***/c?username=***"},
      {"http://user@h/x", "http://***@h/x"},
      // the helper's own proxy addresses, absolute or relative, with the provider address inside url=
      {"http://127.0.0.1:47130/proxy/0a1b?url=http%3A%2F%2Fp%2Flive%2Fu%2Fpw%2F1.ts&x=1",
       "http://127.0.0.1:47130/proxy/0a1b?url=http%3A%2F%2Fp%2Flive%2F***%2F***%2F1.ts&x=1"},
      {"GET /proxy/0a1b?url=https%3a%2f%2fp%2Fget.php%3Fusername%3Du%26password%3Dpw&y=2 failed",
       "GET /proxy/0a1b?url=https%3A%2F%2Fp%2Fget.php%3Fusername%3D***%26password%3D***&y=2 failed"},
      {"(/proxy/t?url=http%3A%2F%2Fu%3Apw%40p%2Fx).", "(/proxy/t?url=http%3A%2F%2F***%3A***%40p%2Fx)."},
      {"http://a/r?to=http%3A%2F%2Fp%2Fmovie%2Fu%2Fpw%2F2.mkv",
       "http://a/r?to=http%3A%2F%2Fp%2Fmovie%2F***%2F***%2F2.mkv"},
      {"http://a/r?next=http://p/x?token=t", "http://a/r?next=http%3A%2F%2Fp%2Fx%3Ftoken%3D***"},
      {"no address here", "no address here"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::mask_addresses(c.in), c.out) << c.in;
}

TEST(Masking, RedactUrlGivesTheStandardForm) {
  EXPECT_EQ(base::redact_url("HTTP://Host.Lan:80/x"), "http://host.lan/x");
  EXPECT_EQ(base::redact_url("not a url"), "(bad address)");
  EXPECT_EQ(base::redact_url("http://h/a b/../c?x=%zz y"), "http://h/c?x=%25zz+y");
  EXPECT_EQ(base::redact_query_pair("token", "v"), (std::pair<std::string, std::string>{"token", "***"}));
  EXPECT_EQ(base::redact_query_pair("tokens", "v"), (std::pair<std::string, std::string>{"tokens", "v"}));
  EXPECT_EQ(base::redact_query_pair("Password", "v"), (std::pair<std::string, std::string>{"Password", "***"}));
}

TEST(AppLog, LineFormatAndFolding) {
  TempHome home;
  auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  base::log_line("a\nb");
  base::log_line("c\r\nd http://h/live/u/p/1.ts");
  auto after =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string log = home.log();
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(log, m, std::regex("(\\d+) a \\| b\n(\\d+) c\r \\| d http://h/live/\\*\\*\\*/\\*\\*\\*/1.ts\n")))
      << log;
  EXPECT_GE(std::stoll(m[1]), before);
  EXPECT_LE(std::stoll(m[2]), after);
  EXPECT_EQ(base::log_path(), home.log_file().string());
}

TEST(AppLog, StartsOverPastOneMebibyte) {
  TempHome home;
  base::log_line("first");
  for (std::size_t size : {std::size_t(1048576), std::size_t(1048577)}) {
    std::filesystem::resize_file(home.log_file(), size);
    base::log_line("next");
    auto now = std::filesystem::file_size(home.log_file());
    std::string log = home.log();
    if (size == 1048576) {
      EXPECT_TRUE(std::regex_match(log.substr(size), std::regex("\\d+ next\n")));  // appended
      EXPECT_EQ(now, log.size());
    } else {
      EXPECT_EQ(now, log.find('\n') + 1);  // emptied first: the only line
      EXPECT_NE(log.find(" next\n"), std::string::npos);
    }
  }
}

TEST(AppLog, WithoutHomeOrFolderNothingIsWritten) {
  TempHome home;
  std::string saved = home.dir();
  ::unsetenv("HOME");
  base::log_line("lost");
  EXPECT_EQ(base::log_path(), "");
  // A HOME whose log folder cannot be created: a file stands where a folder should be.
  ::setenv("HOME", saved.c_str(), 1);
  std::filesystem::create_directories(std::filesystem::path(saved) / "Library/Logs");
  std::ofstream(std::filesystem::path(saved) / "Library/Logs/Harborview") << "x";
  base::log_line("also lost");
  EXPECT_FALSE(std::filesystem::exists(home.log_file()));
}

TEST(AppLog, LinesFromManyThreadsNeverInterleave) {
  TempHome home;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        base::log_line("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(300, 'x'));
    });
  for (auto& t : threads) t.join();
  std::string log = home.log();
  std::istringstream in(log);
  std::string line;
  int count = 0;
  std::regex shape("\\d+ thread \\d line \\d+ x{300}");
  while (std::getline(in, line)) {
    ++count;
    EXPECT_TRUE(std::regex_match(line, shape)) << line.substr(0, 60);
  }
  EXPECT_EQ(count, 1600);
}

TEST(AppLog, OnlyItsUserMayReadIt) {
  TempHome home;
  base::log_line("new file");
  struct stat st {};
  ASSERT_EQ(::stat(home.log_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // a file left readable by others is closed to them at the next line
  ::chmod(home.log_file().c_str(), 0644);
  base::log_line("next");
  ASSERT_EQ(::stat(home.log_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
