// The decoder's four "ksqd" workers: one slice job each, the caller waiting for all four.
#pragma once

namespace Processing::ZAV::Codecs {

struct kestrel_row_decoder_t;
struct kestrel_decoder_workers;

using kestrel_slice_job_fn = void (*)(void* job, void* unused);

// Creates the four workers without starting their threads (each starts with its first job).
// Null when memory runs out; the jobs then run on the calling thread.
kestrel_decoder_workers* kestrel_decoder_workers_create();
void kestrel_decoder_workers_destroy(kestrel_decoder_workers* workers);

// Runs job(jobs[k]) for k = 0..3, one per worker, and returns when all four have finished. A job
// whose worker cannot run it runs on the calling thread.
void kestrel_decoder_workers_run(kestrel_decoder_workers* workers, kestrel_slice_job_fn job,
                                 kestrel_row_decoder_t* const jobs[4]);

}  // namespace Processing::ZAV::Codecs
