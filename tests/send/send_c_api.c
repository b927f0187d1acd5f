/* A sender and a routing handle driven from C99 through the public header alone. Exits 0 when
 * every step held. */
#include <stdio.h>
#include <string.h>

#include "zav.h"

int main(void) {
  ZAVlib_send_create_t settings;
  ZAVlib_send_instance_t sender;
  const ZAVlib_source_t* source;
  ZAVlib_tally_t tally;
  ZAVlib_metadata_frame_t metadata;
  char text[] = "<hello/>";

  /* Zeroing the settings leaves every field not set below, the groups among them, at zero or NULL. */
  memset(&settings, 0, sizeof settings);
  settings.name = "C99 sender";
  settings.clock_video = true;
  settings.clock_audio = true;
  sender = ZAVlib_send_create(&settings);
  if (!sender) return 1;

  source = ZAVlib_send_get_source_name(sender);
  /* A fresh sender's source has a name but no URL, so a non-NULL url fails the run too. */
  if (!source || !source->name || source->url) return 2;
  /* Only the part in parentheses is checked, because the machine part in front of it differs from
     host to host. */
  if (!strstr(source->name, " (C99 sender)")) return 3;
  /* The first tally query reports a change even with no receiver, and both flags must come back
     off. */
  if (!ZAVlib_send_get_tally(sender, &tally, 0) || tally.on_program || tally.on_preview) return 4;
  if (ZAVlib_send_get_no_connections(sender, 0) != 0) return 5;

  /* The same frame serves as connection metadata and as a sent frame; with no receiver connected,
     the run only has to get through these calls. */
  metadata.length = 0;
  metadata.timecode = ZAVLIB_SYNTHESIZE_TIMECODE;
  metadata.data = text;
  ZAVlib_send_add_connection_metadata(sender, &metadata);
  ZAVlib_send_clear_connection_metadata(sender);
  ZAVlib_send_set_failover(sender, NULL);
  ZAVlib_send_send_metadata(sender, &metadata);

  {
    float samples[2 * 480];
    ZAVlib_audio_frame_v3_t audio;
    ZAVlib_metadata_frame_t captured;
    memset(samples, 0, sizeof samples);
    memset(&audio, 0, sizeof audio);
    audio.sample_rate = 48000;
    audio.channel_count = 2;
    audio.sample_count = 480;
    audio.timecode = ZAVLIB_SYNTHESIZE_TIMECODE;
    audio.fourcc = ZAVLIB_FOURCC('F', 'L', 'T', 'p');
    audio.data = (const uint8_t*)samples;
    /* The size is one channel's 480 floats, 1920 bytes, while the buffer holds both channels' 3840
       bytes. */
    audio.stride_or_size = (int32_t)(480 * sizeof(float));
    ZAVlib_send_send_audio_v3(sender, &audio);
    /* With no receiver connected, a capture that waits 0 ms must come back with no frame. */
    if (ZAVlib_send_capture(sender, &captured, 0) != ZAVLIB_FRAME_TYPE_NONE) return 6;
    ZAVlib_send_free_metadata(sender, NULL);
  }

  /* Flushes: no asynchronous frame is pending. */
  ZAVlib_send_send_video_async_v2(sender, NULL);
  ZAVlib_send_send_video_async(sender, NULL);

  ZAVlib_send_destroy(sender);

  /* A routing handle pointing at the sender's name, and back to nothing. */
  {
    ZAVlib_routing_create_t routing_settings;
    ZAVlib_routing_instance_t routing;
    ZAVlib_source_t target;
    routing_settings.name = "C99 routing";
    routing_settings.groups = NULL;
    routing = ZAVlib_routing_create(&routing_settings);
    if (!routing) return 7;
    source = ZAVlib_routing_get_source_name(routing);
    if (!source || !source->name || !strstr(source->name, " (C99 routing)")) return 8;
    /* The target need not exist: both the change and the clear must still report success. */
    target.name = "ELSEWHERE (C99 sender)";
    target.url = NULL;
    if (!ZAVlib_routing_change(routing, &target) || !ZAVlib_routing_clear(routing)) return 9;
    if (ZAVlib_routing_get_no_connections(routing, 0) != 0) return 10;
    ZAVlib_routing_destroy(routing);
  }
  printf("%s\n", "ok");
  return 0;
}
