/*
 * Exercises unique_name claims, where a key is owned by at most one holder inside a process and
 * across processes, the latter through a lock on a file named after the key in TMPDIR. The fixture
 * gives each test its own TMPDIR. child_process forks a helper that exchanges single bytes with
 * the parent over two pipes, so another process can hold a claim while the parent probes it.
 * Further tests cover moving, numbered and explicit names, hashed keys under a configured machine
 * name, the in-process fallback when no lock file can be made, and refusal of paths that are not
 * regular files.
 */
#include "core/unique_name.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/config_values.h"
#include "core/fnv1a.h"
#include "core/platform.h"
#include "support/fake_config_sources.h"
#include "support/test_env.h"

namespace {

namespace strings = Processing::ZAV::Plugins::Lib::strings;
using strings::unique_name;

// Every test claims its names below a TMPDIR of its own.
class unique_name_test : public ::testing::Test {
 protected:
  // Lock files are named by the bare key directly under the fixture's directory, so this finds the
  // file a claim created and left behind.
  bool lock_file_exists(const std::string& key) const {
    return std::filesystem::is_regular_file(dir.path() + "/" + key);
  }

  // Declared before tmpdir: members are built in order, so the directory exists before its path
  // goes into TMPDIR, and TMPDIR is restored before the directory is removed.
  zav::test::scoped_temp_dir dir;
  zav::test::scoped_env tmpdir{"TMPDIR", dir.path()};
};

// A child process that runs `body` with two pipes to the parent: it reports one byte, waits for
// one byte, reports another. `body` gets (report, wait) callbacks and returns the exit code.
class child_process {
 public:
  using report_fn = std::function<void(char)>;
  using wait_fn = std::function<char()>;

  // Both pipes are made before fork so parent and child share them: up_ carries the child's
  // reports, down_ the parent's signals. The child never returns from the constructor, because
  // _exit ends it with body's result and skips destructors and the rest of the forked test.
  explicit child_process(const std::function<int(const report_fn&, const wait_fn&)>& body) {
    if (::pipe(up_) != 0 || ::pipe(down_) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      // (void)! discards write's result without a warning about ignoring it.
      const report_fn report = [this](char c) { (void)!::write(up_[1], &c, 1); };
      const wait_fn wait = [this] {
        char c = 0;
        // Any read that does not give exactly one byte yields char(0), a value no test sends, so a
        // failed read cannot pass for a signal.
        return ::read(down_[0], &c, 1) == 1 ? c : char(0);
      };
      ::_exit(body(report, wait));
    }
  }
  // A child not yet reaped is killed and waited for, so no stray process keeps holding a name
  // after the test. All four pipe ends are closed either way; if fork failed, pid_ is -1 and the
  // kill is skipped.
  ~child_process() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      finish();
    }
    for (int fd : {up_[0], up_[1], down_[0], down_[1]}) ::close(fd);
  }

  // Blocks until the child writes a byte; 0 means the read failed.
  char next_report() {
    char c = 0;
    return ::read(up_[0], &c, 1) == 1 ? c : char(0);
  }
  void signal(char c) { (void)!::write(down_[1], &c, 1); }
  // Blocks until the child ends and returns its exit code, or -1 when it did not exit normally,
  // for example after the destructor's SIGKILL.
  int finish() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // Index 0 of each pipe is its read end and 1 its write end; -1 marks an end not yet opened.
  int up_[2] = {-1, -1}, down_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool exited_ = false;
};

TEST_F(unique_name_test, one_claim_per_key_inside_a_process) {
  {
    auto first = unique_name::claim_global("VLM_SEND_x", "x");
    EXPECT_TRUE(first.is_owned());
    EXPECT_EQ("x", first.value());
    auto second = unique_name::claim_global("VLM_SEND_x", "x");
    EXPECT_FALSE(second.is_owned());
    // lock_ok() stays true: the name is held, not unusable, which tells the two kinds of failure
    // apart.
    EXPECT_TRUE(second.lock_ok());
    auto local = unique_name::claim("VLM_SEND_x", "x", true);
    EXPECT_FALSE(local.is_owned()) << "a local claim meets the same set";
  }
  // Leaving the scope released all three holders, so the key is free again; its file remains only
  // as a lock target.
  EXPECT_TRUE(unique_name::claim_global("VLM_SEND_x", "x").is_owned());
  EXPECT_TRUE(lock_file_exists("VLM_SEND_x")) << "lock files stay on disk";

  // An empty key is never owned but counts as no lock failure, just like a default-constructed
  // holder.
  auto nothing = unique_name::claim_name_only("");
  EXPECT_FALSE(nothing.is_owned());
  EXPECT_TRUE(nothing.lock_ok());
  unique_name empty;
  EXPECT_FALSE(empty.is_owned());
  EXPECT_TRUE(empty.lock_ok());
}

