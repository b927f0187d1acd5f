/*
 * Exercises the logger: line and text formatting, level names, the per-process file path, the
 * shared file sink with its writer thread, rate-limited counted notes, the name registry, and
 * configuration read in child processes. Loggers are made with make_shared and dropped with reset
 * or at scope end, because the last logger to go writes out and closes the file before the test
 * reads it back. Tests that depend on once-per-process state run as DISABLED_ tests in a child
 * process that run_test_in_child selects by name.
 */
#include "core/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/logger_sink.h"
#include "support/child_process.h"
#include "support/file_text.h"
#include "support/thread_check.h"
#include "support/test_env.h"

namespace {

using namespace Processing::ZAV::Config;
using zav::test::lines_of;
using zav::test::read_text;
using zav::test::scoped_env;
using zav::test::scoped_temp_dir;
using zav::test::settled_threads_named;
using zav::test::threads_named;

// Local time is UTC while it lives.
class utc_time {
 public:
  // scoped_env sets TZ for this object's life, and tzset makes the C time functions pick it up, so
  // local-time stamps come out in UTC.
  utc_time() : tz_("TZ", "UTC") { tzset(); }
  ~utc_time() { tzset(); }

 private:
  scoped_env tz_;
};

// The printf attribute lets the compiler check the arguments against the format; the wrapper only
// turns them into the va_list that format_log_text takes.
size_t format_text(char* text, const char* format, ...) __attribute__((format(printf, 2, 3)));
size_t format_text(char* text, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const size_t length = format_log_text(text, format, arguments);
  va_end(arguments);
  return length;
}

// "[2026-04-13 13:10:53.042]" with every digit a '9'.
const std::string stamp_shape = "[9999-99-99 99:99:99.999]";

// Walks the shape one character at a time: each '9' position must hold a digit and every other
// position the same character, so "[2026-04-13 13:10:53.042] ..." passes and any line shorter than
// the shape fails.
bool has_time_stamp(const std::string& line) {
  if (line.size() < stamp_shape.size()) return false;
  for (size_t i = 0; i < stamp_shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (stamp_shape[i] == '9' ? !digit : line[i] != stamp_shape[i]) return false;
  }
  return true;
}

// Nanoseconds since the epoch: a count of seconds times 10^9, which the first case shows as
// 2026-04-13 13:10:53 in UTC.
constexpr int64_t april_13_2026_131053 = 1776085853LL * 1'000'000'000;

// Milliseconds are cut, not rounded: 5'999'999 ns is 5.999999 ms and prints as .005, and a whole
// second prints as .000.
TEST(log_line, has_the_documented_format) {
  utc_time utc;
  struct {
    int64_t timestamp;
    log_level level;
    const char* expected;
  } cases[] = {
      {april_13_2026_131053 + 42'000'000, log_level::info,
       "[2026-04-13 13:10:53.042] [cam1] [info] abc\n"},
      {april_13_2026_131053 + 5'999'999, log_level::print,
       "[2026-04-13 13:10:53.005] [cam1] [print] abc\n"},
      {april_13_2026_131053, log_level::critical,
       "[2026-04-13 13:10:53.000] [cam1] [critical] abc\n"},
  };
  // One line buffer of the sink's capacity, reused for each case.
  char line[logger::sink::line_capacity];
  for (const auto& c : cases) {
    const size_t length = compose_log_line(line, c.timestamp, "cam1", c.level, "abc\n");
    EXPECT_EQ(std::string(line, length), c.expected);
  }
}

TEST(log_line, an_overlong_line_is_cut_but_still_ends_its_line) {
  // A name as long as the whole buffer leaves no room for the rest, so the line must be cut.
  const std::string long_name(logger::sink::line_capacity, 'n');
  char line[logger::sink::line_capacity];
  const size_t length = compose_log_line(line, april_13_2026_131053, long_name, log_level::info,
                                         "abc\n");
  // The cut line fills the buffer but for its terminator: capacity - 1 bytes, the last of them a
  // line feed.
  ASSERT_EQ(length, logger::sink::line_capacity - 1);
  EXPECT_EQ(line[length - 1], '\n');
  EXPECT_EQ(line[length], '\0');
}

// A text gets exactly one trailing line feed: one is added when missing and not doubled when
// present. The empty text stays empty, and longer texts are cut to 8191 bytes before the line feed
// goes on.
TEST(log_text, is_cut_and_ends_with_exactly_one_line_feed) {
  const std::string x8190(8190, 'x');
  const std::string x8191(8191, 'x');
  const std::string x9000(9000, 'x');
  struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"abc", "abc\n"},
      {"abc\n", "abc\n"},
      {"", ""},
      {x8190 + "\n", x8190 + "\n"},
      {x8191, x8191 + "\n"},
      {x9000, x8191 + "\n"},  // cut to 8191 bytes, then ended
  };
  // The block is one byte larger than a text may be; a canary behind it catches an overrun.
  std::vector<char> block(logger::sink::text_block_size + 1, '#');
  for (const auto& c : cases) {
    // format_text reaches format_log_text through the variadic wrapper, so this tests the path
    // that log() uses.
    const size_t length = format_text(block.data(), "%s", c.text.c_str());
    EXPECT_EQ(length, c.expected.size());
    // An empty result is checked only for its length and the canary.
    if (length > 0) {
      EXPECT_EQ(std::string(block.data(), length), c.expected);
      EXPECT_EQ(block[length], '\0');
    }
    // The '#' past the block must survive every case, including the 9000-byte one.
    EXPECT_EQ(block.back(), '#');
  }
}

