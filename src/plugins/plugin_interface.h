// The boundary between libzav (the host) and a plug-in: a shared library loaded at run time that
// adds sources to the find results, receives from sources the library's own receiver does not
// serve, and takes frames from senders.
//
// A plug-in library exports "zav_plugin_v2" (zav_plugin_entry_point): given an empty shared
// pointer, it returns true with the pointer filled to offer its plug-in; anything else refuses
// it and the host closes the library. Both sides are built against these declarations: the slot
// order of every class below is part of the boundary, and so is the layout of std::shared_ptr.
//
// Rules both sides keep:
// - No object is deleted through these interfaces (their destructors are protected and not
//   virtual). What a plug-in creates it destroys in its own `destroy`; what the host creates
//   (frames, callbacks, completions) the host releases; the root object lives as long as the
//   shared pointer its entry point filled, whose deleter is the plug-in's own.
// - Texts are NUL-terminated and valid for the duration of the call unless said otherwise.
// - Every operation may be called from several threads at once; each side protects its own state.
//   The host calls into plug-ins with its plug-in list lock held, so a plug-in never calls the
//   host's add_plugin from inside such a call. Callbacks into the host come from any thread.
//
// The host drives a plug-in in this order: the entry point (or `valid` for one added at run time);
// `find`, `recv` and `send` at most once each, when the service is first needed (with the host's
// listener added right after `find` gives an interface); any number of source listings and
// receive and send instances; at unload, remove_listener, `destroy` of receive instances the
// application left open, then the shared pointer is dropped and the library closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/codec_desc.h"

using video_desc_t = Processing::ZAV::Codecs::video_desc_t;
using audio_desc_t = Processing::ZAV::Codecs::audio_desc_t;

// A metadata text's description (16 bytes).
struct metadata_desc_t {
  uint32_t reserved;  // not read by the host
  uint32_t length;    // bytes of text, without the terminating NUL
  int64_t timecode;   // 100 ns units
};
static_assert(sizeof(metadata_desc_t) == 16);

// One source a plug-in lists (16 bytes).
struct plugin_source_t {
  const char* name;
  const char* url;
};
static_assert(sizeof(plugin_source_t) == 16);

// Where a receive instance delivers frames and its connection state; the host's plug-in-backed
// receiver implements it. Every frame handle an alloc_ operation returns comes back exactly once
// through the matching on_ operation (with discard set when the plug-in did not fill it).
class ZAV_recv_callbacks {
 public:
  // Announces a video frame: returns the frame handle and stores the layout to write (desc's
  // FourCC for compressed data taken unchanged, else the uncompressed layout the host chose), the
  // line stride (0 for compressed data) and the buffer (null when none could be had).
  // desc->metadata, when set, is made with new[] and handed over: the host frees it (delete[]).
  virtual void* alloc_video(const video_desc_t* desc, uint32_t* fourcc_out, uint32_t* stride_out,
                            void** data_out) = 0;
  // The same for audio (and the same hand-over of desc->metadata): desc's FourCC for compressed
  // audio taken unchanged, else "FLTp" with the channel stride.
  virtual void* alloc_audio(const audio_desc_t* desc, uint32_t* fourcc_out, uint32_t* stride_out,
                            void** data_out) = 0;
  // A buffer of length + 1 bytes for a text; the handle is the buffer.
  virtual void* alloc_metadata(const metadata_desc_t* desc, char** data_out) = 0;
  virtual void on_video(void* frame, bool discard, const video_desc_t* desc) = 0;
  virtual void on_audio(void* frame, bool discard, const audio_desc_t* desc) = 0;
  // The text is NUL-terminated.
  virtual void on_metadata(void* frame, bool discard, const metadata_desc_t* desc) = 0;
  virtual void on_connection_changed(bool connected) = 0;
  virtual void default_notify(void*) {}

 protected:
  ~ZAV_recv_callbacks() = default;
};

// What a plug-in's receive `create` hands out; the host calls only send_metadata on it.
class plugin_recv_instance {
 public:
  // One XML text for the source (tally, enabled streams, quality, version, connection metadata,
  // PTZ and recording commands); the result is not used.
  virtual bool send_metadata(const char* xml, int64_t timecode) = 0;

 protected:
  ~plugin_recv_instance() = default;
};

// 48 bytes.
struct plugin_recv_create_t {
  const char* name;              // the source's name as the application knows it
  const char* url;               // the source's address text; never empty
  ZAV_recv_callbacks* callbacks;  // never null
  uint32_t value;                // this host passes 1
  const void* reserved0;         // null
  const void* reserved1;         // null
};
static_assert(sizeof(plugin_recv_create_t) == 48);

