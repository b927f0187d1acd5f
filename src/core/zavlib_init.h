// The library context: the process-wide set-up that every handle needs before it works (the
// network set-up object, the loaded global configuration, the raised open-file limit), owned by
// whoever holds it and gone with its last holder.
#pragma once

#include <memory>

namespace Processing::ZAV::Plugins::Lib::network::details {
class init_network;
}

// Base of every handle object: constructing one holds the live library context, creating it when
// none lives; destroying it releases that hold.
class zavlib_init {
 public:
  class context;

  zavlib_init();
  ~zavlib_init();
  zavlib_init(const zavlib_init&) = default;
  zavlib_init& operator=(const zavlib_init&) = default;

  // Whether a library context lives right now (held by a handle or by ZAVlib_initialize).
  static bool context_alive();

 private:
  std::shared_ptr<context> context_;
};

class zavlib_init::context {
 public:
  context();
  context(const context&) = delete;
  context& operator=(const context&) = delete;

 private:
  std::shared_ptr<Processing::ZAV::Plugins::Lib::network::details::init_network> network_;
};

// The application's own hold on the context, behind ZAVlib_initialize and ZAVlib_destroy. Calls
// nest through a count that is deliberately not clamped: a destroy without an initialise takes it
// below zero, and only an initialise that finds it at exactly zero takes a hold.
namespace zavlib_lifetime {

void initialize();
void destroy();

// Whether ZAVlib_initialize currently holds the context.
bool holds_context();

}  // namespace zavlib_lifetime

// Raises the soft limit of open files to the hard limit. Failures are ignored: a process that
// cannot raise it keeps working with fewer sockets.
void raise_open_file_limit();