// Only exact lowercase names parse, so a capital letter or a trailing space is refused. "print"
// has a name but cannot be chosen in configuration, and values outside the enumeration have no
// name.
TEST(log_level, configuration_names) {
  struct {
    const char* text;
    std::optional<log_level> level;
  } cases[] = {
      {"trace", log_level::trace}, {"warning", log_level::warning},
      {"critical", log_level::critical}, {"off", log_level::off},
      {"print", std::nullopt},     {"Warning", std::nullopt},
      {"", std::nullopt},          {"info ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(log_level_from_config(c.text), c.level) << c.text;
  EXPECT_STREQ(log_level_name(log_level::print), "print");
  EXPECT_EQ(log_level_name(static_cast<log_level>(8)), nullptr);
  EXPECT_EQ(log_level_name(static_cast<log_level>(-1)), nullptr);
}

TEST(log_file_path, names_the_file_after_the_process) {
  // The file name carries the process id, so each process writes its own file.
  const std::string file = "zav_log_" + std::to_string(getpid()) + ".txt";
  EXPECT_EQ(log_file_path("/var/log/zav"), "/var/log/zav/" + file);
  // A trailing slash on the directory is not doubled.
  EXPECT_EQ(log_file_path("/var/log/zav/"), "/var/log/zav/" + file);
  scoped_env tmpdir("TMPDIR", "/var/tmp");
  // An empty directory falls back to TMPDIR.
  EXPECT_EQ(log_file_path(""), "/var/tmp/" + file);
}

// Each test gets its own temporary directory; enabled() builds settings that write into it at the
// given level.
class logger_file : public ::testing::Test {
 protected:
  log_settings enabled(const std::string& level = "info") const { return {true, level, dir_.path()}; }
  std::string path() const { return log_file_path(dir_.path()); }

  scoped_temp_dir dir_;
};

TEST_F(logger_file, records_what_reaches_the_level_in_the_documented_shape) {
  auto cam = std::make_shared<logger>("cam1", enabled("warning"));
  for (int level = 0; level <= 7; ++level) {
    // With the level at "warning", levels 3 to 7 pass, which includes off and print.
    EXPECT_EQ(cam->is_enabled_for(static_cast<log_level>(level)), level >= 3) << level;
    cam->log(static_cast<log_level>(level), "level %d", level);
  }
  // A value past the last level is dropped without writing anything.
  cam->log(static_cast<log_level>(8), "no such level");
  cam.reset();  // the last logger writes out and closes

  const std::vector<std::string> lines = lines_of(read_text(path()));
  const char* expected[] = {"warning", "error", "critical", "off", "print"};
  // Line i comes from level i + 3, so the expected names run from warning upward.
  ASSERT_EQ(lines.size(), std::size(expected));
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_TRUE(has_time_stamp(lines[i])) << lines[i];
    EXPECT_EQ(lines[i].substr(stamp_shape.size()),
              std::string(" [cam1] [") + expected[i] + "] level " + std::to_string(i + 3));
  }
}

TEST_F(logger_file, appends_to_an_existing_file_with_private_permissions) {
  const std::string fresh = path();
  // The temporary logger is destroyed at the end of the statement, so the record is on disk before
  // stat.
  std::make_shared<logger>("a", enabled())->log(log_level::info, "first");
  struct stat status {};
  ASSERT_EQ(stat(fresh.c_str(), &status), 0);
  // A new file is created readable and writable by its owner only.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // A second logger opens the same path and appends, so the first line stays.
  std::make_shared<logger>("a", enabled())->log(log_level::info, "second");
  const std::vector<std::string> lines = lines_of(read_text(fresh));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("first"), std::string::npos);
  EXPECT_NE(lines[1].find("second"), std::string::npos);
}

