// Kestrel against libjpeg-turbo on every benchmark picture (the synthetic one and the natural
// photographs of bench/kestrel_pictures.sh): per picture the sizes and PSNR-Y, encode and decode
// frames per second on one worker and on four, the CPU time per frame of the whole process, and
// the ratios to libjpeg-turbo (4:2:2, at about the same bytes, in the same run), with the
// geometric mean over the pictures and the load average before and after.
//
// CPU time per frame is far less sensitive to a loaded machine than frames per second: on one
// worker, "per core" is libjpeg-turbo's CPU time per frame over Kestrel's.
//
//   bench/kestrel_pictures.sh && build/rel/bench/bench_kestrel_pictures
//
// ZAV_BENCH_MAX_TARGET=avx2 (or sse4) keeps the kernels at or below that instruction set, to see
// what a machine without AVX-512 gets.
//
// The paced rows ("encode_paced", "decode_paced") code one frame every 16.7 ms, as a live 59.94
// stream does: between frames the workers go to sleep and other work takes the caches, so each
// frame pays for waking them and for cold caches. Their time is the frame's own (the wait for the
// slot left out), and the table prints four workers over one in frames per second of that time
// beside the same ratio of the fastest frames. "engage_decoder_pool/paced" shows the part of
// that cost the machine sets: how long a paced frame waits until all four threads hold a piece,
// and how often two of them were put on one processor.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "codec/kestrel/kestrel_decoder_workers.h"
#include "core/futex_word.h"
#include "kestrel_fixture.h"
#include "target_limit.h"

namespace {

using namespace zav::bench::kestrel;

std::vector<std::unique_ptr<coded_picture>>& pictures() {
  static std::vector<std::unique_ptr<coded_picture>> list;
  return list;
}

// Counts the frames and the process CPU time of a benchmark's loop: the mean per frame, and the
// least one frame took (the frame least disturbed by the machine's other load); likewise the
// least wall time of one frame, which on a busy machine tells what the workers can do when they
// all get a core.
struct cpu_meter {
  benchmark::State& state;
  double start = process_cpu_seconds();
  double frame_start = start;
  double best = 1e9;
  std::chrono::steady_clock::time_point wall_start = std::chrono::steady_clock::now();
  double best_wall = 1e9;
  explicit cpu_meter(benchmark::State& s) : state(s) {}
  // A paced frame's wall time starts at its slot, not at the end of the frame before.
  void restart_frame() { wall_start = std::chrono::steady_clock::now(); }
  void frame_done() {
    const double now = process_cpu_seconds();
    best = std::min(best, now - frame_start);
    frame_start = now;
    const auto wall = std::chrono::steady_clock::now();
    best_wall = std::min(best_wall, std::chrono::duration<double>(wall - wall_start).count());
    wall_start = wall;
  }
  ~cpu_meter() {
    const double frames = static_cast<double>(state.iterations());
    if (frames > 0) {
      state.counters["cpu_ms"] = (process_cpu_seconds() - start) * 1e3 / frames;
      state.counters["best_cpu_ms"] = best * 1e3;
      state.counters["best_ms"] = best_wall * 1e3;
    }
    state.SetItemsProcessed(state.iterations());
  }
};

// Seconds of CPU time the calling thread has used.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Thread CPU seconds of coding lines y_start..y_end of the picture with a slice of the encoder
// (the least of five runs).
double time_rows(encoder& e, const coded_picture& p, kc::kestrel_slice_t& slice, int y_start,
                 int y_end, std::vector<uint8_t>& scratch) {
  const int saved_start = slice.y_start, saved_end = slice.y_end;
  slice.y_start = y_start;
  slice.y_end = y_end;
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    kc::kestrel_slice_begin(slice, e.ctx->short_dc_active != 0);
    kc::kestrel_bit_writer_t writer;
    writer.init(scratch.data(), static_cast<uint32_t>(scratch.size()));
    const double start = thread_cpu_seconds();
    kc::kestrel_slice_encode(slice, p.picture, writer);
    best = std::min(best, thread_cpu_seconds() - start);
  }
  slice.y_start = saved_start;
  slice.y_end = saved_end;
  return best;
}

