/*
 * zav-find: lists the sources this machine can see, as they come and go.
 *
 *   zav-find [--seconds N] [--groups a,b]
 *
 * Uses only the public header: create a find handle, wait for the list to change, compare it
 * with the previous one, destroy the handle. Every change prints "+ name  url" or "- name".
 */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zav.h"

static volatile sig_atomic_t stop;
static void on_signal(int sig) {
  (void)sig;
  stop = 1;
}

static double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* The names seen last time; the handle's own array is only valid until the next get call. */
static char** known;
static uint32_t known_count;

static int listed(const ZAVlib_source_t* sources, uint32_t count, const char* name) {
  for (uint32_t i = 0; i < count; ++i)
    if (!strcmp(sources[i].name, name)) return 1;
  return 0;
}

static void show_changes(const ZAVlib_source_t* sources, uint32_t count) {
  for (uint32_t i = 0; i < known_count; ++i)
    if (!listed(sources, count, known[i])) printf("- %s\n", known[i]);
  for (uint32_t i = 0; i < count; ++i) {
    int seen = 0;
    for (uint32_t j = 0; j < known_count && !seen; ++j) seen = !strcmp(known[j], sources[i].name);
    if (!seen) printf("+ %s  %s\n", sources[i].name, sources[i].url ? sources[i].url : "");
  }
  fflush(stdout);
  for (uint32_t i = 0; i < known_count; ++i) free(known[i]);
  free(known);
  known = count ? calloc(count, sizeof *known) : NULL;
  known_count = 0;
  for (uint32_t i = 0; i < count && known; ++i) {
    known[i] = strdup(sources[i].name);
    if (known[i]) ++known_count;
  }
}

int main(int argc, char** argv) {
  double seconds = 0;
  const char* groups = NULL;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = atof(argv[++i]);
    } else if (!strcmp(argv[i], "--groups") && i + 1 < argc) {
      groups = argv[++i];
    } else {
      fprintf(stderr, "usage: zav-find [--seconds N] [--groups a,b]\n");
      return 2;
    }
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);

  const ZAVlib_find_settings_t settings = {true, groups, NULL};
  ZAVlib_find_instance_t finder = ZAVlib_find_create_v2(&settings);
  if (!finder) {
    fprintf(stderr, "zav-find: cannot create a find handle\n");
    return 1;
  }
  const double start = now_seconds();
  while (!stop && (seconds <= 0 || now_seconds() - start < seconds)) {
    uint32_t count = 0;
    const ZAVlib_source_t* sources = ZAVlib_find_get_sources(finder, &count, 500);
    if (sources) show_changes(sources, count);
  }
  ZAVlib_find_destroy(finder);
  for (uint32_t i = 0; i < known_count; ++i) free(known[i]);
  free(known);
  return 0;
}