TEST_F(logger_file, a_burst_beyond_the_buffer_arrives_whole_and_in_order) {
  const std::string filler(1000, 'f');
  // With a 1000-byte filler, 3000 records push the buffer past its size several times.
  constexpr int count = 3000;  // about three buffers' worth
  {
    auto burst = std::make_shared<logger>("burst", enabled());
    for (int i = 0; i < count; ++i) burst->log(log_level::info, "%d %s", i, filler.c_str());
  }
  const std::vector<std::string> lines = lines_of(read_text(path()));
  ASSERT_EQ(lines.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::string tail = "] [burst] [info] " + std::to_string(i) + " " + filler;
    // Each line must end with its own index and the filler, in the order the records were logged.
    ASSERT_TRUE(lines[i].size() > tail.size() &&
                lines[i].compare(lines[i].size() - tail.size(), tail.size(), tail) == 0)
        << "line " << i;
  }
}

TEST_F(logger_file, lines_reach_the_disk_within_the_flush_interval) {
  using namespace std::chrono;
  auto trickle = std::make_shared<logger>("trickle", enabled());
  const auto first = steady_clock::now();
  trickle->log(log_level::info, "first");
  // A second record before the interval ends must not push the first one's write further out.
  std::this_thread::sleep_for(seconds(3));
  trickle->log(log_level::info, "second");
  // The deadline counts from the first record, not the second, with 1.5 s allowed for writing and
  // reading back.
  const auto limit = first + logger::sink::flush_interval + milliseconds(1500);
  while (read_text(path()).find("first") == std::string::npos && steady_clock::now() < limit)
    std::this_thread::sleep_for(milliseconds(50));
  EXPECT_NE(read_text(path()).find("first"), std::string::npos);
}

TEST_F(logger_file, disabled_logging_creates_no_file_and_no_thread) {
  // Disabled settings win over the "trace" level, so every level reports off.
  auto quiet = std::make_shared<logger>("quiet", log_settings{false, "trace", dir_.path()});
  for (int level = 0; level <= 7; ++level) {
    EXPECT_FALSE(quiet->is_enabled_for(static_cast<log_level>(level)));
    quiet->log(static_cast<log_level>(level), "nothing");
  }
  EXPECT_FALSE(std::filesystem::exists(path()));
  // No writer thread named "logger" is started while logging is disabled.
  EXPECT_EQ(threads_named("logger"), 0);
}

TEST_F(logger_file, one_writer_thread_and_one_file_for_every_logger) {
  auto first = std::make_shared<logger>("first", enabled());
  // The first enabled logger starts exactly one writer thread.
  EXPECT_EQ(settled_threads_named("logger", 1), 1);
  // A later logger joins the live sink whatever directory it would have chosen.
  scoped_temp_dir elsewhere;
  // Its directory is ignored: the record goes into the first logger's file.
  auto second = std::make_shared<logger>("second", log_settings{true, "info", elsewhere.path()});
  EXPECT_EQ(settled_threads_named("logger", 1), 1);
  first->log(log_level::info, "one");
  second->log(log_level::info, "two");
  first.reset();
  second.reset();
  // Dropping the last logger joins the writer thread, so the count falls to zero.
  EXPECT_EQ(settled_threads_named("logger", 0), 0);  // joined by the sink's destructor
  EXPECT_EQ(lines_of(read_text(path())).size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(log_file_path(elsewhere.path())));
}

