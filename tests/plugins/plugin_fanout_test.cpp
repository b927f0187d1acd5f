// The detection as one finder, one receiver and one sender over every loaded plug-in.
#include <gtest/gtest.h>

#include <thread>

#include "plugin_fixture.h"

namespace zav::test {
namespace {

// Holds copies of a listed name and url so a listing can still be compared after release_sources.
// The defaulted equality lets EXPECT_EQ compare whole vectors, element by element and in order.
struct listed_source {
  std::string name, url;
  bool operator==(const listed_source&) const = default;
};

std::vector<listed_source> list_sources(plugins::plugin_detection& detection) {
  // The count is seeded with 99 so that a null array only passes the check below if the detection
  // itself set the count to 0.
  uint32_t count = 99;
  const plugin_source_t* sources = detection.get_sources(&count);
  std::vector<listed_source> out;
  if (!sources) {
    EXPECT_EQ(count, 0u);
    return out;
  }
  // Copies each entry before release_sources, because the array stays readable only while it is
  // held.
  for (uint32_t i = 0; i < count; ++i) out.push_back({sources[i].name, sources[i].url});
  detection.release_sources();
  return out;
}

// Loads plug-ins A and B, in that order. A subclass sets sources_ before this SetUp runs, which
// adds configured "Sources" to the list.
class two_plugins : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.write_list(plugin_list_text(plugin_member("A", ZAV_TEST_PLUGIN_A) + "," +
                                          plugin_member("B", ZAV_TEST_PLUGIN_B),
                                      sources_));
    // Passing false points the built-in at a library that does not exist, so only A and B load.
    detection_ = home_.detection(false);
    a_ = panel_of(*detection_, "A");
    b_ = panel_of(*detection_, "B");
    // Stops SetUp if either panel is missing, which happens when a plug-in did not load.
    ASSERT_TRUE(a_ && b_);
  }

  std::string sources_;
  plugin_home home_;
  // Declared after home_ and therefore destroyed before it, so the temporary home outlives the
  // detection.
  std::shared_ptr<plugins::plugin_detection> detection_;
  test_plugin_control* a_ = nullptr;
  test_plugin_control* b_ = nullptr;
};

class hiding_source : public two_plugins {
 protected:
  void SetUp() override {
    // "RTSP://camera-1/x", encoded.
    sources_ = R"("s": {"Name": "Camera", "IP": "ZAV-QJ-CRYPTO-V1://UlRTUDovL2NhbWVyYS0xL3g="})";
    two_plugins::SetUp();
  }
};

// No list is written and the built-in is absent, so the listing is empty. Inside list_sources this
// means a null array and a count set to 0.
TEST(PluginFind, NothingToListGivesNullAndAZeroCount) {
  plugin_home home;
  auto detection = home.detection(false);
  detection->find();
  EXPECT_TRUE(list_sources(*detection).empty());
}

// Sources appear in order: A's, then B's, then the configured one. Cam A differs from the
// configured address only in case and path, and it is dropped. Cam B uses the http scheme and
// stays.
TEST_F(hiding_source, PluginSourcesComeFirstAndAConfiguredAddressHidesItsTwin) {
  a_->sources = {{"Cam A", "rtsp://CAMERA-1"}, {"Other", "rtsp://camera-2/y"}};
  b_->sources = {{"Cam B", "http://camera-1/x"}};
  detection_->find();
  EXPECT_EQ(list_sources(*detection_),
            (std::vector<listed_source>{{"Other", "rtsp://camera-2/y"},
                                        {"Cam B", "http://camera-1/x"},
                                        {"Camera", "ZAV-QJ-CRYPTO-V1://UlRTUDovL2NhbWVyYS0xL3g="}}));
}

