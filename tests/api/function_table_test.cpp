// The function table as an application sees it: loaded from libzav.so at run time.
#include <dlfcn.h>
#include <elf.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_text.h"
#include "zav.h"

namespace {

// A table slot as its byte offset in the function table and the exported symbol name that must
// fill it.
struct slot_name {
  size_t offset;
  const char* name;
};

// The exported name is the member name prefixed with ZAVlib_, so a member and its export cannot
// drift apart in this list.
#define SLOT(member) \
  slot_name { offsetof(ZAVlib_function_table, member), "ZAVlib_" #member }

// The binary interface: slot n holds the function named here at position n.
const std::vector<slot_name>& slot_names() {
  // The order is checked by slot_order_is_the_binary_interface: entry n must sit at offset n x
  // pointer size.
  static const std::vector<slot_name> names = {
    SLOT(initialize),
    SLOT(destroy),
    SLOT(version),
    SLOT(is_supported_CPU),
    SLOT(find_create),
    SLOT(find_create_v2),
    SLOT(find_destroy),
    SLOT(find_get_sources),
    SLOT(send_create),
    SLOT(send_destroy),
    SLOT(send_send_video),
    SLOT(send_send_video_async),
    SLOT(send_send_audio),
    SLOT(send_send_metadata),
    SLOT(send_capture),
    SLOT(send_free_metadata),
    SLOT(send_get_tally),
    SLOT(send_get_no_connections),
    SLOT(send_clear_connection_metadata),
    SLOT(send_add_connection_metadata),
    SLOT(send_set_failover),
    SLOT(recv_create_v2),
    SLOT(recv_create),
    SLOT(recv_destroy),
    SLOT(recv_capture),
    SLOT(recv_free_video),
    SLOT(recv_free_audio),
    SLOT(recv_free_metadata),
    SLOT(recv_send_metadata),
    SLOT(recv_set_tally),
    SLOT(recv_get_performance),
    SLOT(recv_get_queue),
    SLOT(recv_clear_connection_metadata),
    SLOT(recv_add_connection_metadata),
    SLOT(recv_get_no_connections),
    SLOT(routing_create),
    SLOT(routing_destroy),
    SLOT(routing_change),
    SLOT(routing_clear),
    SLOT(util_send_send_audio_interleaved_16s),
    SLOT(util_audio_to_interleaved_16s),
    SLOT(util_audio_from_interleaved_16s),
    SLOT(find_wait_for_sources),
    SLOT(find_get_current_sources),
    SLOT(util_audio_to_interleaved_32f),
    SLOT(util_audio_from_interleaved_32f),
    SLOT(util_send_send_audio_interleaved_32f),
    SLOT(recv_free_video_v2),
    SLOT(recv_free_audio_v2),
    SLOT(recv_capture_v2),
    SLOT(send_send_video_v2),
    SLOT(send_send_video_async_v2),
    SLOT(send_send_audio_v2),
    SLOT(util_audio_to_interleaved_16s_v2),
    SLOT(util_audio_from_interleaved_16s_v2),
    SLOT(util_audio_to_interleaved_32f_v2),
    SLOT(util_audio_from_interleaved_32f_v2),
    SLOT(recv_free_string),
    SLOT(recv_ptz_is_supported),
    SLOT(recv_recording_is_supported),
    SLOT(recv_get_web_control),
    SLOT(recv_ptz_zoom),
    SLOT(recv_ptz_zoom_speed),
    SLOT(recv_ptz_pan_tilt),
    SLOT(recv_ptz_pan_tilt_speed),
    SLOT(recv_ptz_store_preset),
    SLOT(recv_ptz_recall_preset),
    SLOT(recv_ptz_auto_focus),
    SLOT(recv_ptz_focus),
    SLOT(recv_ptz_focus_speed),
    SLOT(recv_ptz_white_balance_auto),
    SLOT(recv_ptz_white_balance_indoor),
    SLOT(recv_ptz_white_balance_outdoor),
    SLOT(recv_ptz_white_balance_oneshot),
    SLOT(recv_ptz_white_balance_manual),
    SLOT(recv_ptz_exposure_auto),
    SLOT(recv_ptz_exposure_manual),
    SLOT(recv_recording_start),
    SLOT(recv_recording_stop),
    SLOT(recv_recording_set_audio_level),
    SLOT(recv_recording_is_recording),
    SLOT(recv_recording_get_filename),
    SLOT(recv_recording_get_error),
    SLOT(recv_recording_get_times),
    SLOT(recv_create_v3),
    SLOT(recv_connect),
    SLOT(framesync_create),
    SLOT(framesync_destroy),
    SLOT(framesync_capture_audio),
    SLOT(framesync_free_audio),
    SLOT(framesync_capture_video),
    SLOT(framesync_free_video),
    SLOT(util_send_send_audio_interleaved_32s),
    SLOT(util_audio_to_interleaved_32s_v2),
    SLOT(util_audio_from_interleaved_32s_v2),
    SLOT(send_get_source_name),
    SLOT(send_send_audio_v3),
    SLOT(util_V210_to_P216),
    SLOT(util_P216_to_V210),
    SLOT(routing_get_no_connections),
    SLOT(routing_get_source_name),
    SLOT(recv_capture_v3),
    SLOT(recv_free_audio_v3),
    SLOT(framesync_capture_audio_v2),
    SLOT(framesync_free_audio_v2),
    SLOT(framesync_audio_queue_depth),
    SLOT(recv_ptz_exposure_manual_v2),
    SLOT(util_audio_to_interleaved_16s_v3),
    SLOT(util_audio_from_interleaved_16s_v3),
    SLOT(util_audio_to_interleaved_32s_v3),
    SLOT(util_audio_from_interleaved_32s_v3),
    SLOT(util_audio_to_interleaved_32f_v3),
    SLOT(util_audio_from_interleaved_32f_v3),
    SLOT(recv_get_source_name),
    SLOT(recv_advertiser_create),
    SLOT(recv_advertiser_destroy),
    SLOT(recv_advertiser_add_receiver),
    SLOT(recv_advertiser_del_receiver),
    SLOT(recv_listener_create),
    SLOT(recv_listener_destroy),
    SLOT(recv_listener_is_connected),
    SLOT(recv_listener_get_server_url),
    SLOT(recv_listener_get_receivers),
    SLOT(recv_listener_wait_for_receivers),
    SLOT(send_advertiser_create),
    SLOT(send_advertiser_destroy),
    SLOT(send_advertiser_add_sender),
    SLOT(send_advertiser_del_sender),
    SLOT(send_listener_create),
    SLOT(send_listener_destroy),
    SLOT(send_listener_is_connected),
    SLOT(send_listener_get_server_url),
    SLOT(send_listener_get_senders),
    SLOT(send_listener_wait_for_senders),
  };
  return names;
}

#undef SLOT

// The exported functions that deliberately have no slot.
const char* const unslotted_exports[] = {
    "ZAVlib_v2_load", "ZAVlib_v3_load", "ZAVlib_v4_load", "ZAVlib_v4_5_load", "ZAVlib_v5_load",
    "ZAVlib_v6_load", "ZAVlib_v6_3_load", "ZAVlib_find_create2", "ZAVlib_recv_create2",
    "ZAVlib_recv_listener_subscribe_events", "ZAVlib_recv_listener_unsubscribe_events",
    "ZAVlib_recv_listener_get_events", "ZAVlib_recv_listener_free_events",
    "ZAVlib_recv_listener_send_connect", "ZAVlib_send_listener_subscribe_events",
    "ZAVlib_send_listener_unsubscribe_events", "ZAVlib_send_listener_get_events",
    "ZAVlib_send_listener_free_events"};

// Reads the pointer-sized bytes at the offset rather than naming a member, so every slot is read
// through one code path.
void* slot_at(const ZAVlib_function_table* table, size_t offset) {
  void* pointer = nullptr;
  std::memcpy(&pointer, reinterpret_cast<const char*>(table) + offset, sizeof pointer);
  return pointer;
}

// The defined ZAVlib_ symbols in the dynamic symbol table of a 64-bit ELF shared library.
std::vector<std::string> exported_api_names(const char* path) {
  // The whole library file as one string; an unreadable or short file gives no names.
  const std::string image = zav::test::read_text(path);
  std::vector<std::string> names;
  if (image.size() < sizeof(Elf64_Ehdr)) return names;
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  // Returns a zeroed section header when the index is past e_shnum or the header lies beyond the
  // file, so later reads see type 0 and size 0.
  auto section = [&](size_t index) {
    Elf64_Shdr s{};
    const size_t at = header.e_shoff + index * sizeof(Elf64_Shdr);
    if (index < header.e_shnum && at + sizeof s <= image.size()) std::memcpy(&s, image.data() + at, sizeof s);
    return s;
  };
  for (size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr symbols = section(i);
    // Only the dynamic symbol table holds what dlsym can find.
    if (symbols.sh_type != SHT_DYNSYM) continue;
    // sh_link of the symbol table names its string table.
    const Elf64_Shdr strings = section(symbols.sh_link);
    // Stops at the end of the section and at the end of the file, whichever comes first.
    for (size_t at = symbols.sh_offset; at + sizeof(Elf64_Sym) <= symbols.sh_offset + symbols.sh_size &&
                                        at + sizeof(Elf64_Sym) <= image.size();
         at += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, image.data() + at, sizeof sym);
      // Undefined entries are imports, not exports; names outside the string table are skipped.
      if (sym.st_shndx == SHN_UNDEF || sym.st_name >= strings.sh_size ||
          strings.sh_offset + sym.st_name >= image.size())
        continue;
      // c_str keeps a terminating NUL after the image, so the name read stops inside the buffer.
      const std::string name(image.c_str() + strings.sh_offset + sym.st_name);
      // rfind with position 0 tests only for the prefix.
      if (name.rfind("ZAVlib_", 0) == 0) names.push_back(name);
    }
  }
  return names;
}

using loader_t = const ZAVlib_function_table* (*)();

// libzav.so opened the way an application opens it.
class shared_library : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library's path comes from the environment; without it the fixture skips.
    const char* path = std::getenv("ZAV_TEST_LIBRARY");
    if (!path) GTEST_SKIP() << "ZAV_TEST_LIBRARY is not set (run the tests through ctest)";
    // RTLD_NOW resolves every symbol at load, so unresolved references fail here; RTLD_LOCAL keeps
    // its symbols reachable only through this handle.
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (handle_) dlclose(handle_);
  }
  void* symbol(const char* name) const { return dlsym(handle_, name); }
  loader_t loader(const char* name) const { return reinterpret_cast<loader_t>(symbol(name)); }

  void* handle_ = nullptr;
};