TEST_F(logger_file, log_to_writes_the_console_and_optionally_the_file) {
  auto both = std::make_shared<logger>("both", enabled());
  // A null stream and an arbitrary FILE* are both refused as the console; of the three tried here,
  // only stderr is accepted.
  EXPECT_FALSE(both->set_console(nullptr));
  FILE* other = std::tmpfile();
  EXPECT_FALSE(both->set_console(other));
  std::fclose(other);
  ASSERT_TRUE(both->set_console(stderr));

  ::testing::internal::CaptureStderr();
  // The console gets the bare text and line feed, with no stamp or name. The flag decides whether
  // the record also goes to the file, and a level below the logger's reaches neither.
  both->log_to(log_level::info, true, "to both %d", 1);
  both->log_to(log_level::info, false, "console only");
  both->log_to(log_level::debug, true, "below the level");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "to both 1\nconsole only\n");
  both.reset();
  const std::vector<std::string> lines = lines_of(read_text(path()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("] [both] [info] to both 1"), std::string::npos);
}

// Anything at the log path that is not a plain file of our own is refused, and nothing is written
// through it.
TEST_F(logger_file, refuses_a_log_path_it_does_not_own) {
  namespace fs = std::filesystem;
  // The file whose content must stay "keep\n" whatever is planted at the log path.
  const std::string victim = dir_.write_file("victim", "keep\n");
  const struct {
    const char* what;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"symbolic link", [&](const std::string& at) { fs::create_symlink(victim, at); }},
      {"dangling symbolic link",
       [&](const std::string& at) { fs::create_symlink(dir_.path() + "/absent", at); }},
      {"hard link", [&](const std::string& at) { fs::create_hard_link(victim, at); }},
      {"fifo", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }},
      {"directory", [](const std::string& at) { fs::create_directory(at); }},
      {"file of another user",
       [](const std::string& at) {
         std::ofstream(at) << "";
         ASSERT_EQ(chown(at.c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Giving a file to another user with chown needs root, so this case runs only under root.
    if (std::string(c.what) == "file of another user" && geteuid() != 0) continue;
    c.plant(path());
    auto refused = std::make_shared<logger>("refused", enabled());
    // A refused path leaves the logger disabled for every level, critical included.
    EXPECT_FALSE(refused->is_enabled_for(log_level::critical));
    refused->log(log_level::critical, "must go nowhere");
    refused.reset();
    EXPECT_EQ(read_text(victim), "keep\n");
    // Logging through the dangling link must not create its target.
    EXPECT_FALSE(fs::exists(dir_.path() + "/absent"));
    // Clears the planted entry so that the next case starts from an empty path.
    fs::remove_all(path());
  }
}

// A flood of events: a line is due at the first and then once an interval has passed since the
// line before, standing for every event counted meanwhile; what is left is taken for a last line.
TEST(counted_note, a_line_at_most_once_an_interval_stands_for_every_event_since_the_last) {
  using namespace std::chrono_literals;
  // Trace with a 1 s interval: 1 event at 0 ms is due at once (1). Then 3 + 2 events wait until
  // 1000 ms, where one more makes 6. Then 4 + 1 wait until 5000 ms, where 2 more make 7. The 5 at
  // 5001 ms come inside the new interval and are left for take().
  counted_note note(1s);
  const counted_note::clock::time_point t0{100s};
  struct step {
    size_t events;
    counted_note::clock::duration at;
    size_t line;  // the number a line due now stands for; 0: no line
  };
  const step steps[] = {
      {1, 0ms, 1},     {3, 10ms, 0},   {2, 999ms, 0}, {1, 1000ms, 6},
      {4, 1500ms, 0},  {1, 1999ms, 0}, {2, 5000ms, 7}, {5, 5001ms, 0},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(s.at).count());
    EXPECT_EQ(s.line, note.add(s.events, t0 + s.at));
  }
  // take() hands over the leftover count once and leaves zero behind.
  EXPECT_EQ(5u, note.take());
  EXPECT_EQ(0u, note.take());
}

TEST(get_logger, shares_a_live_logger_and_replaces_a_dead_one) {
  bool existed = true;
  // existed tells whether the registry already held a live logger of that name.
  std::shared_ptr<logger> first = get_logger("registry-test", &existed);
  EXPECT_FALSE(existed);
  std::shared_ptr<logger> again = get_logger("registry-test", &existed);
  EXPECT_TRUE(existed);
  EXPECT_EQ(first, again);
  EXPECT_EQ(first->name(), "registry-test");
  first.reset();
  again.reset();
  // Once every holder has let go, the same name yields a new logger.
  std::shared_ptr<logger> fresh = get_logger("registry-test", &existed);
  EXPECT_FALSE(existed);
  EXPECT_NE(get_logger("another-name"), fresh);
}

// The configuration is read once per process, so these run in fresh child processes with a
// controlled environment: no configuration file and no log variables unless a test adds them.
class logger_configuration : public ::testing::Test {
 protected:
  // Points the configuration and home directories at empty temporary ones. Entries set to nullopt
  // remove a variable from the child's environment.
  zav::test::env_changes clean_environment() const {
    return {{"ZAV_CONFIG_DIR", config_.path()},
            {"HOME", home_.path()},
            {"SUDO_UID", std::nullopt},
            {"TMPDIR", tmp_.path()},
            {"zav.log.enable", std::nullopt},
            {"zav.log.level", std::nullopt},
            {"zav.log.dir", std::nullopt}};
  }

  scoped_temp_dir config_;
  scoped_temp_dir home_;
  scoped_temp_dir tmp_;
};

TEST_F(logger_configuration, is_off_by_default) {
  // A child exit code of 0 means every expectation inside the child test held.
  EXPECT_EQ(zav::test::run_test_in_child("logger_child.DISABLED_logs_nothing",
                                         clean_environment()),
            0);
  // With logging off, nothing is created in TMPDIR, where an empty log directory would put the
  // file.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

TEST_F(logger_configuration, is_enabled_by_the_configuration_file) {
  // The configuration file is placed in the directory that ZAV_CONFIG_DIR names.
  config_.write_file("zav-config.v1.json",
                     R"({"zav": {"log": {"enable": true, "level": "debug"}}})");
  EXPECT_EQ(zav::test::run_test_in_child("logger_child.DISABLED_logs_debug_and_above",
                                         clean_environment()),
            0);
}

TEST_F(logger_configuration, is_enabled_by_variables_named_like_the_keys) {
  zav::test::env_changes changes = clean_environment();
  // Variable names carry the dotted key paths of the configuration file.
  changes.push_back({"zav.log.enable", "true"});
  changes.push_back({"zav.log.level", "debug"});
  EXPECT_EQ(zav::test::run_test_in_child("logger_child.DISABLED_logs_debug_and_above", changes),
            0);
}

TEST(logger_exit, lines_of_a_logger_still_held_at_exit_reach_the_file) {
  scoped_temp_dir dir;
  // The child leaves a logger alive at exit, so the line must still be written out when the
  // process ends.
  ASSERT_EQ(zav::test::run_test_in_child("logger_child.DISABLED_exits_holding_a_logger",
                                         {{"ZAV_TEST_LOG_DIR", dir.path()}}),
            0);
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    files.push_back(entry.path().string());
  // Only the child's own log file should be in the directory.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(read_text(files[0]).find("] [held] [info] held at exit\n"), std::string::npos);
}

TEST(logger_child, DISABLED_exits_holding_a_logger) {
  // Like an application that exits without destroying its handles.
  static auto* held = new std::shared_ptr<logger>(
      std::make_shared<logger>("held", log_settings{true, "info", std::getenv("ZAV_TEST_LOG_DIR")}));
  (*held)->log(log_level::info, "held at exit");
}

TEST(logger_child, DISABLED_logs_nothing) {
  std::shared_ptr<logger> cam = get_logger("cam1");
  for (int level = 0; level <= 7; ++level) {
    EXPECT_FALSE(cam->is_enabled_for(static_cast<log_level>(level)));
    cam->log(static_cast<log_level>(level), "nothing");
  }
  // Without configuration, get_logger returns a disabled logger and no writer thread starts.
  EXPECT_EQ(threads_named("logger"), 0);
  EXPECT_FALSE(std::filesystem::exists(log_file_path("")));
}

TEST(logger_child, DISABLED_logs_debug_and_above) {
  std::shared_ptr<logger> cam = get_logger("cam1");
  // The configured logger starts the single writer thread.
  EXPECT_EQ(settled_threads_named("logger", 1), 1);
  cam->log(log_level::trace, "hidden");
  cam->log(log_level::debug, "shown");
  cam.reset();
  const std::vector<std::string> lines = lines_of(read_text(log_file_path("")));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("] [cam1] [debug] shown"), std::string::npos);
}

}  // namespace
