// Discovery that fails says so in the log: a refused announcement and a refused browse each write
// a line (checked in a child process, which reads the logging settings fresh).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/logger.h"
#include "discovery/finder.h"
#include "discovery/mdns_publisher.h"
#include "mdns_daemon.h"
#include "support/child_process.h"
#include "support/eventually.h"

namespace zav::reference::mdns {
namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(MdnsLog, FailedStepsAreLogged) {
  if (!test::network_namespaces_available()) GTEST_SKIP() << "needs network namespaces";
  char pattern[] = "/tmp/zav-mdns-log-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  EXPECT_EQ(test::run_test_in_child("MdnsLogChild.DISABLED_RefusedTypes",
                                    {{"zav.log.enable", "true"},
                                     {"zav.log.level", "info"},
                                     {"zav.log.dir", dir}}),
            0);
  std::filesystem::remove_all(dir);
}

TEST(MdnsLogChild, DISABLED_RefusedTypes) {
  test::mdns_daemon daemon;
  // Service types must look like "_name._tcp": the daemon refuses these.
  const auto announced = publisher::create("STUDIO (cam)", "no-type", 5961, 0, "", false);
  finder_settings settings;
  settings.service_type = "no-type";
  finder browsing(nullptr, settings);
  const char* dir = std::getenv("zav.log.dir");
  ASSERT_NE(dir, nullptr);
  const std::string path = Processing::ZAV::Config::log_file_path(dir);
  std::string text;
  EXPECT_TRUE(test::eventually(
      [&] {
        text = read_text(path);
        return text.find("publisher STUDIO (cam): cannot add the mDNS service") != std::string::npos &&
               text.find("finder: cannot browse for no-type") != std::string::npos;
      },
      std::chrono::seconds(15)))
      << text;
}

}  // namespace
}  // namespace zav::reference::mdns
