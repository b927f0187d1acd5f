/*
 * zav-recv: connects to a source by name or address and reports, once a second, how its video
 * arrives.
 *
 *   zav-recv SOURCE [--seconds N] [--json] [--ppm FILE]
 *
 * SOURCE is a full source name ("MACHINE (name)") or an address ("127.0.0.1:5961"). Each line
 * gives the frames received and dropped in that second, the capture-to-capture latency (from the
 * sender's timestamp, its moment of capture, to the moment this program captures the frame;
 * median and 99th percentile) and the process's CPU time; --json prints one JSON object per line
 * instead. --ppm writes the last picture received as a PPM file. Exits 0 when video arrived, 1
 * otherwise. Both clocks are the machine's wall clock, so the figure holds on one machine or
 * between machines whose clocks are synchronised.
 *
 * Uses only the public header: create a receive handle, connect it, capture frames and give each
 * one back, destroy it.
 */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include "zav.h"

static volatile sig_atomic_t stop;
static void on_signal(int sig) {
  (void)sig;
  stop = 1;
}

static double cpu_seconds(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (double)u.ru_utime.tv_sec + (double)u.ru_stime.tv_sec +
         ((double)u.ru_utime.tv_usec + (double)u.ru_stime.tv_usec) / 1e6;
}

static double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Wall-clock time in the library's unit: 100 ns since 1970, like a frame's timestamp. */
static int64_t now_100ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (int64_t)t.tv_sec * 10000000 + t.tv_nsec / 100;
}