TEST_F(two_plugins, PluginsAreAskedAgainOnlyAfterAChange) {
  struct counter final : ZAV_plugin_interface_v2::find_interface::find_changed_interface {
    std::atomic<int> calls{0};
    void on_changed() override { ++calls; }
  } host;
  a_->sources = {{"one", "x://1"}};
  // The first listing asks each plug-in once. The second listing is served from what was kept, so
  // A's get_sources count stays at 1.
  auto* find = detection_->find();
  find->add_listener(&host);
  EXPECT_EQ(list_sources(*detection_).size(), 1u);
  EXPECT_EQ(list_sources(*detection_).size(), 1u);
  EXPECT_EQ(a_->get_sources_calls.load(), 1);

  // An empty array with a count of 0 is still released.
  b_->array_when_empty = true;
  {
    // The panel's sources are guarded by its mutex, because the plug-in reads them when asked.
    std::lock_guard guard(a_->mutex);
    a_->sources.push_back({"two", "x://2"});
  }
  // The change reaches the listener once, and the next listing asks both plug-ins again (2 calls
  // each). B returned null the first time and an empty array now, so only one release reaches it.
  a_->notify();
  EXPECT_EQ(host.calls.load(), 1);
  EXPECT_EQ(list_sources(*detection_).size(), 2u);
  EXPECT_EQ(a_->get_sources_calls.load(), 2);
  EXPECT_EQ(b_->get_sources_calls.load(), 2);
  EXPECT_EQ(b_->release_calls.load(), 1);

  find->remove_listener(&host);
  // A second removal of the same listener is ignored. After that, a change no longer reaches host,
  // so its count stays at 1.
  find->remove_listener(&host);  // not registered: ignored
  a_->notify();
  EXPECT_EQ(host.calls.load(), 1);
}

// A plug-in may report a change while another thread holds the source array.
TEST_F(two_plugins, AChangeDuringAListingDoesNotWait) {
  a_->sources = {{"one", "x://1"}};
  detection_->find();
  uint32_t count = 0;
  // Keeps the array held while another thread reports a change. If on_changed waited for the
  // release, the join would never return.
  ASSERT_NE(detection_->get_sources(&count), nullptr);
  std::thread notifier([&] { detection_->on_changed(); });
  notifier.join();
  detection_->release_sources();
  EXPECT_EQ(list_sources(*detection_).size(), 1u);
  // After the release, the pending change makes the next listing ask A again, which is its second
  // call.
  EXPECT_EQ(a_->get_sources_calls.load(), 2);
}

// Its allocators return null and its handlers do nothing. It only needs to exist, because a create
// without callbacks is refused.
struct null_callbacks final : ZAV_recv_callbacks {
  void* alloc_video(const video_desc_t*, uint32_t*, uint32_t*, void**) override { return nullptr; }
  void* alloc_audio(const audio_desc_t*, uint32_t*, uint32_t*, void**) override { return nullptr; }
  void* alloc_metadata(const metadata_desc_t*, char**) override { return nullptr; }
  void on_video(void*, bool, const video_desc_t*) override {}
  void on_audio(void*, bool, const audio_desc_t*) override {}
  void on_metadata(void*, bool, const metadata_desc_t*) override {}
  void on_connection_changed(bool) override {}
};

