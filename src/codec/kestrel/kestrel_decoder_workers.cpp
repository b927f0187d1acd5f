#include "codec/kestrel/kestrel_decoder_workers.h"

#include <new>

#include "core/worker_thread.h"

namespace Processing::ZAV::Codecs {

namespace wt = Utilities::Thread;

struct kestrel_decoder_workers {
  wt::worker_thread* slots[4] = {};
  kestrel_slice_job_fn job = nullptr;
};

namespace {

// Runs on a worker: first is the job record, second the pool that knows which function to call.
void run_slice(wt::worker_thread* /*worker*/, void* first, void* second) {
  static_cast<kestrel_decoder_workers*>(second)->job(first, nullptr);
}

}  // namespace

kestrel_decoder_workers* kestrel_decoder_workers_create() {
  auto* workers = new (std::nothrow) kestrel_decoder_workers();
  if (!workers) return nullptr;
  for (auto& slot : workers->slots) slot = wt::worker_thread_create(false, "ksqd");
  return workers;
}

void kestrel_decoder_workers_destroy(kestrel_decoder_workers* workers) {
  if (!workers) return;
  for (auto* slot : workers->slots) wt::worker_thread_destroy(slot);
  delete workers;
}

void kestrel_decoder_workers_run(kestrel_decoder_workers* workers, kestrel_slice_job_fn job,
                                 kestrel_row_decoder_t* const jobs[4]) {
  bool posted[4] = {};
  if (workers) {
    workers->job = job;
    for (int k = 0; k < 4; ++k) {
      // A worker whose thread cannot start would drop its job: run that one here instead.
      if (workers->slots[k] && wt::worker_thread_start(workers->slots[k])) {
        wt::worker_thread_post(workers->slots[k], run_slice, jobs[k], workers);
        posted[k] = true;
      }
    }
  }
  for (int k = 0; k < 4; ++k) {
    if (!posted[k]) job(jobs[k], nullptr);
  }
  if (workers) {
    for (auto* slot : workers->slots) wt::worker_thread_wait(slot);
  }
}

}  // namespace Processing::ZAV::Codecs
