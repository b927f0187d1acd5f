/*
 * zav-send: publishes a moving 1920x1080 test pattern at 59.94 frames per second under a name.
 *
 *   zav-send [--name NAME] [--seconds N] [--width W --height H] [--clocked]
 *
 * Uses only the public header: create a send handle, hand it one UYVY picture per frame, destroy
 * it. By default the program paces itself as a capture source does: each picture is ready before
 * its slot, and an absolute timer hands it over at the slot, with video clocking off and
 * timestamp 0, so the library stamps the moment of capture. With --clocked it hands the pictures
 * over back to back and the library holds each call to the frame rate instead (video clocking on);
 * the library stamps a frame when the call arrives, before it waits for the frame's slot, so the
 * timestamps then include up to one frame period of waiting. Prints one line a second: frames
 * sent, connected receivers and the CPU time the process has used.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdbool.h>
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

/* The start of slot `n` of a clock of num/den frames per second that started at `first`: whole
 * frames are counted from the start, so the slots do not drift. */
static struct timespec slot_of(struct timespec first, long n, int num, int den) {
  const long long frames = (long long)n * den;
  long long ns = (long long)first.tv_nsec + frames % num * 1000000000LL / num;
  struct timespec t;
  t.tv_sec = first.tv_sec + (time_t)(frames / num) + (time_t)(ns / 1000000000);
  t.tv_nsec = (long)(ns % 1000000000);
  return t;
}

static double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Colour bars over a band of fine detail (a frequency sweep, which a codec has to work for), both
 * scrolling sideways, and a white box that bounces, in UYVY: per pair of pixels the bytes U, Y0,
 * V, Y1. The bars and the band are drawn once into a canvas twice as wide as the picture, and each
 * frame is a window of it (lines a canvas row apart), so that a frame costs no copy: the library
 * reads it in place, as it reads a capture card's buffer. */
static void draw_bars(uint8_t* row, int pixels, int width) {
  static const uint8_t bars[8][3] = {/* Y, U, V of 75% bars */
                                     {180, 128, 128}, {162, 44, 142}, {131, 156, 44},
                                     {112, 72, 58},   {84, 184, 198}, {65, 100, 212},
                                     {35, 212, 114},  {16, 128, 128}};
  for (int x = 0; x < pixels; x += 2) {
    const uint8_t* c = bars[(x % width) * 8 / width];
    row[2 * x] = c[1];
    row[2 * x + 1] = c[0];
    row[2 * x + 2] = c[2];
    row[2 * x + 3] = c[0];
  }
}

static void draw_sweep(uint8_t* band, int pixels, int rows) {
  for (int y = 0; y < rows; ++y) {
    uint8_t* row = band + (size_t)y * 2 * (size_t)pixels;
    for (int x = 0; x < pixels; x += 2) {
      const double phase = 0.0004 * (double)(x % (pixels / 2)) * (double)(x % (pixels / 2)) / 4;
      for (int k = 0; k < 2; ++k) {
        const double v = sin(phase + 0.002 * k * x + 0.15 * y);
        row[2 * x + 1 + 2 * k] = (uint8_t)(126 + 100 * v);
      }
      row[2 * x] = (uint8_t)(128 + 40 * sin(0.01 * x));
      row[2 * x + 2] = (uint8_t)(128 + 40 * cos(0.013 * x + 0.05 * y));
    }
  }
}

/* Where frame `frame` shows the canvas and its box. */
struct placement {
  int shift, box_x, box_y, box;
};

static struct placement place(int width, int height, long frame) {
  struct placement p;
  p.shift = (int)((frame * 8) % width) & ~1;
  p.box = height / 6;
  const long bx = (frame * 7) % (2 * (width - p.box)), by = (frame * 5) % (2 * (height - p.box));
  p.box_x = (int)(bx < width - p.box ? bx : 2 * (width - p.box) - bx) & ~1;
  p.box_y = (int)(by < height - p.box ? by : 2 * (height - p.box) - by);
  return p;
}

/* Row y of the canvas without the box: a bar row above the band, a row of the band in it. */
static const uint8_t* canvas_source(const uint8_t* bar_row, const uint8_t* sweep, int width,
                                    int height, int y) {
  const int band_start = height - height / 4;
  return y < band_start ? bar_row : sweep + (size_t)(y - band_start) * 4 * (size_t)width;
}

/* Draws the box of `p` into the canvas (`restore` false) or puts back what it covered. */
static void draw_box(uint8_t* canvas, const uint8_t* bar_row, const uint8_t* sweep, int width,
                     int height, struct placement p, bool restore) {
  const size_t stride = 4 * (size_t)width, first = 2 * (size_t)(p.shift + p.box_x);
  const size_t bytes = 2 * (size_t)(p.box + (p.box & 1));
  for (int y = p.box_y; y < p.box_y + p.box; ++y) {
    uint8_t* row = canvas + (size_t)y * stride + first;
    if (restore) {
      memcpy(row, canvas_source(bar_row, sweep, width, height, y) + first, bytes);
      continue;
    }
    for (size_t x = 0; x < bytes; x += 4) {
      row[x] = 128;
      row[x + 1] = 235;
      row[x + 2] = 128;
      row[x + 3] = 235;
    }
  }
}