// Balance of a four-worker encoder, the speed-up its division of the pass allows on four idle
// cores (the sum of the parts' CPU time over the time the longest thread takes), with each part
// coded once more on this thread and timed in thread CPU time. Pieces: the threads take them in
// row order, each the next one as soon as it is free. Bands: the equal bands of four threads.
double pieces_balance(encoder& e, const coded_picture& p) {
  std::vector<uint8_t> scratch(p.out.size());
  const int threads = e.ctx->slice_count;
  std::vector<double> free_at(static_cast<size_t>(threads), 0.0);
  double sum = 0;
  for (int k = 0; k < e.ctx->piece_count; ++k) {
    const double t = time_rows(e, p, e.ctx->slices[0], e.ctx->pieces[k].y_start,
                               e.ctx->pieces[k].y_end, scratch);
    sum += t;
    *std::min_element(free_at.begin(), free_at.end()) += t;
  }
  const double longest = *std::max_element(free_at.begin(), free_at.end());
  return longest > 0 ? sum / longest : 0;
}

double bands_balance(encoder& e, const coded_picture& p) {
  std::vector<uint8_t> scratch(p.out.size());
  double sum = 0, largest = 0;
  for (int i = 0; i < e.ctx->slice_count; ++i) {
    kc::kestrel_slice_t& s = e.ctx->slices[i];
    const double t = time_rows(e, p, s, s.y_start, s.y_end, scratch);
    sum += t;
    largest = std::max(largest, t);
  }
  return largest > 0 ? sum / largest : 0;
}

// Live pacing for the paced rows: each frame starts at its slot of a 60000/1001 clock, and the
// benchmark is given the frame's own wall time (manual timing), without the wait.
class frame_pacer {
 public:
  explicit frame_pacer(bool paced) : paced_(paced) {}
  void wait_for_slot() {
    if (!paced_) return;
    next_ += std::chrono::nanoseconds(1001000000LL / 60);
    std::this_thread::sleep_until(next_);
    start_ = std::chrono::steady_clock::now();
  }
  void frame_done(benchmark::State& state) {
    if (!paced_) return;
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  }

 private:
  bool paced_;
  std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point start_;
};

void kestrel_encode(benchmark::State& state, coded_picture* p, int workers, bool paced) {
  encoder e(p->quality, workers == 1 ? 0 : workers);
  int size = 0;
  {
    cpu_meter meter(state);
    frame_pacer pacer(paced);
    for (auto _ : state) {
      pacer.wait_for_slot();
      meter.restart_frame();
      size = kc::kestrel_encoder_encode_field(e.ctx, p->picture, p->out.data(),
                                              static_cast<int32_t>(p->out.size()), false);
      benchmark::DoNotOptimize(p->out.data());
      meter.frame_done();
      pacer.frame_done(state);
    }
  }
  if (size != p->kestrel_size) state.SkipWithError("encode gave another size");
  if (workers == 4 && !paced) {
    state.counters["balance"] = pieces_balance(e, *p);
    state.counters["balance_equal_rows"] = bands_balance(e, *p);
  }
}

void kestrel_decode(benchmark::State& state, coded_picture* p, int workers, bool paced) {
  kc::kestrel_decoder_t ctx;
  kc::kestrel_decoder_create(&ctx, 2, width, height, true);
  if (workers == 1) {  // the slices run one after another on this thread
    kc::kestrel_decoder_workers_destroy(ctx.workers);
    ctx.workers = nullptr;
  }
  std::vector<uint8_t> uyvy(size_t(width) * 2 * height);
  {
    cpu_meter meter(state);
    frame_pacer pacer(paced);
    for (auto _ : state) {
      pacer.wait_for_slot();
      meter.restart_frame();
      if (!kc::kestrel_decoder_decode(&ctx, p->kestrel_frame.data(), p->kestrel_frame.size(),
                                      uyvy.data(), width * 2, nullptr, 0, nullptr, 0, 0))
        state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(uyvy.data());
      meter.frame_done();
      pacer.frame_done(state);
    }
  }
  kc::kestrel_decoder_destroy(&ctx);
}