// The host's view of a video or audio frame given to a sending instance: only `kind` is read.
struct plugin_send_data_t {
  uint8_t reserved[12];
  uint32_t kind;  // 0 video, 1 audio
};
static_assert(offsetof(plugin_send_data_t, kind) == 12);

// The data of a send call may be reused once `complete` has run.
class ZAV_send_async_completion {
 public:
  virtual void complete() = 0;

 protected:
  ~ZAV_send_async_completion() = default;
};

class ZAV_plugin_interface_v2 {
 public:
  class recv_interface {
   public:
    // True with the instance in `out`: the plug-in serves desc's source.
    virtual bool create(plugin_recv_instance** out, const plugin_recv_create_t* desc) = 0;
    // After it returns no further callback comes for the instance.
    virtual void destroy(plugin_recv_instance* instance) = 0;

   protected:
    ~recv_interface() = default;
  };

  class find_interface {
   public:
    class find_changed_interface {
     public:
      // Called from any thread; notes the change and returns without calling the find interface.
      virtual void on_changed() = 0;

     protected:
      ~find_changed_interface() = default;
    };

    virtual void add_listener(find_changed_interface* listener) = 0;
    virtual void remove_listener(find_changed_interface* listener) = 0;
    // Null when there are none. A non-null array stays valid and unchanged until
    // release_sources, which the caller calls exactly once for it (never for null).
    virtual const plugin_source_t* get_sources(uint32_t* count) = 0;
    virtual void release_sources() = 0;

   protected:
    ~find_interface() = default;
  };

  class send_interface {
   public:
    // Called by a sending instance, from any thread. The flags are states: an instance reports
    // its complete current state whenever any part changes.
    class send_data_callbacks_type {
     public:
      virtual void forward(void* argument) = 0;
      virtual void set_pair_flags(bool first, bool second) = 0;
      virtual void set_wanted_flags(bool video, bool audio, bool gated) = 0;

     protected:
      ~send_data_callbacks_type() = default;
    };

    // Each call completes its completion exactly once, at once or later from any thread.
    class send_inst_interface {
     public:
      virtual void send_frame(const plugin_send_data_t* data,
                              ZAV_send_async_completion* completion) = 0;
      // Sent only while the instance wants the gated stream.
      virtual void send_gated(const void* data, ZAV_send_async_completion* completion) = 0;
      virtual void send_always(const void* data, ZAV_send_async_completion* completion) = 0;

     protected:
      ~send_inst_interface() = default;
    };

    // 16 bytes.
    struct plugin_send_create_t {
      const void* settings;                 // passed to every plug-in unchanged
      send_data_callbacks_type* callbacks;  // never null
    };

    // True with a non-null instance accepts; false leaves `out` null.
    virtual bool create(send_inst_interface** out, const plugin_send_create_t* desc) = 0;
    virtual void destroy(send_inst_interface* instance) = 0;

   protected:
    ~send_interface() = default;
  };

  virtual bool valid() = 0;
  // Null when the plug-in does not offer the service. Asked at most once; the objects stay valid
  // while the plug-in is loaded.
  virtual recv_interface* recv() = 0;
  virtual send_interface* send() = 0;
  virtual find_interface* find() = 0;
  // A plug-in-specific object; null for an unknown key. This host asks for none itself.
  virtual void* get(const void* key) = 0;

 protected:
  ~ZAV_plugin_interface_v2() = default;
};

using plugin_send_create_t = ZAV_plugin_interface_v2::send_interface::plugin_send_create_t;
static_assert(sizeof(plugin_send_create_t) == 16);

// Implemented by the host only: the plug-in detection and zav_plugin_handler.
class ZAV_plugin_interface_v2_ex : public ZAV_plugin_interface_v2 {
 public:
  // The plug-in joins under that name (compared without regard to case); false when it is not
  // valid or the name is taken.
  virtual bool add_plugin(const char* name, std::shared_ptr<ZAV_plugin_interface_v2> plugin) = 0;
  // `get` of the plug-in called name; with a null name, the first non-null answer of all.
  virtual void* get_by_name(const char* name, const void* key) = 0;

 protected:
  ~ZAV_plugin_interface_v2_ex() = default;
};

// The entry point a plug-in library exports as "zav_plugin_v2".
using zav_plugin_entry_point = bool (*)(std::shared_ptr<ZAV_plugin_interface_v2>* out);
inline constexpr const char* zav_plugin_entry_name = "zav_plugin_v2";
