// The decoder's workers: three "ksqd" threads and the calling thread run the four slice jobs of
// a pass, the caller taking the last one.
//
// One 32-bit word wakes all three workers (its generation counter, through a futex), another
// counts the jobs still running. Waiting spins for a short bounded time before it sleeps, so that
// back-to-back passes need no system call while workers idle between frames use no CPU.
#pragma once

namespace Processing::ZAV::Codecs {

struct kestrel_row_decoder_t;
struct kestrel_decoder_workers;

using kestrel_slice_job_fn = void (*)(void* job, void* unused);

// Creates the workers without starting their threads (they start with the first run). Null when
// memory runs out; the jobs then run on the calling thread.
kestrel_decoder_workers* kestrel_decoder_workers_create();
void kestrel_decoder_workers_destroy(kestrel_decoder_workers* workers);

// Runs job(jobs[k]) for k = 0..3, k < 3 on the workers and 3 on the calling thread, and returns
// when all four have finished. A job whose worker cannot run (its thread did not start) runs on
// the calling thread.
void kestrel_decoder_workers_run(kestrel_decoder_workers* workers, kestrel_slice_job_fn job,
                                 kestrel_row_decoder_t* const jobs[4]);

}  // namespace Processing::ZAV::Codecs