void jpeg_compress(benchmark::State& state, coded_picture* p) {
  tjhandle tj = tjInitCompress();
  std::vector<uint8_t> jpeg(tjBufSize(width, height, TJSAMP_422));
  {
    cpu_meter meter(state);
    for (auto _ : state) {
      unsigned char* out = jpeg.data();
      unsigned long size = jpeg.size();
      if (tjCompressFromYUV(tj, p->yuv.data(), width, 1, height, TJSAMP_422, &out, &size,
                            p->jpeg_quality, TJFLAG_NOREALLOC) != 0)
        state.SkipWithError(tjGetErrorStr2(tj));
      benchmark::DoNotOptimize(out);
      meter.frame_done();
    }
  }
  tjDestroy(tj);
}

void jpeg_decompress(benchmark::State& state, coded_picture* p) {
  tjhandle tj = tjInitDecompress();
  std::vector<uint8_t> yuv(tjBufSizeYUV2(width, 1, height, TJSAMP_422));
  {
    cpu_meter meter(state);
    for (auto _ : state) {
      if (tjDecompressToYUV2(tj, p->jpeg_frame.data(), p->jpeg_frame.size(), yuv.data(), width,
                             1, height, 0))
        state.SkipWithError(tjGetErrorStr2(tj));
      benchmark::DoNotOptimize(yuv.data());
      meter.frame_done();
    }
  }
  tjDestroy(tj);
}

// Hand-over cost: four empty pieces and the wait for all of them on the decoder's pool (one
// futex word wakes its three threads, which take pieces with the caller; short spins before
// sleeping), against four worker threads each posted to and waited for in turn (the decoder's
// pool before work sharing). With work sharing the caller may take every empty piece before a
// worker wakes, so the "engage" benchmarks time what a pass needs of the workers instead: four
// pieces that each wait until all four threads hold one, on the pool and on three worker threads
// (the encoder's) with the caller.
void empty_job(void*, int, int) {}
void empty_worker_job(worker_thread*, void*, void*) {}

// Times each hand-over: the median and the fastest tell the latency apart from the machine's
// other load, which the mean mostly shows.
// Paced, each hand-over starts at its slot of a live 59.94 stream, with the threads asleep.
template <class Run>
void time_hand_overs(benchmark::State& state, Run&& run, bool paced = false) {
  std::vector<double> us;
  frame_pacer pacer(paced);
  for (auto _ : state) {
    pacer.wait_for_slot();
    const auto start = std::chrono::steady_clock::now();
    run();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() -
                                                           start)
                     .count());
    pacer.frame_done(state);
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p90_us"] = us[us.size() * 9 / 10];
    state.counters["fastest_us"] = us.front();
  }
}

void wake_decoder_pool(benchmark::State& state) {
  kc::kestrel_decoder_workers* pool = kc::kestrel_decoder_workers_create();
  kc::kestrel_decoder_workers_run(pool, empty_job, nullptr, 4);  // starts the threads
  time_hand_overs(state, [&] { kc::kestrel_decoder_workers_run(pool, empty_job, nullptr, 4); });
  kc::kestrel_decoder_workers_destroy(pool);
}
BENCHMARK(wake_decoder_pool)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void wake_worker_threads(benchmark::State& state) {
  worker_thread* workers[4];
  for (auto& w : workers) w = Utilities::Thread::worker_thread_create(true, "ksqc");
  time_hand_overs(state, [&] {
    for (auto* w : workers)
      Utilities::Thread::worker_thread_post(w, empty_worker_job, nullptr, nullptr);
    for (auto* w : workers) Utilities::Thread::worker_thread_wait(w);
  });
  for (auto* w : workers) Utilities::Thread::worker_thread_destroy(w);
}
BENCHMARK(wake_worker_threads)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);

struct engage_barrier {
  std::atomic<int> arrived{0};
  int cpu[4] = {-1, -1, -1, -1};  // the processor each piece started on
  void arrive() {
    arrived.fetch_add(1, std::memory_order_acq_rel);
    while (arrived.load(std::memory_order_acquire) < 4) Utilities::Thread::cpu_relax();
  }
  bool shared_processor() const {
    for (int a = 0; a < 4; ++a)
      for (int b = 0; b < a; ++b)
        if (cpu[a] >= 0 && cpu[a] == cpu[b]) return true;
    return false;
  }
};
void engage_piece(void* barrier, int piece, int) {
  auto* b = static_cast<engage_barrier*>(barrier);
  b->cpu[piece] = sched_getcpu();
  b->arrive();
}
void engage_worker_job(worker_thread*, void* barrier, void*) {
  static_cast<engage_barrier*>(barrier)->arrive();
}

