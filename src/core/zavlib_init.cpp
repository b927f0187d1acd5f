#include "core/zavlib_init.h"

#include <sys/resource.h>

#include <mutex>
#include <shared_mutex>

#include "core/config_store.h"
#include "core/init_network.h"
#include "core/unload_hook.h"

namespace {

// Lock order: the initialise mutex before the context slot's lock (a ZAVlib_initialize constructs
// a zavlib_init while holding the former).
struct context_slot {
  std::shared_mutex lock;
  std::weak_ptr<zavlib_init::context> live;
};

struct initialise_state {
  std::mutex lock;
  int count = 0;
  std::shared_ptr<zavlib_init> holder;
};

context_slot& the_slot() {
  // Never destroyed at exit (an unload frees it), so that a handle built or released by another
  // static's destructor at exit still finds it.
  static context_slot* slot = Processing::ZAV::Plugins::Lib::keep_until_unload(new context_slot);
  return *slot;
}

initialise_state& the_initialise_state() {
  // Destroyed at exit, which releases a hold that the application never balanced.
  static initialise_state state;
  return state;
}

}  // namespace

void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

zavlib_init::context::context()
    : network_(Processing::ZAV::Plugins::Lib::network::details::get_init_network()) {
  // File, environment and defaults are read once, before the first handle works.
  Processing::ZAV::Config::config_store::global();
  raise_open_file_limit();
}

zavlib_init::zavlib_init() {
  context_slot& slot = the_slot();
  std::unique_lock guard(slot.lock);
  context_ = slot.live.lock();
  if (context_) return;
  context_ = std::make_shared<context>();
  slot.live = context_;
}

zavlib_init::~zavlib_init() = default;

bool zavlib_init::context_alive() {
  context_slot& slot = the_slot();
  std::shared_lock guard(slot.lock);
  return !slot.live.expired();
}

namespace zavlib_lifetime {

void initialize() {
  initialise_state& state = the_initialise_state();
  std::lock_guard guard(state.lock);
  // The hold is taken before the count moves, so a failed allocation leaves both unchanged.
  if (state.count == 0) state.holder = std::make_shared<zavlib_init>();
  ++state.count;
}

void destroy() {
  initialise_state& state = the_initialise_state();
  std::lock_guard guard(state.lock);
  if (--state.count == 0) state.holder.reset();
}

bool holds_context() {
  initialise_state& state = the_initialise_state();
  std::lock_guard guard(state.lock);
  return state.holder != nullptr;
}

}  // namespace zavlib_lifetime