TEST_F(two_plugins, TheFirstAcceptingPluginCreatesAndOwnsTheInstance) {
  null_callbacks callbacks;
  a_->accept_all = b_->accept_all = true;
  plugin_recv_create_t desc{"Cam", "x://cam", &callbacks, 1, nullptr, nullptr};
  // Seeded with a non-null value, so the failed create can be seen clearing it.
  plugin_recv_instance* instance = reinterpret_cast<plugin_recv_instance*>(1);

  EXPECT_FALSE(detection_->recv_create(&instance, &desc));  // recv never called
  EXPECT_EQ(instance, nullptr);
  EXPECT_EQ(a_->recv_creates.load(), 0);

  detection_->recv();
  plugin_recv_create_t no_callbacks = desc;
  no_callbacks.callbacks = nullptr;
  // A missing callbacks pointer or a missing out pointer is refused before any plug-in is asked,
  // so recv_creates stays at 0.
  EXPECT_FALSE(detection_->recv_create(&instance, &no_callbacks));
  EXPECT_FALSE(detection_->recv_create(nullptr, &desc));
  EXPECT_EQ(a_->recv_creates.load(), 0);

  // A is asked first and accepts, so B is never asked.
  ASSERT_TRUE(detection_->recv_create(&instance, &desc));
  EXPECT_EQ(a_->recv_creates.load(), 1);
  EXPECT_EQ(b_->recv_creates.load(), 0);
  detection_->recv_destroy(instance);
  // Destroying the same pointer again reaches no plug-in, so the count stays at 1.
  detection_->recv_destroy(instance);
  EXPECT_EQ(a_->recv_destroys.load(), 1);

  // Refused by A: B serves. An instance left open is closed with the detection.
  a_->accept_all = false;
  ASSERT_TRUE(detection_->recv_create(&instance, &desc));
  EXPECT_EQ(b_->open_instances.load(), 1);
  // The extra reference keeps B loaded after the detection lets go, so b_ can still be read.
  void* keep = dlopen(ZAV_TEST_PLUGIN_B, RTLD_LAZY);  // keeps the panel readable
  // Dropping the detection closes B's open instance and deletes the plug-in.
  detection_.reset();
  EXPECT_EQ(b_->open_instances.load(), 0);
  EXPECT_EQ(b_->deleted.load(), 1);
  dlclose(keep);
}

// The sender's side: counts completions and keeps the last flag reports.
struct host_side final : ZAV_plugin_interface_v2::send_interface::send_data_callbacks_type,
                         ZAV_send_async_completion {
  std::atomic<int> completions{0};
  std::atomic<int> wanted_reports{0};
  std::atomic<int> pair_reports{0};
  bool video = false, audio = false, gated = false, first = false, second = false;
  void* forwarded = nullptr;
  void complete() override { ++completions; }
  void forward(void* argument) override { forwarded = argument; }
  void set_pair_flags(bool f, bool s) override {
    ++pair_reports;
    first = f;
    second = s;
  }
  void set_wanted_flags(bool v, bool a, bool g) override {
    ++wanted_reports;
    video = v;
    audio = a;
    gated = g;
  }
};

class sending : public two_plugins {
 protected:
  void SetUp() override {
    two_plugins::SetUp();
    // The sender must be fetched before send_create; PluginSend shows a create failing otherwise.
    // The create hands a host interface to each plug-in, which the last assert checks.
    detection_->send();
    const plugin_send_create_t desc{nullptr, &host_};
    ASSERT_TRUE(detection_->send_create(&instance_, &desc));
    ASSERT_NE(instance_, nullptr);
    ASSERT_TRUE(a_->host && b_->host);
  }
  // Runs before the fixture's members are destroyed, so the instance is gone before the detection.
  void TearDown() override { detection_->send_destroy(instance_); }

  // Returns zeroed data with only the kind set. The tests use 0 for video, 1 for audio and 2 for
  // anything else.
  plugin_send_data_t frame(uint32_t kind) {
    plugin_send_data_t data{};
    data.kind = kind;
    return data;
  }

  host_side host_;
  plugins::plugin_detection::send_inst_interface* instance_ = nullptr;
};

TEST_F(sending, TheHostCompletionFiresOnceAfterTheLastPlugin) {
  a_->host->set_wanted_flags(true, false, false);
  b_->host->set_wanted_flags(true, false, false);
  // Both plug-ins keep their completions. A finishing on another thread still leaves B
  // outstanding, so the host completes only when B finishes.
  a_->hold_completions = b_->hold_completions = true;
  const plugin_send_data_t video = frame(0);
  instance_->send_frame(&video, &host_);
  EXPECT_EQ(a_->frames.load() + b_->frames.load(), 2);
  std::thread other([&] { a_->complete_held(); });
  other.join();
  EXPECT_EQ(host_.completions.load(), 0);
  b_->complete_held();
  EXPECT_EQ(host_.completions.load(), 1);
}