// Paced, the figure is what a live frame pays before all four threads work on it. "shared" is the
// share of hand-overs in which two of the threads started their pieces on one processor, so that
// one of them waited for the other's processor.
void engage_decoder_pool(benchmark::State& state, bool paced) {
  kc::kestrel_decoder_workers* pool = kc::kestrel_decoder_workers_create();
  engage_barrier barrier;
  kc::kestrel_decoder_workers_run(pool, engage_piece, &barrier, 4);  // starts the threads
  int shared = 0;
  time_hand_overs(
      state,
      [&] {
        barrier.arrived.store(0);
        kc::kestrel_decoder_workers_run(pool, engage_piece, &barrier, 4);
        shared += barrier.shared_processor() ? 1 : 0;
      },
      paced);
  state.counters["shared"] = static_cast<double>(shared) / static_cast<double>(state.iterations());
  kc::kestrel_decoder_workers_destroy(pool);
}

void engage_worker_threads(benchmark::State& state) {
  worker_thread* workers[3];
  for (auto& w : workers) w = Utilities::Thread::worker_thread_create(true, "ksqc");
  engage_barrier barrier;
  time_hand_overs(state, [&] {
    barrier.arrived.store(0);
    for (auto* w : workers)
      Utilities::Thread::worker_thread_post(w, engage_worker_job, &barrier, nullptr);
    barrier.arrive();
    for (auto* w : workers) Utilities::Thread::worker_thread_wait(w);
  });
  for (auto* w : workers) Utilities::Thread::worker_thread_destroy(w);
}
// Work sharing on the decoder's pool with pieces of known cost: 68 pieces (the rows of a 1080p
// pass) of 16 us of busy work each, so 272 us per run on four idle threads; the median and
// fastest run tell what hand-over and the wait for the last piece add.
void busy_piece(void*, int, int) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(16);
  while (std::chrono::steady_clock::now() < end) Utilities::Thread::cpu_relax();
}