static int compare_doubles(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

/* The value below which the given share of the sorted samples lies. */
static double percentile(double* v, int n, double share) {
  if (n == 0) return 0;
  qsort(v, (size_t)n, sizeof *v, compare_doubles);
  int i = (int)(share * (n - 1) + 0.5);
  return v[i];
}

/* A UYVY picture as an 8-bit RGB PPM file (BT.709, video range). */
static int write_ppm(const char* path, const ZAVlib_video_frame_v2_t* f) {
  FILE* out = fopen(path, "wb");
  if (!out) return 0;
  fprintf(out, "P6\n%d %d\n255\n", f->width, f->height);
  for (int y = 0; y < f->height; ++y) {
    const uint8_t* row = f->data + (size_t)y * (size_t)f->stride_or_size;
    for (int x = 0; x < f->width; ++x) {
      const int pair = (x / 2) * 4;
      const double luma = 1.164 * (row[pair + 1 + 2 * (x & 1)] - 16);
      const double u = row[pair] - 128.0, v = row[pair + 2] - 128.0;
      double rgb[3] = {luma + 1.793 * v, luma - 0.213 * u - 0.533 * v, luma + 2.112 * u};
      uint8_t px[3];
      for (int c = 0; c < 3; ++c)
        px[c] = (uint8_t)(rgb[c] < 0 ? 0 : rgb[c] > 255 ? 255 : rgb[c] + 0.5);
      fwrite(px, 1, 3, out);
    }
  }
  return fclose(out) == 0;
}

enum { max_frames = 4096, max_total = 1 << 18 };

int main(int argc, char** argv) {
  const char* source = NULL;
  const char* ppm = NULL;
  double seconds = 0;
  int json = 0;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = atof(argv[++i]);
    } else if (!strcmp(argv[i], "--json")) {
      json = 1;
    } else if (!strcmp(argv[i], "--ppm") && i + 1 < argc) {
      ppm = argv[++i];
    } else if (!source && argv[i][0] != '-') {
      source = argv[i];
    } else {
      source = NULL;
      break;
    }
  }
  if (!source) {
    fprintf(stderr, "usage: zav-recv SOURCE [--seconds N] [--json] [--ppm FILE]\n");
    return 2;
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);

  /* An address goes in url, a name in name; the handle tells them apart either way. */
  const int is_address = strchr(source, ':') && !strchr(source, '(');
  ZAVlib_recv_create_v3_t settings;
  memset(&settings, 0, sizeof settings);
  settings.source.name = is_address ? NULL : source;
  settings.source.url = is_address ? source : NULL;
  settings.color_format = ZAVLIB_RECV_COLOR_FORMAT_FASTEST; /* UYVY as it is decoded */
  settings.bandwidth = ZAVLIB_RECV_BANDWIDTH_HIGHEST;
  settings.allow_video_fields = false;
  settings.receiver_name = "zav-recv";
  ZAVlib_recv_instance_t receiver = ZAVlib_recv_create_v3(&settings);
  if (!receiver) {
    fprintf(stderr, "zav-recv: cannot create a receiver\n");
    return 1;
  }

  static double latency_ms[max_frames], all_latency_ms[max_total];
  int frames = 0, all = 0;
  long long dropped = 0, total_frames = 0, total_dropped = 0;
  int64_t last_timecode = 0, frame_duration = 0;
  int have_last = 0;
  ZAVlib_video_frame_v2_t last;
  memset(&last, 0, sizeof last);

  const double start = now_seconds();
  double next_report = start + 1;
  while (!stop && (seconds <= 0 || now_seconds() - start < seconds)) {
    ZAVlib_video_frame_v2_t video;
    const ZAVlib_frame_type_t type = ZAVlib_recv_capture_v3(receiver, &video, NULL, NULL, 100);
    if (type == ZAVLIB_FRAME_TYPE_VIDEO) {
      const int64_t arrived = now_100ns();
      const double latency = (double)(arrived - video.timestamp) / 1e4;
      if (frames < max_frames) latency_ms[frames] = latency;
      if (all < max_total) all_latency_ms[all++] = latency;
      ++frames;
      /* Timecodes step by one frame duration; a larger step means frames were lost. */
      if (video.rate_numerator > 0 && video.rate_denominator > 0)
        frame_duration = 10000000LL * video.rate_denominator / video.rate_numerator;
      if (last_timecode && frame_duration) {
        const int64_t step = video.timecode - last_timecode;
        if (step > frame_duration + frame_duration / 2)
          dropped += (step + frame_duration / 2) / frame_duration - 1;
      }
      last_timecode = video.timecode;
      if (ppm && video.fourcc == ZAVLIB_FOURCC('U', 'Y', 'V', 'Y')) {
        /* The last picture is kept as the library gave it (no copy): the one before goes back. */
        if (have_last) ZAVlib_recv_free_video_v2(receiver, &last);
        last = video;
        have_last = 1;
      } else {
        ZAVlib_recv_free_video_v2(receiver, &video);
      }
    }
    if (now_seconds() >= next_report) {
      next_report += 1;
      const int counted = frames < max_frames ? frames : max_frames;
      const double median = percentile(latency_ms, counted, 0.5);
      const double p99 = percentile(latency_ms, counted, 0.99);
      if (json) {
        printf("{\"seconds\":%.0f,\"frames\":%d,\"dropped\":%lld,\"latency_median_ms\":%.2f,"
               "\"latency_p99_ms\":%.2f,\"cpu_seconds\":%.2f}\n",
               next_report - 1 - start, frames, dropped, median, p99, cpu_seconds());
      } else {
        printf("zav-recv: %3d frames, %lld dropped, latency median %.2f ms p99 %.2f ms, "
               "cpu %.2f s\n",
               frames, dropped, median, p99, cpu_seconds());
      }
      fflush(stdout);
      total_frames += frames;
      total_dropped += dropped;
      frames = 0;
      dropped = 0;
    }
  }

  const double elapsed = now_seconds() - start;
  if (!json) {
    const double median = percentile(all_latency_ms, all, 0.5);
    const double p99 = percentile(all_latency_ms, all, 0.99);
    printf("zav-recv: done: %lld frames in %.1f s (%.2f fps), %lld dropped, latency median "
           "%.2f ms p99 %.2f ms, cpu %.2f s (%.2f ms per frame)\n",
           total_frames + frames, elapsed, (double)(total_frames + frames) / elapsed,
           total_dropped + dropped, median, p99, cpu_seconds(),
           total_frames + frames ? 1000 * cpu_seconds() / (double)(total_frames + frames) : 0.0);
  }
  if (have_last) {
    if (write_ppm(ppm, &last)) {
      if (!json) printf("zav-recv: last picture written to %s\n", ppm);
    } else {
      fprintf(stderr, "zav-recv: cannot write %s\n", ppm);
    }
  }
  if (have_last) ZAVlib_recv_free_video_v2(receiver, &last);
  ZAVlib_recv_destroy(receiver);
  return total_frames + frames > 0 ? 0 : 1;
}
