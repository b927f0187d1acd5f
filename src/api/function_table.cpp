// The versioned function table: one process-wide record of pointers to the exported functions,
// for applications that resolve a single symbol at run time.
#include <type_traits>

#include "zav.h"

// Pins the table to exactly 134 pointer-sized slots. Adding, removing or resizing a member in the
// header then fails the build here, instead of moving the slots that applications compiled against
// the header expect to find.
static_assert(sizeof(ZAVlib_function_table) == 134 * sizeof(void*),
              "the function table's layout is part of the binary interface");

namespace {

// Stores an exported function in its slot. A slot still of the generic ZAVlib_function_slot type
// (its function has no declaration in the public headers yet) takes any function; a typed slot
// takes only a function of exactly its type.
template <typename Slot, typename Function>
void put(Slot& slot, Function* function) {
  // A typed slot whose type is exactly a pointer to this function takes it as is. For example, if
  // the initialize slot is declared as bool (*)(void), &ZAVlib_initialize is stored without a
  // cast.
  if constexpr (std::is_same_v<Slot, Function*>) {
    slot = function;
  } else {
    // The assertion depends on Slot, so it is checked only for instantiations that reach this
    // branch. A typed slot whose type differs from the function fails the build, while the generic
    // slot type passes.
    static_assert(std::is_same_v<Slot, ZAVlib_function_slot>,
                  "the function's type differs from its slot's type in zav_function_table.h");
    // The generic slot keeps the function only as an opaque pointer. A caller must cast it back to
    // the function's exact type before calling through it.
    slot = reinterpret_cast<ZAVlib_function_slot>(function);
  }
}

// Every slot starts null. When an exported function lands, its line below loses the comment
// marker (include the family's header above); giving the member its real type in
// zav_function_table.h is optional but lets the compiler check it. The loader test compares each
// filled slot with the function exported under the slot's name and fails for an exported function
// whose slot is still null.
ZAVlib_function_table fill_load_table() {
  // Value-initialising the table sets every slot to null before any slot is filled.
  ZAVlib_function_table t{};
  // Each put names its member, so the order of these calls has no effect on the layout; only the
  // struct in the header decides where a slot sits. There are 134 calls, the same number as the
  // slots the static_assert above requires.
  put(t.initialize, &ZAVlib_initialize);
  put(t.destroy, &ZAVlib_destroy);
  // The version slot returns a pointer to a constant string that callers must not free.
  put(t.version, &ZAVlib_version);
  // ZAVlib_initialize consults this same function first and returns false without initialising
  // when it reports false.
  put(t.is_supported_CPU, &ZAVlib_is_supported_CPU);
  put(t.find_create, &ZAVlib_find_create);
  put(t.find_create_v2, &ZAVlib_find_create_v2);
  put(t.find_destroy, &ZAVlib_find_destroy);
  put(t.find_get_sources, &ZAVlib_find_get_sources);
  put(t.send_create, &ZAVlib_send_create);
  put(t.send_destroy, &ZAVlib_send_destroy);
  put(t.send_send_video, &ZAVlib_send_send_video);
  put(t.send_send_video_async, &ZAVlib_send_send_video_async);
  put(t.send_send_audio, &ZAVlib_send_send_audio);
  put(t.send_send_metadata, &ZAVlib_send_send_metadata);
  put(t.send_capture, &ZAVlib_send_capture);
  put(t.send_free_metadata, &ZAVlib_send_free_metadata);
  put(t.send_get_tally, &ZAVlib_send_get_tally);
  put(t.send_get_no_connections, &ZAVlib_send_get_no_connections);
  put(t.send_clear_connection_metadata, &ZAVlib_send_clear_connection_metadata);
  put(t.send_add_connection_metadata, &ZAVlib_send_add_connection_metadata);
  put(t.send_set_failover, &ZAVlib_send_set_failover);
  // The receive-creation slots recv_create_v2, recv_create and recv_create_v3 all end in
  // ZAVlib_recv_create_v3. That function builds the receiver through receiver_wrapper::create.
  put(t.recv_create_v2, &ZAVlib_recv_create_v2);
  put(t.recv_create, &ZAVlib_recv_create);
  put(t.recv_destroy, &ZAVlib_recv_destroy);
  // recv_capture, recv_capture_v2 and recv_capture_v3 share one capture loop. The first-version
  // capture converts the frame to the older records and releases the metadata text that they
  // cannot carry.
  put(t.recv_capture, &ZAVlib_recv_capture);
  // Every video and audio free slot, of any version, converts to the newest record. It takes back
  // the frame's metadata text through the registry and then frees the frame through the receive
  // handle.
  put(t.recv_free_video, &ZAVlib_recv_free_video);
  put(t.recv_free_audio, &ZAVlib_recv_free_audio);
  put(t.recv_free_metadata, &ZAVlib_recv_free_metadata);
  put(t.recv_send_metadata, &ZAVlib_recv_send_metadata);
  put(t.recv_set_tally, &ZAVlib_recv_set_tally);
  put(t.recv_get_performance, &ZAVlib_recv_get_performance);
  put(t.recv_get_queue, &ZAVlib_recv_get_queue);
  put(t.recv_clear_connection_metadata, &ZAVlib_recv_clear_connection_metadata);
  put(t.recv_add_connection_metadata, &ZAVlib_recv_add_connection_metadata);
  put(t.recv_get_no_connections, &ZAVlib_recv_get_no_connections);
  put(t.routing_create, &ZAVlib_routing_create);
  put(t.routing_destroy, &ZAVlib_routing_destroy);
  put(t.routing_change, &ZAVlib_routing_change);
  put(t.routing_clear, &ZAVlib_routing_clear);
  put(t.util_send_send_audio_interleaved_16s, &ZAVlib_util_send_send_audio_interleaved_16s);
  put(t.util_audio_to_interleaved_16s, &ZAVlib_util_audio_to_interleaved_16s);
  put(t.util_audio_from_interleaved_16s, &ZAVlib_util_audio_from_interleaved_16s);
  put(t.find_wait_for_sources, &ZAVlib_find_wait_for_sources);
  put(t.find_get_current_sources, &ZAVlib_find_get_current_sources);
  put(t.util_audio_to_interleaved_32f, &ZAVlib_util_audio_to_interleaved_32f);
  put(t.util_audio_from_interleaved_32f, &ZAVlib_util_audio_from_interleaved_32f);
  put(t.util_send_send_audio_interleaved_32f, &ZAVlib_util_send_send_audio_interleaved_32f);
  put(t.recv_free_video_v2, &ZAVlib_recv_free_video_v2);
  put(t.recv_free_audio_v2, &ZAVlib_recv_free_audio_v2);
  put(t.recv_capture_v2, &ZAVlib_recv_capture_v2);
  put(t.send_send_video_v2, &ZAVlib_send_send_video_v2);
  put(t.send_send_video_async_v2, &ZAVlib_send_send_video_async_v2);
  put(t.send_send_audio_v2, &ZAVlib_send_send_audio_v2);
  put(t.util_audio_to_interleaved_16s_v2, &ZAVlib_util_audio_to_interleaved_16s_v2);
  put(t.util_audio_from_interleaved_16s_v2, &ZAVlib_util_audio_from_interleaved_16s_v2);
  put(t.util_audio_to_interleaved_32f_v2, &ZAVlib_util_audio_to_interleaved_32f_v2);
  put(t.util_audio_from_interleaved_32f_v2, &ZAVlib_util_audio_from_interleaved_32f_v2);
  // recv_free_string frees only texts the receive family recorded as handed out. A pointer from
  // anywhere else, or one already freed, is ignored.
  put(t.recv_free_string, &ZAVlib_recv_free_string);
  put(t.recv_ptz_is_supported, &ZAVlib_recv_ptz_is_supported);
  put(t.recv_recording_is_supported, &ZAVlib_recv_recording_is_supported);
  put(t.recv_get_web_control, &ZAVlib_recv_get_web_control);
  // From here through recv_ptz_exposure_manual, each slot formats one command element and sends it
  // as application metadata. Each returns what ZAVlib_recv_send_metadata returns.
  put(t.recv_ptz_zoom, &ZAVlib_recv_ptz_zoom);
  put(t.recv_ptz_zoom_speed, &ZAVlib_recv_ptz_zoom_speed);
  put(t.recv_ptz_pan_tilt, &ZAVlib_recv_ptz_pan_tilt);
  put(t.recv_ptz_pan_tilt_speed, &ZAVlib_recv_ptz_pan_tilt_speed);
  put(t.recv_ptz_store_preset, &ZAVlib_recv_ptz_store_preset);
  put(t.recv_ptz_recall_preset, &ZAVlib_recv_ptz_recall_preset);
  put(t.recv_ptz_auto_focus, &ZAVlib_recv_ptz_auto_focus);
  put(t.recv_ptz_focus, &ZAVlib_recv_ptz_focus);
  put(t.recv_ptz_focus_speed, &ZAVlib_recv_ptz_focus_speed);
  put(t.recv_ptz_white_balance_auto, &ZAVlib_recv_ptz_white_balance_auto);
  put(t.recv_ptz_white_balance_indoor, &ZAVlib_recv_ptz_white_balance_indoor);
  put(t.recv_ptz_white_balance_outdoor, &ZAVlib_recv_ptz_white_balance_outdoor);
  put(t.recv_ptz_white_balance_oneshot, &ZAVlib_recv_ptz_white_balance_oneshot);
  put(t.recv_ptz_white_balance_manual, &ZAVlib_recv_ptz_white_balance_manual);
  put(t.recv_ptz_exposure_auto, &ZAVlib_recv_ptz_exposure_auto);
  put(t.recv_ptz_exposure_manual, &ZAVlib_recv_ptz_exposure_manual);
  // The recording slots also send command elements. recording_start refuses a filename hint that
  // contains a double quote.
  put(t.recv_recording_start, &ZAVlib_recv_recording_start);
  put(t.recv_recording_stop, &ZAVlib_recv_recording_stop);
  put(t.recv_recording_set_audio_level, &ZAVlib_recv_recording_set_audio_level);
  put(t.recv_recording_is_recording, &ZAVlib_recv_recording_is_recording);
  put(t.recv_recording_get_filename, &ZAVlib_recv_recording_get_filename);
  put(t.recv_recording_get_error, &ZAVlib_recv_recording_get_error);
  put(t.recv_recording_get_times, &ZAVlib_recv_recording_get_times);
  put(t.recv_create_v3, &ZAVlib_recv_create_v3);
  put(t.recv_connect, &ZAVlib_recv_connect);
  // The framesync slots forward to the synchroniser. framesync_create returns null for a null
  // receiver.
  put(t.framesync_create, &ZAVlib_framesync_create);
  put(t.framesync_destroy, &ZAVlib_framesync_destroy);
  put(t.framesync_capture_audio, &ZAVlib_framesync_capture_audio);
  put(t.framesync_free_audio, &ZAVlib_framesync_free_audio);
  put(t.framesync_capture_video, &ZAVlib_framesync_capture_video);
  put(t.framesync_free_video, &ZAVlib_framesync_free_video);
  put(t.util_send_send_audio_interleaved_32s, &ZAVlib_util_send_send_audio_interleaved_32s);
  put(t.util_audio_to_interleaved_32s_v2, &ZAVlib_util_audio_to_interleaved_32s_v2);
  put(t.util_audio_from_interleaved_32s_v2, &ZAVlib_util_audio_from_interleaved_32s_v2);
  put(t.send_get_source_name, &ZAVlib_send_get_source_name);
  put(t.send_send_audio_v3, &ZAVlib_send_send_audio_v3);
  put(t.util_V210_to_P216, &ZAVlib_util_V210_to_P216);
  put(t.util_P216_to_V210, &ZAVlib_util_P216_to_V210);
  put(t.routing_get_no_connections, &ZAVlib_routing_get_no_connections);
  put(t.routing_get_source_name, &ZAVlib_routing_get_source_name);
  put(t.recv_capture_v3, &ZAVlib_recv_capture_v3);
  put(t.recv_free_audio_v3, &ZAVlib_recv_free_audio_v3);
  // These two slots convert between the v3 and v2 audio records around framesync_capture_audio and
  // framesync_free_audio.
  put(t.framesync_capture_audio_v2, &ZAVlib_framesync_capture_audio_v2);
  put(t.framesync_free_audio_v2, &ZAVlib_framesync_free_audio_v2);
  put(t.framesync_audio_queue_depth, &ZAVlib_framesync_audio_queue_depth);
  // Like the other exposure slot, this one sends a command element, adding gain and shutter
  // attributes.
  put(t.recv_ptz_exposure_manual_v2, &ZAVlib_recv_ptz_exposure_manual_v2);
  put(t.util_audio_to_interleaved_16s_v3, &ZAVlib_util_audio_to_interleaved_16s_v3);
  put(t.util_audio_from_interleaved_16s_v3, &ZAVlib_util_audio_from_interleaved_16s_v3);
  put(t.util_audio_to_interleaved_32s_v3, &ZAVlib_util_audio_to_interleaved_32s_v3);
  put(t.util_audio_from_interleaved_32s_v3, &ZAVlib_util_audio_from_interleaved_32s_v3);
  put(t.util_audio_to_interleaved_32f_v3, &ZAVlib_util_audio_to_interleaved_32f_v3);
  put(t.util_audio_from_interleaved_32f_v3, &ZAVlib_util_audio_from_interleaved_32f_v3);
  put(t.recv_get_source_name, &ZAVlib_recv_get_source_name);
  put(t.recv_advertiser_create, &ZAVlib_recv_advertiser_create);
  put(t.recv_advertiser_destroy, &ZAVlib_recv_advertiser_destroy);
  put(t.recv_advertiser_add_receiver, &ZAVlib_recv_advertiser_add_receiver);
  put(t.recv_advertiser_del_receiver, &ZAVlib_recv_advertiser_del_receiver);
  // The listener slots forward to the listener instance. Their get calls set the count to 0 before
  // any early return.
  put(t.recv_listener_create, &ZAVlib_recv_listener_create);
  put(t.recv_listener_destroy, &ZAVlib_recv_listener_destroy);
  put(t.recv_listener_is_connected, &ZAVlib_recv_listener_is_connected);
  put(t.recv_listener_get_server_url, &ZAVlib_recv_listener_get_server_url);
  put(t.recv_listener_get_receivers, &ZAVlib_recv_listener_get_receivers);
  put(t.recv_listener_wait_for_receivers, &ZAVlib_recv_listener_wait_for_receivers);
  put(t.send_advertiser_create, &ZAVlib_send_advertiser_create);
  put(t.send_advertiser_destroy, &ZAVlib_send_advertiser_destroy);
  put(t.send_advertiser_add_sender, &ZAVlib_send_advertiser_add_sender);
  put(t.send_advertiser_del_sender, &ZAVlib_send_advertiser_del_sender);
  put(t.send_listener_create, &ZAVlib_send_listener_create);
  put(t.send_listener_destroy, &ZAVlib_send_listener_destroy);
  put(t.send_listener_is_connected, &ZAVlib_send_listener_is_connected);
  put(t.send_listener_get_server_url, &ZAVlib_send_listener_get_server_url);
  put(t.send_listener_get_senders, &ZAVlib_send_listener_get_senders);
  put(t.send_listener_wait_for_senders, &ZAVlib_send_listener_wait_for_senders);
  // Returned by value into the function-local static in ZAVlib_v6_3_load, so the table is built
  // only on the first load call.
  return t;
}

}  // namespace

extern "C" {

// Every load entry point below returns this same pointer. The table lives as long as the library,
// and callers must not write to it or free it.
ZAVLIB_API const ZAVlib_function_table* ZAVlib_v6_3_load(void) {
  // Filled once; concurrent first callers wait for the one that fills it.
  static const ZAVlib_function_table table = fill_load_table();
  return &table;
}

// Each of the seven loader names returns the identical table, so they all share one fill.
ZAVLIB_API const ZAVlib_function_table* ZAVlib_v6_load(void) { return ZAVlib_v6_3_load(); }
ZAVLIB_API const ZAVlib_function_table* ZAVlib_v5_load(void) { return ZAVlib_v6_3_load(); }
ZAVLIB_API const ZAVlib_function_table* ZAVlib_v4_5_load(void) { return ZAVlib_v6_3_load(); }
ZAVLIB_API const ZAVlib_function_table* ZAVlib_v4_load(void) { return ZAVlib_v6_3_load(); }
ZAVLIB_API const ZAVlib_function_table* ZAVlib_v3_load(void) { return ZAVlib_v6_3_load(); }
ZAVLIB_API const ZAVlib_function_table* ZAVlib_v2_load(void) { return ZAVlib_v6_3_load(); }

}  // extern "C"