void share_decoder_pool(benchmark::State& state) {
  kc::kestrel_decoder_workers* pool = kc::kestrel_decoder_workers_create();
  kc::kestrel_decoder_workers_run(pool, busy_piece, nullptr, 4);  // starts the threads
  time_hand_overs(state, [&] { kc::kestrel_decoder_workers_run(pool, busy_piece, nullptr, 68); });
  kc::kestrel_decoder_workers_destroy(pool);
}
BENCHMARK_CAPTURE(engage_decoder_pool, back_to_back, false)
    ->Iterations(3000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(engage_decoder_pool, paced, true)
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(engage_worker_threads)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(share_decoder_pool)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Keeps, per benchmark name, the wall time and the process CPU time of one frame (ms).
class table_reporter : public benchmark::ConsoleReporter {
 public:
  struct figures {
    double wall_ms = 0, cpu_ms = 0, best_cpu_ms = 0, best_ms = 0, balance = 0,
           balance_equal_rows = 0;
  };
  std::map<std::string, figures> results;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0)
        continue;
      figures f;
      f.wall_ms = run.real_accumulated_time * 1e3 / static_cast<double>(run.iterations);
      const auto cpu = run.counters.find("cpu_ms");
      if (cpu != run.counters.end()) f.cpu_ms = cpu->second.value;
      const auto best = run.counters.find("best_cpu_ms");
      if (best != run.counters.end()) f.best_cpu_ms = best->second.value;
      const auto best_wall = run.counters.find("best_ms");
      if (best_wall != run.counters.end()) f.best_ms = best_wall->second.value;
      if (run.counters.count("balance")) f.balance = run.counters.at("balance").value;
      if (run.counters.count("balance_equal_rows"))
        f.balance_equal_rows = run.counters.at("balance_equal_rows").value;
      // Repetitions: keep the fastest, the one least disturbed by the other load.
      std::string name = run.benchmark_name();
      for (const std::string timing : {"/real_time", "/manual_time"})
        if (name.size() > timing.size() && name.ends_with(timing))
          name.resize(name.size() - timing.size());
      const std::string fixed = "/iterations:60";
      if (name.size() > fixed.size() && name.ends_with(fixed)) name.resize(name.size() - fixed.size());
      auto [it, fresh] = results.emplace(name, f);
      if (!fresh && f.wall_ms < it->second.wall_ms) it->second.wall_ms = f.wall_ms;
      if (!fresh && f.cpu_ms < it->second.cpu_ms) it->second.cpu_ms = f.cpu_ms;
      if (!fresh && f.best_cpu_ms < it->second.best_cpu_ms) it->second.best_cpu_ms = f.best_cpu_ms;
      if (!fresh && f.best_ms < it->second.best_ms) it->second.best_ms = f.best_ms;
    }
  }
};

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void print_table(const table_reporter& report, const std::string& load_before) {
  auto get = [&](const std::string& name) {
    const auto it = report.results.find(name);
    return it == report.results.end() ? table_reporter::figures{} : it->second;
  };
  std::printf("\nload average before %s, after %s (8 cores)\n", load_before.c_str(),
              load_average().c_str());
  std::printf(
      "fps: frames per second (wall clock); cpu: process CPU ms per frame (mean / fastest "
      "frame); x jpeg: ratio to libjpeg-turbo in fps, and per core (its CPU per frame over "
      "ours, fastest frames; 0 when libjpeg-turbo did not run); 4w/1w: four workers over one in "
      "fps, then in the fastest frame's wall time; bal: encoder balance on four threads (the speed-up its division allows: sum of the "
      "parts' CPU over the longest thread's), pieces taken in turn then four equal bands\n");
  for (const char* what : {"encode", "decode"}) {
    const bool encode = what == std::string("encode");
    const std::string reference = encode ? "jpeg_compress" : "jpeg_decompress";
    std::printf("\n%s\n%-12s %6s %5s %6s %5s | %6s %11s %6s %11s | %6s %11s | %6s %6s %5s %5s",
                what, "picture", "bytes", "PSNR", "jpeg B", "PSNR", "fps 1w", "cpu", "fps 4w",
                "cpu", "jpg fps", "cpu", "x fps", "x core", "4w/1w", "best");
    std::printf(encode ? " | %9s\n" : "\n", "bal");
    double log_fps = 0, log_core = 0, log_scale = 0, log_best = 0;
    int n = 0, n_ref = 0;
    for (const auto& p : pictures()) {
      const auto one = get(std::string(what) + "/" + p->name + "/workers:1");
      const auto four = get(std::string(what) + "/" + p->name + "/workers:4");
      const auto ref = get(reference + "/" + p->name);
      if (one.wall_ms <= 0 || four.wall_ms <= 0) continue;
      const bool with_ref = ref.wall_ms > 0;
      const double x_fps = with_ref ? ref.wall_ms / one.wall_ms : 0,
                   x_core = with_ref ? ref.best_cpu_ms / one.best_cpu_ms : 0,
                   scale = one.wall_ms / four.wall_ms,
                   best_scale = four.best_ms > 0 ? one.best_ms / four.best_ms : 1;
      std::printf("%-12s %6d %5.2f %6lu %5.2f | %6.1f %5.2f/%5.2f %6.1f %5.2f/%5.2f | %6.1f "
                  "%5.2f/%5.2f | %5.2fx %5.2fx %4.2fx %4.2fx",
                  p->name.c_str(), p->kestrel_size, p->kestrel_psnr_y, p->jpeg_size,
                  p->jpeg_psnr_y, 1e3 / one.wall_ms, one.cpu_ms, one.best_cpu_ms,
                  1e3 / four.wall_ms, four.cpu_ms, four.best_cpu_ms, 1e3 / ref.wall_ms,
                  ref.cpu_ms, ref.best_cpu_ms, x_fps, x_core, scale, best_scale);
      if (encode)
        std::printf(" | %4.2f/%4.2f\n", four.balance, four.balance_equal_rows);
      else
        std::printf("\n");
      if (with_ref) {
        log_fps += std::log(x_fps);
        log_core += std::log(x_core);
        ++n_ref;
      }
      log_scale += std::log(scale);
      log_best += std::log(best_scale);
      ++n;
    }
    if (n > 0)
      std::printf("%-12s %95s %5.2fx %5.2fx %4.2fx %4.2fx\n", "geomean", "",
                  n_ref ? std::exp(log_fps / n_ref) : 0.0, n_ref ? std::exp(log_core / n_ref) : 0.0,
                  std::exp(log_scale / n), std::exp(log_best / n));
  }
}