TEST(function_table, slot_order_is_the_binary_interface) {
  // The table is exactly 134 pointers, so every slot appears in the list and none is missing.
  ASSERT_EQ(slot_names().size(), 134u);
  ASSERT_EQ(sizeof(ZAVlib_function_table), 134 * sizeof(void*));
  for (size_t n = 0; n < slot_names().size(); ++n)
    EXPECT_EQ(slot_names()[n].offset, n * sizeof(void*)) << slot_names()[n].name;
  // The last entry anchors the end of the order.
  EXPECT_STREQ(slot_names()[133].name, "ZAVlib_send_listener_wait_for_senders");
}

TEST_F(shared_library, every_slot_matches_the_export_of_its_name) {
  // The newest loader's table is the one checked.
  const ZAVlib_function_table* table = loader("ZAVlib_v6_3_load")();
  ASSERT_NE(table, nullptr);
  int filled = 0;
  for (const slot_name& slot : slot_names()) {
    void* in_table = slot_at(table, slot.offset);
    void* exported = symbol(slot.name);
    // A filled slot must hold its own function; an exported function must not be left out.
    EXPECT_EQ(in_table, exported) << slot.name;
    if (in_table) ++filled;
  }
  // At least four slots are filled, so an all-null table fails.
  EXPECT_GE(filled, 4);  // the lifetime functions at least
}

