// The Kestrel workers: three threads and the calling thread share the pieces of a pass (the
// decoder's groups of row chunks or four slices, the extended-form encoder's groups of rows). For
// the decoder each thread decodes a lane of neighbouring pieces of its own, a quarter of the pass,
// then helps with what is left of the others (see kestrel_work_share.h); the encoder's threads
// take its pieces in turn from the front, so that they are done about in row order.
//
// One 32-bit word wakes all three workers (the run's generation, through a futex, one system call
// for all three), another counts the pieces not yet done. While runs come back to back (frames
// coded or decoded one after another, the fields of a frame), the workers watch the word for about
// 100 us after a run before they sleep, so that the next run finds them awake: waking a sleeping
// thread costs tens of microseconds in a virtual machine, a few percent of a 1080p frame on four
// threads. When runs come further apart (a caller pacing its frames), or while other threads wait
// for a processor, they sleep at once, and an idle pool uses no processor time either way. When
// the workers keep starting on the calling thread's processor, or late, while the machine has
// processors to spare, the pool keeps them off the caller's processor, within the processor sets
// they have; it gives the sets back when that stops paying or the machine gets busy.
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

// The same with the pieces taken in turn from the front by at most `threads` threads (1 to
// kestrel_decoder_threads, the calling thread included; workers 0 .. threads - 2 take part).
void kestrel_decoder_workers_run_in_turn(kestrel_decoder_workers* workers, kestrel_piece_fn fn,
                                         void* arg, int pieces, int threads);

}  // namespace Processing::ZAV::Codecs