// Paced frames: four workers over one in frames per second of the frames' own time, and in the
// fastest frame's time.
void print_paced_table(const table_reporter& report) {
  auto get = [&](const std::string& name) {
    const auto it = report.results.find(name);
    return it == report.results.end() ? table_reporter::figures{} : it->second;
  };
  std::printf("\npaced: one frame every 16.7 ms (workers asleep and caches cold at each frame); "
              "ms: mean / fastest frame; 4w/1w: fps ratio, then fastest-frame ratio\n");
  for (const char* what : {"encode_paced", "decode_paced"}) {
    std::printf("%s\n%-12s %13s %13s | %6s %6s\n", what, "picture", "ms 1w", "ms 4w", "4w/1w",
                "best");
    double log_scale = 0, log_best = 0;
    int n = 0;
    for (const auto& p : pictures()) {
      const auto one = get(std::string(what) + "/" + p->name + "/workers:1");
      const auto four = get(std::string(what) + "/" + p->name + "/workers:4");
      if (one.wall_ms <= 0 || four.wall_ms <= 0 || one.best_ms <= 0 || four.best_ms <= 0)
        continue;
      const double scale = one.wall_ms / four.wall_ms, best = one.best_ms / four.best_ms;
      std::printf("%-12s %6.2f/%6.2f %6.2f/%6.2f | %5.2fx %5.2fx\n", p->name.c_str(),
                  one.wall_ms, one.best_ms, four.wall_ms, four.best_ms, scale, best);
      log_scale += std::log(scale);
      log_best += std::log(best);
      ++n;
    }
    if (n > 0)
      std::printf("%-12s %27s | %5.2fx %5.2fx\n", "geomean", "", std::exp(log_scale / n),
                  std::exp(log_best / n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zav::bench::limit_targets();
  pictures().push_back(std::make_unique<coded_picture>(
      "synthetic", zav::test::make_synthetic_picture(width, height).uyvy));
  const auto files = photograph_files();
  if (files.empty())
    std::printf("no photographs: run bench/kestrel_pictures.sh (or set ZAV_KESTREL_PICTURES)\n");
  for (const auto& file : files)
    pictures().push_back(
        std::make_unique<coded_picture>(file.stem().string(), read_picture(file)));
  for (const auto& owned : pictures()) {
    coded_picture* p = owned.get();
    for (int workers : {1, 4}) {
      const std::string suffix = "/" + p->name + "/workers:" + std::to_string(workers);
      benchmark::RegisterBenchmark(("encode" + suffix).c_str(), kestrel_encode, p, workers, false)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("decode" + suffix).c_str(), kestrel_decode, p, workers, false)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
    // 60 paced frames (a second of live video) per row.
    for (int workers : {1, 4}) {
      const std::string suffix = "/" + p->name + "/workers:" + std::to_string(workers);
      benchmark::RegisterBenchmark(("encode_paced" + suffix).c_str(), kestrel_encode, p, workers,
                                   true)
          ->UseManualTime()
          ->Iterations(60)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("decode_paced" + suffix).c_str(), kestrel_decode, p, workers,
                                   true)
          ->UseManualTime()
          ->Iterations(60)
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(("jpeg_compress/" + p->name).c_str(), jpeg_compress, p)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("jpeg_decompress/" + p->name).c_str(), jpeg_decompress, p)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  const std::string load_before = load_average();
  table_reporter report;
  benchmark::RunSpecifiedBenchmarks(&report);
  print_table(report, load_before);
  print_paced_table(report);
  benchmark::Shutdown();
  return 0;
}
