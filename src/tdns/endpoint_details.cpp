#include "tdns/endpoint_details.h"

namespace Processing::ZAV::tDNS::Common {

bool same_name(const endpoint_details* a, const endpoint_details* b) {
  return a->name() == b->name();
}

}  // namespace Processing::ZAV::tDNS::Common