TEST_F(unique_name_test, lock_files_are_shared_regular_files_without_execute_bits) {
  // With umask 022 a file created as 0666 would lose its group and other write bits, so expecting
  // 0666 shows the mode is set regardless of the umask. The umask is restored right after the
  // claim.
  const mode_t old_umask = ::umask(022);
  auto held = unique_name::claim_name_only("VLM_RECV_mode");
  ::umask(old_umask);
  ASSERT_TRUE(held.is_owned());
  struct stat st;
  ASSERT_EQ(0, ::stat((dir.path() + "/VLM_RECV_mode").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0666u, st.st_mode & 07777) << "other users' processes must be able to lock it";
}

TEST_F(unique_name_test, moving_transfers_the_claim) {
  auto a = unique_name::claim_name_only("VLM_SEND_a");
  unique_name moved(std::move(a));
  EXPECT_TRUE(moved.is_owned());
  EXPECT_FALSE(a.is_owned());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
  EXPECT_FALSE(unique_name::claim_name_only("VLM_SEND_a").is_owned());

  // Assigning over a holder gives its own name back first.
  auto b = unique_name::claim_name_only("VLM_SEND_b");
  // Move assignment gives b's own key back before taking over moved's, so VLM_SEND_b becomes free
  // while VLM_SEND_a stays held, now by b.
  b = std::move(moved);
  EXPECT_EQ("VLM_SEND_a", b.name());
  EXPECT_TRUE(unique_name::claim_name_only("VLM_SEND_b").is_owned());
  EXPECT_FALSE(unique_name::claim_name_only("VLM_SEND_a").is_owned());

  // After release() the holder owns nothing and the key can be claimed anew.
  b.release();
  EXPECT_FALSE(b.is_owned());
  EXPECT_TRUE(unique_name::claim_name_only("VLM_SEND_a").is_owned());
}

// The child reports 'b' when its first claim is blocked with a working lock, then waits for the
// parent before claiming again and reporting 'o' on success; 'x' marks anything unexpected.
TEST_F(unique_name_test, another_process_holds_a_name_until_it_releases_or_exits) {
  // A forked child cannot take what the parent holds, and can once the parent lets go.
  auto parent_claim = unique_name::claim_name_only("VLM_SEND_shared");
  ASSERT_TRUE(parent_claim.is_owned());
  {
    child_process child([](const auto& report, const auto& wait) {
      auto first = unique_name::claim_name_only("VLM_SEND_shared");
      report(!first.is_owned() && first.lock_ok() ? 'b' : 'x');
      wait();
      auto second = unique_name::claim_name_only("VLM_SEND_shared");
      report(second.is_owned() ? 'o' : 'x');
      return 0;
    });
    EXPECT_EQ('b', child.next_report()) << "child claimed a name the parent holds";
    // Releasing before signalling ensures the child's second claim cannot meet the parent still
    // holding the name.
    parent_claim.release();
    child.signal('r');
    EXPECT_EQ('o', child.next_report()) << "child could not claim a released name";
    EXPECT_EQ(0, child.finish());
  }

  // A process that ends without releasing frees its names; the file stays.
  child_process holder([](const auto& report, const auto& wait) {
    auto held = unique_name::claim_name_only("VLM_SEND_crash");
    report(held.is_owned() ? 'h' : 'x');
    // The child keeps its claim until the parent signals, so the parent probes while the name is
    // held.
    wait();
    ::_exit(0);  // no release
    return 0;
  });
  ASSERT_EQ('h', holder.next_report());
  // Blocked with lock_ok() true: another process holds the name.
  auto blocked = unique_name::claim_name_only("VLM_SEND_crash");
  EXPECT_FALSE(blocked.is_owned());
  EXPECT_TRUE(blocked.lock_ok());
  holder.signal('q');
  EXPECT_EQ(0, holder.finish());
  // finish() reaps the child, so its lock ended with the process while the file stayed behind.
  EXPECT_TRUE(lock_file_exists("VLM_SEND_crash"));
  EXPECT_TRUE(unique_name::claim_name_only("VLM_SEND_crash").is_owned());
}

// Without a namespace the value starts as the executable's base name and then counts up, base + "
// 2" and so on, until a free one is found; the key is VLM_, the kind, '_' and the value.
TEST_F(unique_name_test, generated_names_are_numbered_until_free) {
  const std::string base = executable_base_name();
  ASSERT_FALSE(base.empty());
  {
    auto first = strings::claim_generated_name(nullptr, "SEND", nullptr);
    EXPECT_EQ(base, first.value());
    auto second = strings::claim_generated_name(nullptr, "SEND", nullptr);
    EXPECT_EQ(base + " 2", second.value());
    EXPECT_EQ("VLM_SEND_" + base + " 2", second.name());
  }

  // Names held by another process are skipped through their lock files.
  child_process other([&](const auto& report, const auto& wait) {
    // The child holds the first two RECV candidates for suffix " A", so the parent's generator
    // must skip both through their lock files and settle on number 3.
    auto a = unique_name::claim_name_only("VLM_RECV_" + base + " A");
    auto b = unique_name::claim_name_only("VLM_RECV_" + base + " A 2");
    report(a.is_owned() && b.is_owned() ? 'h' : 'x');
    wait();
    return 0;
  });
  ASSERT_EQ('h', other.next_report());
  auto third = strings::claim_generated_name(nullptr, "RECV", " A");
  EXPECT_EQ(base + " A 3", third.value());
  EXPECT_TRUE(lock_file_exists("VLM_RECV_" + base + " A 3"));
  other.signal('q');
  EXPECT_EQ(0, other.finish());

  // With a namespace the key is hashed.
  auto hashed = strings::claim_generated_name("NS", "SEND", nullptr);
  // The first two holders were released at the end of their scope, so the value is the plain base
  // again; only the key is hashed.
  EXPECT_EQ(base, hashed.value());
  EXPECT_EQ(strings::unique_name_key("NS", "SEND", base), hashed.name());
}

TEST_F(unique_name_test, unusable_lock_files_fall_back_to_this_process) {
  // This nested TMPDIR override points at a missing directory so no lock file can be made, and is
  // undone before the fixture's own.
  zav::test::scoped_env missing("TMPDIR", dir.path() + "/does-not-exist");
  auto explicit_name = strings::claim_unique_send_name(nullptr, "cam");
  EXPECT_TRUE(explicit_name.is_owned()) << "claimed inside the process";
  EXPECT_FALSE(strings::claim_unique_send_name(nullptr, "cam").is_owned());

  const std::string base = executable_base_name();
  // Instead of counting, a generated name here gets the base, a space and a random number.
  auto generated = strings::claim_generated_name(nullptr, "SEND", nullptr);
  ASSERT_TRUE(generated.is_owned());
  ASSERT_GT(generated.value().size(), base.size() + 1);
  EXPECT_EQ(base + " ", generated.value().substr(0, base.size() + 1));
  EXPECT_NE(std::string::npos, std::string("0123456789").find(generated.value()[base.size() + 1]))
      << generated.value() << ": a random number follows the base";
}

// Whatever sits under a lock file's name in the shared directory, a claim neither follows it nor
// blocks on it nor locks anything but a regular file.
TEST_F(unique_name_test, refuses_lock_files_that_are_not_regular_files) {
  // The victim is read back at the end to show no claim wrote through the link.
  const std::string victim = dir.write_file("victim", "keep");
  std::filesystem::create_symlink(victim, dir.path() + "/VLM_SEND_link");
  ASSERT_EQ(0, ::mkfifo((dir.path() + "/VLM_SEND_fifo").c_str(), 0666));
  std::filesystem::create_directory(dir.path() + "/VLM_SEND_dir");

  // Each is refused with lock_ok() false, unlike a name that is merely held elsewhere.
  for (const char* key : {"VLM_SEND_link", "VLM_SEND_fifo", "VLM_SEND_dir"}) {
    auto holder = unique_name::claim_name_only(key);
    EXPECT_FALSE(holder.is_owned()) << key;
    EXPECT_FALSE(holder.lock_ok()) << key;
  }
  std::ifstream in(victim);
  std::string contents;
  in >> contents;
  EXPECT_EQ("keep", contents);
}

TEST_F(unique_name_test, explicit_names_and_their_lock_file_keys) {
  const auto plain = zav::test::fake_config_sources{}.load();
  {
    auto cam = strings::claim_unique_send_name(plain.get(), "cam");
    EXPECT_EQ("VLM_SEND_cam", cam.name());
    EXPECT_EQ("cam", cam.value());
    EXPECT_TRUE(lock_file_exists("VLM_SEND_cam"));
    EXPECT_FALSE(strings::claim_unique_send_name(plain.get(), "cam").is_owned())
        << "an explicit name that is taken is not replaced by another";

    // Each character sanitize_source_name blanks becomes a space, and the suffix is appended to
    // both the value and the key.
    auto sanitized = strings::claim_unique_recv_name(plain.get(), "a/b:c", " A");
    EXPECT_EQ("VLM_RECV_a b c A", sanitized.name());
    EXPECT_EQ("a b c A", sanitized.value());
  }

  // A configured machine name other than the host's hashes the candidate under it.
  const auto named =
      zav::test::fake_config_sources{.variables = {{"zav.machinename", "zav test machine"}}}.load();
  // The expected key chains the hashes: FNV-1a over the upper-cased machine name, continued over
  // the candidate from that state, written as VLM_SEND, 'x' and 16 upper-case hex digits.
  auto cam = strings::claim_unique_send_name(named.get(), "cam");
  ASSERT_TRUE(cam.is_owned());
  const uint64_t hash = strings::fnv1a_64(
      "cam", 3, strings::fnv1a_64_cstr("ZAV TEST MACHINE", 0xcbf29ce484222325ull));
  char expected[64];
  std::snprintf(expected, sizeof expected, "VLM_SENDx%016llX",
                static_cast<unsigned long long>(hash));
  EXPECT_EQ(expected, cam.name());
  // 8 characters of VLM_SEND, one 'x' and 16 hex digits make 25.
  EXPECT_EQ(25u, cam.name().size());
  EXPECT_TRUE(lock_file_exists(expected));

  // The host's own name as the machine name gives plain keys.
  const auto host =
      zav::test::fake_config_sources{.variables = {{"zav.machinename", host_name_upper()}}}.load();
  // The host's own upper-case name counts as no machine name, so the key stays plain.
  EXPECT_EQ("VLM_SEND_cam2", strings::claim_unique_send_name(host.get(), "cam2").name());
}

TEST_F(unique_name_test, length_check_sees_the_machine_part_and_the_candidate) {
  const auto named =
      zav::test::fake_config_sources{.variables = {{"zav.machinename", "studio"}}}.load();
  std::string seen_machine, seen_candidate;
  const strings::name_length_check check = [&](const std::string& machine,
                                               const std::string& candidate) {
    seen_machine = machine;
    seen_candidate = candidate;
    // The check returns the largest candidate length allowed: with 4, "abcd" is claimed and
    // "abcde" refused. It receives the machine part upper-cased, and the host's name when none is
    // configured.
    return size_t{4};
  };
  EXPECT_TRUE(strings::claim_unique_send_name(named.get(), "abcd", check).is_owned());
  EXPECT_EQ("STUDIO", seen_machine);
  EXPECT_EQ("abcd", seen_candidate);
  EXPECT_FALSE(strings::claim_unique_send_name(named.get(), "abcde", check).is_owned());

  const auto plain = zav::test::fake_config_sources{}.load();
  strings::claim_unique_send_name(plain.get(), "x", check);
  EXPECT_EQ(host_name_upper(), seen_machine);
}

TEST(sanitize_source_name, blanks_out_characters_files_and_names_cannot_hold) {
  const std::pair<std::string, std::string> rows[] = {
      {"a/b:c", "a b c"},
      {"\\/:*?\"<>|", "         "},
      {"Studio Camera 2 (A)", "Studio Camera 2 (A)"},
      {"", ""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(out, strings::sanitize_source_name(in)) << in;
}

}  // namespace
