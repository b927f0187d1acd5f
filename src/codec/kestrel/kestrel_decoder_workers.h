// The Kestrel workers: three threads and the calling thread share the pieces of a pass (the
// decoder's groups of row chunks or four slices, the extended-form encoder's groups of rows). For
// the decoder each thread decodes a lane of neighbouring pieces of its own, a quarter of the pass,
// then helps with what is left of the others (see kestrel_work_share.h); the encoder's threads
// take its pieces in turn from the front, so that they are done about in row order.
//
// One 32-bit word wakes the workers a run uses (the run's generation, through a futex on which
// each worker sleeps with a bit of its own: one system call for all of them), another counts the
// pieces not yet done. While runs come back to back (frames
// coded or decoded one after another, the fields of a frame), the workers watch the word for about
// 100 us after a run before they sleep, so that the next run finds them awake: waking a sleeping
// thread costs tens of microseconds in a virtual machine, a few percent of a 1080p frame on four
// threads. When runs come further apart (a caller pacing its frames), or while other threads wait
// for a processor, they sleep at once, and an idle pool uses no processor time either way.
//
// A caller whose frames come paced can wake the workers as a frame arrives, ahead of its pass, so
// that they are running when it opens. And the runs use only as many workers as their own timings
// show to pay (kestrel_pool_fitting.h): the calling thread alone when it meets the frame budget
// with room, fewer workers while they wait for a processor. Measured at a load of 16-20 on 8
// processors with one frame every 16.7 ms, a woken worker took its first piece 50-140 us after
// the run opened (p50), and in about a third of the runs it came after the last piece was taken.
#pragma once

namespace Processing::ZAV::Codecs {

struct kestrel_decoder_workers;

// Decodes piece `piece` of a run; `thread` (0..3, 3 the calling thread) tells apart the threads
// that run at the same time.
using kestrel_piece_fn = void (*)(void* arg, int piece, int thread);
constexpr int kestrel_decoder_threads = 4;

// Creates the workers without starting their threads (they start with the first run, named
// `name`, at most 15 characters). Null when memory runs out; the pieces then run on the calling
// thread.
kestrel_decoder_workers* kestrel_decoder_workers_create(const char* name = "ksqd");
void kestrel_decoder_workers_destroy(kestrel_decoder_workers* workers);

// Runs fn(arg, k, thread) once for every k in 0..pieces-1 (at most 2^20 - 1) on the workers and
// the calling thread, and returns when all have finished. Without workers, or when their threads
// do not start, the calling thread runs them all in order. `lanes`, when given, holds the first
// piece of each thread's lane (kestrel_decoder_threads + 1 entries from 0 to `pieces`, in order):
// lanes of about equal work; without it they hold about equal numbers of pieces.
void kestrel_decoder_workers_run(kestrel_decoder_workers* workers, kestrel_piece_fn fn, void* arg,
                                 int pieces, const int* lanes = nullptr);

// Wakes the workers that the next run will use, from any thread while the pool exists: they
// watch for the run for a short while (when their processor is their own) before they sleep
// again. Does nothing before the first run has started the threads.
void kestrel_decoder_workers_wake(kestrel_decoder_workers* workers);

// How many workers the runs use now (0 to kestrel_decoder_threads - 1), besides the caller.
int kestrel_decoder_workers_fitted(const kestrel_decoder_workers* workers);

// The same with the pieces taken in turn from the front by at most `threads` threads (1 to
// kestrel_decoder_threads, the calling thread included; workers 0 .. threads - 2 take part).
void kestrel_decoder_workers_run_in_turn(kestrel_decoder_workers* workers, kestrel_piece_fn fn,
                                         void* arg, int pieces, int threads);

}  // namespace Processing::ZAV::Codecs