TEST_F(shared_library, every_export_has_a_slot_or_is_known_to_have_none) {
  // Catches a function exported under a name that no slot expects (a misspelt name would
  // otherwise leave its slot null without notice).
  std::set<std::string> known(std::begin(unslotted_exports), std::end(unslotted_exports));
  for (const slot_name& slot : slot_names()) known.insert(slot.name);
  // The same file the fixture opened, parsed for its defined ZAVlib_ symbols.
  const std::vector<std::string> exports = exported_api_names(std::getenv("ZAV_TEST_LIBRARY"));
  ASSERT_FALSE(exports.empty());
  for (const std::string& name : exports) EXPECT_TRUE(known.count(name)) << name;
  // Every loader in the list must also be found through dlsym.
  for (const char* name : unslotted_exports) {
    if (std::strstr(name, "_load")) {
      EXPECT_NE(symbol(name), nullptr) << name;
    }
  }
}

TEST_F(shared_library, all_loaders_return_one_table_from_any_thread) {
  const char* const loaders[] = {"ZAVlib_v2_load", "ZAVlib_v3_load",   "ZAVlib_v4_load",
                                 "ZAVlib_v4_5_load", "ZAVlib_v5_load", "ZAVlib_v6_load",
                                 "ZAVlib_v6_3_load"};
  // Race first use across threads, each starting with a different loader.
  std::vector<const ZAVlib_function_table*> seen(16, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = loader(loaders[i % 7])(); });
  for (std::thread& t : threads) t.join();
  // Each loader is called once more after the threads finish; all 23 results must be the same
  // table.
  for (const char* name : loaders) seen.push_back(loader(name)());
  for (const ZAVlib_function_table* table : seen) {
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table, seen.front());
  }
}

TEST_F(shared_library, slot_2_reports_the_version) {
  const ZAVlib_function_table* table = loader("ZAVlib_v6_3_load")();
  auto version = reinterpret_cast<const char* (*)()>(symbol("ZAVlib_version"));
  ASSERT_NE(table->version, nullptr);
  // Pointer equality: the slot and the export return the same string object.
  EXPECT_EQ(table->version(), version());
  EXPECT_STREQ(table->version(), "ZAV SDK LINUX 13:10:53 Apr 13 2026 6.3.2.0");
}

}  // namespace
