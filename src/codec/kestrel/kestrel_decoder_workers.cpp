#include "codec/kestrel/kestrel_decoder_workers.h"

namespace Processing::ZAV::Codecs {

struct kestrel_decoder_workers {};

kestrel_decoder_workers* kestrel_decoder_workers_create() { return nullptr; }

void kestrel_decoder_workers_destroy(kestrel_decoder_workers* workers) { delete workers; }

void kestrel_decoder_workers_run(kestrel_decoder_workers* /*workers*/, kestrel_slice_job_fn job,
                                 kestrel_row_decoder_t* const jobs[4]) {
  for (int k = 0; k < 4; ++k) job(jobs[k], nullptr);
}

}  // namespace Processing::ZAV::Codecs