TEST_F(sending, UnwantedDataCompletesAtOnceAndReachesNoPlugin) {
  // A wants nothing and B wants audio only. Video, the other kind and gated video each complete at
  // once, which makes 3. Audio reaches only B, and send_always reaches both plug-ins whatever
  // their flags. That gives 3 + 1 + 1 = 5 completions.
  b_->host->set_wanted_flags(false, true, false);  // audio only
  const plugin_send_data_t video = frame(0), audio = frame(1), other = frame(2);
  instance_->send_frame(&video, &host_);
  instance_->send_frame(&other, &host_);
  instance_->send_gated(&video, &host_);
  EXPECT_EQ(a_->frames.load() + b_->frames.load() + a_->gated.load() + b_->gated.load(), 0);
  instance_->send_frame(&audio, &host_);
  instance_->send_always(&video, &host_);
  EXPECT_EQ(b_->frames.load(), 1);
  EXPECT_EQ(a_->always.load() + b_->always.load(), 2);
  EXPECT_EQ(host_.completions.load(), 5);
}

// Repeats are judged per plug-in: A's second identical report makes no call. B's video and gated
// flags keep the merged state true after A clears its own. Video turns false only once B clears
// too.
TEST_F(sending, FlagReportsMergeIntoOneStateAndRepeatsMakeNoCall) {
  a_->host->set_wanted_flags(true, false, false);
  a_->host->set_wanted_flags(true, false, false);
  EXPECT_EQ(host_.wanted_reports.load(), 1);
  b_->host->set_wanted_flags(true, false, true);
  a_->host->set_wanted_flags(false, false, false);
  EXPECT_EQ(host_.wanted_reports.load(), 3);
  EXPECT_TRUE(host_.video);
  EXPECT_TRUE(host_.gated);
  b_->host->set_wanted_flags(false, false, false);
  EXPECT_FALSE(host_.video);

  a_->host->set_pair_flags(true, false);
  b_->host->set_pair_flags(false, true);
  // A's repeated pair report makes no call, so the count stays at 2. The merged pair is true and
  // true.
  a_->host->set_pair_flags(true, false);
  EXPECT_EQ(host_.pair_reports.load(), 2);
  EXPECT_TRUE(host_.first && host_.second);
  int argument = 0;
  b_->host->forward(&argument);
  EXPECT_EQ(host_.forwarded, &argument);
}

// Completions arrive by the time the loop ends, so the count equals the frames sent. With
// 1,000,000 frames the bound is 1000000 / 256 + 16 = 3922 new completion counters.
TEST_F(sending, SteadySendingReusesItsCompletionCounters) {
  a_->host->set_wanted_flags(true, true, false);
  b_->host->set_wanted_flags(true, true, false);
  const plugin_send_data_t video = frame(0);
  const int64_t before = plugins::plugin_detection::completion_allocations();
  constexpr int frames = 1000000;
  for (int i = 0; i < frames; ++i) instance_->send_frame(&video, &host_);
  EXPECT_EQ(host_.completions.load(), frames);
  EXPECT_LE(plugins::plugin_detection::completion_allocations() - before, frames / 256 + 16);
}

TEST(PluginSend, WithoutAnAcceptingPluginNothingIsCreated) {
  plugin_home home;
  home.write_list(plugin_list_text(plugin_member("A", ZAV_TEST_PLUGIN_A)));
  auto detection = home.detection(false);
  host_side host;
  const plugin_send_create_t desc{nullptr, &host};
  plugins::plugin_detection::send_inst_interface* instance = nullptr;
  // Fails because the sender was never fetched. Then a refusing A, and then null callbacks, also
  // leave nothing created.
  EXPECT_FALSE(detection->send_create(&instance, &desc));  // send never fetched
  EXPECT_EQ(instance, nullptr);
  detection->send();
  panel_of(*detection, "A")->send_accept = false;
  EXPECT_FALSE(detection->send_create(&instance, &desc));
  EXPECT_EQ(instance, nullptr);
  const plugin_send_create_t no_callbacks{nullptr, nullptr};
  EXPECT_FALSE(detection->send_create(&instance, &no_callbacks));
}

}  // namespace
}  // namespace zav::test
