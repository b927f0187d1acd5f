// The receive- and send-advertiser families: thin forwards to the advertisers behind the handles.
#include "api/advertiser_api.h"

#include <cstddef>

#include "common/receiver_advertiser.h"
#include "common/sender_advertiser.h"
#include "recv/receiver_wrapper.h"
#include "send/send_context.h"

// The create records are handed on by one field each; these checks keep each record exactly one
// pointer wide, so adding a field to either record stops the build here.
static_assert(sizeof(ZAVlib_recv_advertiser_create_t) == sizeof(void*));
static_assert(sizeof(ZAVlib_send_advertiser_create_t) == sizeof(void*));

namespace {

using recv_advertiser = zav::common::receiver::advertiser;
using send_advertiser = zav::common::sender::advertiser;

// A receive-advertiser handle is the advertiser object itself, reinterpreted as it stands; nothing
// checks that it came from a create call.
recv_advertiser* recv_of(ZAVlib_recv_advertiser_instance_t instance) {
  return reinterpret_cast<recv_advertiser*>(instance);
}

send_advertiser* send_of(ZAVlib_send_advertiser_instance_t instance) {
  return reinterpret_cast<send_advertiser*>(instance);
}

// A receive handle is read as a receiver_wrapper and then converted to the i_advertisable
// interface the advertiser works with, so the returned pointer is the interface base of that
// wrapper.
zav::common::receiver::i_advertisable* advertisable(ZAVlib_recv_instance_t receiver) {
  return reinterpret_cast<zav::reference::recv::receiver_wrapper*>(receiver);
}

// A send handle is read as the send context, converted the same way to the sender-side interface.
zav::common::sender::i_advertisable* advertisable(ZAVlib_send_instance_t sender) {
  return reinterpret_cast<zavlib_send_context*>(sender);
}

}  // namespace

// Null settings create an advertiser with a null server URL. An exception from create becomes
// nullptr, so no exception reaches a C caller.
ZAVlib_recv_advertiser_instance_t recv_advertiser_create_internal(
    const ZAVlib_recv_advertiser_create_t* settings, const char* config_json) {
  try {
    return reinterpret_cast<ZAVlib_recv_advertiser_instance_t>(recv_advertiser::create(
        settings != nullptr ? settings->server_url : nullptr, config_json));
  } catch (...) {
    return nullptr;
  }
}

// Same shape as the receive form, passing the settings' server list, or null when there are no
// settings.
ZAVlib_send_advertiser_instance_t send_advertiser_create_internal(
    const ZAVlib_send_advertiser_create_t* settings, const char* config_json) {
  try {
    return reinterpret_cast<ZAVlib_send_advertiser_instance_t>(send_advertiser::create(
        settings != nullptr ? settings->servers : nullptr, config_json));
  } catch (...) {
    return nullptr;
  }
}

extern "C" {

// The exported form supplies no configuration text.
ZAVLIB_API ZAVlib_recv_advertiser_instance_t
ZAVlib_recv_advertiser_create(const ZAVlib_recv_advertiser_create_t* settings) {
  return recv_advertiser_create_internal(settings, nullptr);
}

// Receivers are removed before the object is deleted; an exception during removal is swallowed, so
// the delete still runs and nothing escapes to the caller.
ZAVLIB_API void ZAVlib_recv_advertiser_destroy(ZAVlib_recv_advertiser_instance_t instance) {
  if (instance == nullptr) return;
  try {
    recv_of(instance)->remove_all_receivers();
  } catch (...) {
  }
  delete recv_of(instance);
}

// A null advertiser or receiver returns false without touching the advertiser; an exception also
// returns false, so a caller cannot tell a thrown error from a refused add.
ZAVLIB_API bool ZAVlib_recv_advertiser_add_receiver(ZAVlib_recv_advertiser_instance_t instance,
                                                    ZAVlib_recv_instance_t receiver,
                                                    bool allow_controlling, bool allow_monitoring,
                                                    const char* input_name) {
  if (instance == nullptr || receiver == nullptr) return false;
  try {
    return recv_of(instance)->add_receiver(advertisable(receiver), allow_controlling,
                                           allow_monitoring, input_name);
  } catch (...) {
    return false;
  }
}

ZAVLIB_API bool ZAVlib_recv_advertiser_del_receiver(ZAVlib_recv_advertiser_instance_t instance,
                                                    ZAVlib_recv_instance_t receiver) {
  if (instance == nullptr || receiver == nullptr) return false;
  try {
    return recv_of(instance)->del_receiver(advertisable(receiver));
  } catch (...) {
    return false;
  }
}

ZAVLIB_API ZAVlib_send_advertiser_instance_t
ZAVlib_send_advertiser_create(const ZAVlib_send_advertiser_create_t* settings) {
  return send_advertiser_create_internal(settings, nullptr);
}

// Same order as the receive form: senders are removed first, a throw there is ignored, and the
// object is then deleted.
ZAVLIB_API void ZAVlib_send_advertiser_destroy(ZAVlib_send_advertiser_instance_t instance) {
  if (instance == nullptr) return;
  try {
    send_of(instance)->remove_all_senders();
  } catch (...) {
  }
  delete send_of(instance);
}

// Null handles give false; otherwise the sender's interface is added, with any exception turned
// into false.
ZAVLIB_API bool ZAVlib_send_advertiser_add_sender(ZAVlib_send_advertiser_instance_t instance,
                                                  ZAVlib_send_instance_t sender,
                                                  bool allow_monitoring) {
  if (instance == nullptr || sender == nullptr) return false;
  try {
    return send_of(instance)->add_sender(advertisable(sender), allow_monitoring);
  } catch (...) {
    return false;
  }
}

ZAVLIB_API bool ZAVlib_send_advertiser_del_sender(ZAVlib_send_advertiser_instance_t instance,
                                                  ZAVlib_send_instance_t sender) {
  if (instance == nullptr || sender == nullptr) return false;
  try {
    return send_of(instance)->del_sender(advertisable(sender));
  } catch (...) {
    return false;
  }
}

}  // extern "C"