int main(int argc, char** argv) {
  const char* name = "Test Pattern";
  double seconds = 0;
  int width = 1920, height = 1080;
  bool clocked = false;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--name") && i + 1 < argc) {
      name = argv[++i];
    } else if (!strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = atof(argv[++i]);
    } else if (!strcmp(argv[i], "--width") && i + 1 < argc) {
      width = atoi(argv[++i]) & ~1;
    } else if (!strcmp(argv[i], "--height") && i + 1 < argc) {
      height = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "--clocked")) {
      clocked = true;
    } else {
      fprintf(stderr,
              "usage: zav-send [--name NAME] [--seconds N] [--width W --height H] [--clocked]\n");
      return 2;
    }
  }
  if (width < 16 || height < 16 || width > 8192 || height > 8192) {
    fprintf(stderr, "zav-send: picture size out of range\n");
    return 2;
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);

  const ZAVlib_send_create_t settings = {name, NULL, clocked, clocked};
  ZAVlib_send_instance_t sender = ZAVlib_send_create(&settings);
  if (!sender) {
    fprintf(stderr, "zav-send: cannot create a sender named \"%s\"\n", name);
    return 1;
  }
  printf("zav-send: sending \"%s\"\n", ZAVlib_send_get_source_name(sender)->name);
  fflush(stdout);

  const int stride = 4 * width; /* a canvas row */
  uint8_t* canvas = malloc((size_t)stride * (size_t)height);
  uint8_t* bar_row = malloc(4 * (size_t)width);
  uint8_t* sweep = malloc(4 * (size_t)width * (size_t)(height / 4));
  if (!canvas || !bar_row || !sweep) {
    fprintf(stderr, "zav-send: out of memory\n");
    return 1;
  }

  ZAVlib_video_frame_v2_t frame;
  memset(&frame, 0, sizeof frame);
  frame.width = width;
  frame.height = height;
  frame.fourcc = ZAVLIB_FOURCC('U', 'Y', 'V', 'Y');
  frame.rate_numerator = 60000;
  frame.rate_denominator = 1001;
  frame.field_mode = ZAVLIB_FRAME_FORMAT_PROGRESSIVE;
  frame.stride_or_size = stride;
  frame.timestamp = 0; /* the library stamps the submission time */

  draw_bars(bar_row, 2 * width, width);
  draw_sweep(sweep, 2 * width, height / 4);
  for (int y = 0; y < height; ++y)
    memcpy(canvas + (size_t)y * (size_t)stride, canvas_source(bar_row, sweep, width, height, y),
           (size_t)stride);
  const double start = now_seconds();
  double next_report = start + 1;
  long sent = 0, late = 0;
  struct timespec first;
  clock_gettime(CLOCK_MONOTONIC, &first);
  while (!stop && (seconds <= 0 || now_seconds() - start < seconds)) {
    /* The call returns once the library is done with the picture, so one canvas serves. */
    const struct placement at = place(width, height, sent);
    draw_box(canvas, bar_row, sweep, width, height, at, false);
    frame.data = canvas + 2 * (size_t)at.shift;
    if (!clocked) {
      /* The picture is captured at its slot; a slot already past is sent at once (and counted),
         and later slots stay where they are, so a late frame does not shift the ones after it. */
      const struct timespec slot =
          slot_of(first, sent, frame.rate_numerator, frame.rate_denominator);
      struct timespec t;
      clock_gettime(CLOCK_MONOTONIC, &t);
      if (t.tv_sec > slot.tv_sec || (t.tv_sec == slot.tv_sec && t.tv_nsec > slot.tv_nsec))
        ++late;
      else
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &slot, NULL) == EINTR && !stop) {
        }
    }
    /* Each frame's timecode is its place in the sequence, so a receiver that sees a step of
       more than one frame has lost frames (a synthesised timecode follows the clock instead,
       and steps by two whenever a submission comes late). */
    frame.timecode = (int64_t)sent * 10000000 * frame.rate_denominator / frame.rate_numerator;
    ZAVlib_send_send_video_v2(sender, &frame);
    draw_box(canvas, bar_row, sweep, width, height, at, true);
    ++sent;
    if (now_seconds() >= next_report) {
      next_report += 1;
      printf("zav-send: %ld frames sent, %d receivers, cpu %.2f s\n", sent,
             ZAVlib_send_get_no_connections(sender, 0), cpu_seconds());
      fflush(stdout);
    }
  }
  ZAVlib_send_destroy(sender);
  free(canvas);
  free(bar_row);
  free(sweep);
  printf("zav-send: done: %ld frames in %.1f s, cpu %.2f s (%.2f ms per frame)", sent,
         now_seconds() - start, cpu_seconds(), sent ? 1000 * cpu_seconds() / (double)sent : 0.0);
  if (!clocked) printf(", %ld sent after their slot", late);
  printf("\n");
  return 0;
}
