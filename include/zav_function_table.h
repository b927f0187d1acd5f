/*
 * libzav: the versioned function table.
 *
 * An application that loads libzav.so at run time can resolve one symbol, any of the ZAVlib_*_load
 * functions below, and call the library through the table it returns instead of resolving every
 * function by name. The order of the members is part of the library's binary interface: member n
 * lies at byte offset n * sizeof(void*) and never moves.
 *
 * A member whose function this build of the library does not provide is NULL; test a member
 * before calling through it. Members whose function has no declaration in these headers yet have
 * the generic type ZAVlib_function_slot and are to be cast to the function's type before a call.
 */
#ifndef ZAV_FUNCTION_TABLE_H
#define ZAV_FUNCTION_TABLE_H

#include "zav_lib.h"
#include "zav_recv.h"
#include "zav_find.h"
#include "zav_send.h"
#include "zav_find.h"

/* In C++ this opens an extern "C" block, so the loader functions below keep unmangled names and
   can be looked up by their plain text names in the loaded library. In C the macro expands to
   nothing. */
ZAVLIB_EXTERN_C_BEGIN

typedef void (*ZAVlib_function_slot)(void);

/* The table has 134 members, numbered 0 to 133. With 8-byte pointers it takes 134 × 8 = 1072
   bytes, and member 133 starts at 133 × 8 = 1064. A new member can only go after member 133.
   Inserting or reordering one would move every later offset that callers already use. */
typedef struct ZAVlib_function_table {
  /* Calls to this member nest, and each one is balanced by member 1. It returns false only when
     member 3 would also report the processor as unsupported. */
  bool (*initialize)(void);                                /*   0 */
  void (*destroy)(void);                                   /*   1 */
  const char* (*version)(void);                            /*   2 */
  bool (*is_supported_CPU)(void);                          /*   3 */
  /* Member 4 takes the two-field v1 settings and member 5 takes the three-field settings. Because
     the two records differ in size, each member has to be given its own record type. */
  ZAVlib_find_instance_t (*find_create)(const ZAVlib_find_settings_v1_t*);      /*   4 */
  ZAVlib_find_instance_t (*find_create_v2)(const ZAVlib_find_settings_t*);      /*   5 */
  void (*find_destroy)(ZAVlib_find_instance_t);           /*   6 */
  /* The third argument is the timeout in milliseconds. When the list did not change, the call
     returns NULL and the array handed out earlier stays valid. */
  const ZAVlib_source_t* (*find_get_sources)(ZAVlib_find_instance_t, uint32_t*, uint32_t); /*   7 */
  ZAVlib_send_instance_t (*send_create)(const ZAVlib_send_create_t*); /*   8 */
  void (*send_destroy)(ZAVlib_send_instance_t); /*   9 */
  void (*send_send_video)(ZAVlib_send_instance_t, const ZAVlib_video_frame_t*); /*  10 */
  /* A generic slot like this one has no prototype in this header. The caller casts it to a
     prototype it supplies before calling through it. */
  ZAVlib_function_slot send_send_video_async;              /*  11 */
  void (*send_send_audio)(ZAVlib_send_instance_t, const ZAVlib_audio_frame_t*); /*  12 */
  void (*send_send_metadata)(ZAVlib_send_instance_t, const ZAVlib_metadata_frame_t*); /*  13 */
  ZAVlib_frame_type_t (*send_capture)(ZAVlib_send_instance_t, ZAVlib_metadata_frame_t*, uint32_t); /*  14 */
  void (*send_free_metadata)(ZAVlib_send_instance_t, const ZAVlib_metadata_frame_t*); /*  15 */
  bool (*send_get_tally)(ZAVlib_send_instance_t, ZAVlib_tally_t*, uint32_t); /*  16 */
  int (*send_get_no_connections)(ZAVlib_send_instance_t, uint32_t); /*  17 */
  void (*send_clear_connection_metadata)(ZAVlib_send_instance_t); /*  18 */
  void (*send_add_connection_metadata)(ZAVlib_send_instance_t, const ZAVlib_metadata_frame_t*); /*  19 */
  void (*send_set_failover)(ZAVlib_send_instance_t, const ZAVlib_source_t*); /*  20 */
  /* Member order does not follow version order: recv_create_v2 is member 21, recv_create is member
     22 and recv_create_v3 is member 84. Select a function by its member number, never by where its
     name falls in a sequence. */
  ZAVlib_recv_instance_t (*recv_create_v2)(const ZAVlib_recv_create_v2_t*); /*  21 */
  ZAVlib_recv_instance_t (*recv_create)(const ZAVlib_recv_create_t*); /*  22 */
  void (*recv_destroy)(ZAVlib_recv_instance_t); /*  23 */
  ZAVlib_frame_type_t (*recv_capture)(ZAVlib_recv_instance_t, ZAVlib_video_frame_t*, ZAVlib_audio_frame_t*, ZAVlib_metadata_frame_t*, uint32_t); /*  24 */
  void (*recv_free_video)(ZAVlib_recv_instance_t, const ZAVlib_video_frame_t*); /*  25 */
  void (*recv_free_audio)(ZAVlib_recv_instance_t, const ZAVlib_audio_frame_t*); /*  26 */
  void (*recv_free_metadata)(ZAVlib_recv_instance_t, const ZAVlib_metadata_frame_t*); /*  27 */
  ZAVlib_function_slot recv_send_metadata;                 /*  28 */
  ZAVlib_function_slot recv_set_tally;                     /*  29 */
  ZAVlib_function_slot recv_get_performance;               /*  30 */
  ZAVlib_function_slot recv_get_queue;                     /*  31 */
  ZAVlib_function_slot recv_clear_connection_metadata;     /*  32 */
  ZAVlib_function_slot recv_add_connection_metadata;       /*  33 */
  ZAVlib_function_slot recv_get_no_connections;            /*  34 */
  ZAVlib_function_slot routing_create;                     /*  35 */
  ZAVlib_function_slot routing_destroy;                    /*  36 */
  ZAVlib_function_slot routing_change;                     /*  37 */
  ZAVlib_function_slot routing_clear;                      /*  38 */
  ZAVlib_function_slot util_send_send_audio_interleaved_16s; /*  39 */
  ZAVlib_function_slot util_audio_to_interleaved_16s;      /*  40 */
  ZAVlib_function_slot util_audio_from_interleaved_16s;    /*  41 */
  /* Members 42 and 43 split member 7 into a wait and a get. The wait may run on a different thread
     from the get calls, but get calls on one handle must not overlap. */
  bool (*find_wait_for_sources)(ZAVlib_find_instance_t, uint32_t); /*  42 */
  const ZAVlib_source_t* (*find_get_current_sources)(ZAVlib_find_instance_t, uint32_t*); /*  43 */
  ZAVlib_function_slot util_audio_to_interleaved_32f;      /*  44 */
  ZAVlib_function_slot util_audio_from_interleaved_32f;    /*  45 */
  ZAVlib_function_slot util_send_send_audio_interleaved_32f; /*  46 */
  /* Members 47 and 48 take the v2 video and audio records, which are the types that member 49
     captures into. */
  void (*recv_free_video_v2)(ZAVlib_recv_instance_t, const ZAVlib_video_frame_v2_t*); /*  47 */
  void (*recv_free_audio_v2)(ZAVlib_recv_instance_t, const ZAVlib_audio_frame_v2_t*); /*  48 */
  ZAVlib_frame_type_t (*recv_capture_v2)(ZAVlib_recv_instance_t, ZAVlib_video_frame_v2_t*, ZAVlib_audio_frame_v2_t*, ZAVlib_metadata_frame_t*, uint32_t); /*  49 */
  void (*send_send_video_v2)(ZAVlib_send_instance_t, const ZAVlib_video_frame_v2_t*); /*  50 */
  ZAVlib_function_slot send_send_video_async_v2;           /*  51 */
  void (*send_send_audio_v2)(ZAVlib_send_instance_t, const ZAVlib_audio_frame_v2_t*); /*  52 */
  ZAVlib_function_slot util_audio_to_interleaved_16s_v2;   /*  53 */
  ZAVlib_function_slot util_audio_from_interleaved_16s_v2; /*  54 */
  ZAVlib_function_slot util_audio_to_interleaved_32f_v2;   /*  55 */
  ZAVlib_function_slot util_audio_from_interleaved_32f_v2; /*  56 */
  /* Strings that the receive members hand out stay the library's until they are given back through
     the family's free function. Member 113 writes such a name through its const char** argument. */
  void (*recv_free_string)(ZAVlib_recv_instance_t, const char*); /*  57 */
  ZAVlib_function_slot recv_ptz_is_supported;              /*  58 */
  ZAVlib_function_slot recv_recording_is_supported;        /*  59 */
  ZAVlib_function_slot recv_get_web_control;               /*  60 */
  ZAVlib_function_slot recv_ptz_zoom;                      /*  61 */
  ZAVlib_function_slot recv_ptz_zoom_speed;                /*  62 */
  ZAVlib_function_slot recv_ptz_pan_tilt;                  /*  63 */
  ZAVlib_function_slot recv_ptz_pan_tilt_speed;            /*  64 */
  ZAVlib_function_slot recv_ptz_store_preset;              /*  65 */
  ZAVlib_function_slot recv_ptz_recall_preset;             /*  66 */
  ZAVlib_function_slot recv_ptz_auto_focus;                /*  67 */
  ZAVlib_function_slot recv_ptz_focus;                     /*  68 */
  ZAVlib_function_slot recv_ptz_focus_speed;               /*  69 */
  ZAVlib_function_slot recv_ptz_white_balance_auto;        /*  70 */
  ZAVlib_function_slot recv_ptz_white_balance_indoor;      /*  71 */
  ZAVlib_function_slot recv_ptz_white_balance_outdoor;     /*  72 */
  ZAVlib_function_slot recv_ptz_white_balance_oneshot;     /*  73 */
  ZAVlib_function_slot recv_ptz_white_balance_manual;      /*  74 */
  ZAVlib_function_slot recv_ptz_exposure_auto;             /*  75 */
  ZAVlib_function_slot recv_ptz_exposure_manual;           /*  76 */
  ZAVlib_function_slot recv_recording_start;               /*  77 */
  ZAVlib_function_slot recv_recording_stop;                /*  78 */
  ZAVlib_function_slot recv_recording_set_audio_level;     /*  79 */
  ZAVlib_function_slot recv_recording_is_recording;        /*  80 */
  ZAVlib_function_slot recv_recording_get_filename;        /*  81 */
  ZAVlib_function_slot recv_recording_get_error;           /*  82 */
  ZAVlib_function_slot recv_recording_get_times;           /*  83 */
  ZAVlib_recv_instance_t (*recv_create_v3)(const ZAVlib_recv_create_v3_t*); /*  84 */
  void (*recv_connect)(ZAVlib_recv_instance_t, const ZAVlib_source_t*); /*  85 */
  /* The framesync slots 86 to 91 and 103 to 105 are cast to the types that zav_framesync.h
     declares. For example, member 86 is cast to ZAVlib_framesync_instance_t
     (*)(ZAVlib_recv_instance_t) before calling it. */
  ZAVlib_function_slot framesync_create;                   /*  86 */
  ZAVlib_function_slot framesync_destroy;                  /*  87 */
  ZAVlib_function_slot framesync_capture_audio;            /*  88 */
  ZAVlib_function_slot framesync_free_audio;               /*  89 */
  ZAVlib_function_slot framesync_capture_video;            /*  90 */
  ZAVlib_function_slot framesync_free_video;               /*  91 */
  ZAVlib_function_slot util_send_send_audio_interleaved_32s; /*  92 */
  ZAVlib_function_slot util_audio_to_interleaved_32s_v2;   /*  93 */
  ZAVlib_function_slot util_audio_from_interleaved_32s_v2; /*  94 */
  /* Returns a source record for the send handle rather than a bare string. */
  const ZAVlib_source_t* (*send_get_source_name)(ZAVlib_send_instance_t); /*  95 */
  void (*send_send_audio_v3)(ZAVlib_send_instance_t, const ZAVlib_audio_frame_v3_t*); /*  96 */
  /* Members 97 and 98 convert between the two pixel layouts. Each reads the first record and fills
     the second. */
  void (*util_V210_to_P216)(const ZAVlib_video_frame_v2_t*, ZAVlib_video_frame_v2_t*); /*  97 */
  void (*util_P216_to_V210)(const ZAVlib_video_frame_v2_t*, ZAVlib_video_frame_v2_t*); /*  98 */
  ZAVlib_function_slot routing_get_no_connections;         /*  99 */
  ZAVlib_function_slot routing_get_source_name;            /* 100 */
  /* Member 101 captures audio into the v3 record, and member 102 gives that audio back. Video
     still uses the v2 record, which member 47 frees. */
  ZAVlib_frame_type_t (*recv_capture_v3)(ZAVlib_recv_instance_t, ZAVlib_video_frame_v2_t*, ZAVlib_audio_frame_v3_t*, ZAVlib_metadata_frame_t*, uint32_t); /* 101 */
  void (*recv_free_audio_v3)(ZAVlib_recv_instance_t, const ZAVlib_audio_frame_v3_t*); /* 102 */
  ZAVlib_function_slot framesync_capture_audio_v2;         /* 103 */
  ZAVlib_function_slot framesync_free_audio_v2;            /* 104 */
  /* Once cast to int32_t (*)(ZAVlib_framesync_instance_t), this member returns the samples per
     channel waiting in the queue. It returns 0 for a NULL handle. */
  ZAVlib_function_slot framesync_audio_queue_depth;        /* 105 */
  ZAVlib_function_slot recv_ptz_exposure_manual_v2;        /* 106 */
  ZAVlib_function_slot util_audio_to_interleaved_16s_v3;   /* 107 */
  ZAVlib_function_slot util_audio_from_interleaved_16s_v3; /* 108 */
  ZAVlib_function_slot util_audio_to_interleaved_32s_v3;   /* 109 */
  ZAVlib_function_slot util_audio_from_interleaved_32s_v3; /* 110 */
  ZAVlib_function_slot util_audio_to_interleaved_32f_v3;   /* 111 */
  ZAVlib_function_slot util_audio_from_interleaved_32f_v3; /* 112 */
  /* The last argument is a timeout. The bool return reports whether a name was written through the
     second argument. */
  bool (*recv_get_source_name)(ZAVlib_recv_instance_t, const char**, uint32_t); /* 113 */
  /* Slots 114 to 117 match the receive-advertiser functions in zav_advertiser.h. An advertiser
     keeps plain pointers to the receivers it publishes, so call member 117 or member 115 before
     member 23 destroys a published receiver. */
  ZAVlib_function_slot recv_advertiser_create;             /* 114 */
  ZAVlib_function_slot recv_advertiser_destroy;            /* 115 */
  ZAVlib_function_slot recv_advertiser_add_receiver;       /* 116 */
  ZAVlib_function_slot recv_advertiser_del_receiver;       /* 117 */
  /* Slots 118 to 123 reach six receive-listener calls: create, destroy, is_connected,
     get_server_url, get_receivers and wait_for_receivers. The subscribe, connect and event calls
     of zav_listener.h are reached through their exported names instead. */
  ZAVlib_function_slot recv_listener_create;               /* 118 */
  ZAVlib_function_slot recv_listener_destroy;              /* 119 */
  ZAVlib_function_slot recv_listener_is_connected;         /* 120 */
  ZAVlib_function_slot recv_listener_get_server_url;       /* 121 */
  ZAVlib_function_slot recv_listener_get_receivers;        /* 122 */
  ZAVlib_function_slot recv_listener_wait_for_receivers;   /* 123 */
  /* Slots 124 to 127 match the send-advertiser functions. A sender is withdrawn with member 127,
     or its advertiser destroyed with member 125, before member 9 destroys the sender. */
  ZAVlib_function_slot send_advertiser_create;             /* 124 */
  ZAVlib_function_slot send_advertiser_destroy;            /* 125 */
  ZAVlib_function_slot send_advertiser_add_sender;         /* 126 */
  ZAVlib_function_slot send_advertiser_del_sender;         /* 127 */
  ZAVlib_function_slot send_listener_create;               /* 128 */
  ZAVlib_function_slot send_listener_destroy;              /* 129 */
  ZAVlib_function_slot send_listener_is_connected;         /* 130 */
  ZAVlib_function_slot send_listener_get_server_url;       /* 131 */
  ZAVlib_function_slot send_listener_get_senders;          /* 132 */
  /* This is the last member, at offset 133 × sizeof(void*). A member added later would become
     number 134, at 134 × sizeof(void*), which is 1072 bytes with 8-byte pointers. */
  ZAVlib_function_slot send_listener_wait_for_senders;     /* 133 */
} ZAVlib_function_table;

/* The process's one function table, filled on the first call of any loader. Every loader returns
 * the same pointer; the table is never changed or freed afterwards. Loading the table does not
 * initialise the library (see ZAVlib_initialize, member 0). Any thread, also concurrently. */
ZAVLIB_API const ZAVlib_function_table* ZAVlib_v6_3_load(void);
/* The version in a loader's name selects nothing. ZAVlib_v2_load returns the same 134-member table
   as ZAVlib_v6_3_load, so a caller resolving an older name still reaches member 133. */
ZAVLIB_API const ZAVlib_function_table* ZAVlib_v6_load(void);
ZAVLIB_API const ZAVlib_function_table* ZAVlib_v5_load(void);
ZAVLIB_API const ZAVlib_function_table* ZAVlib_v4_5_load(void);
ZAVLIB_API const ZAVlib_function_table* ZAVlib_v4_load(void);
ZAVLIB_API const ZAVlib_function_table* ZAVlib_v3_load(void);
ZAVLIB_API const ZAVlib_function_table* ZAVlib_v2_load(void);

/* This closes the extern "C" block opened before the typedefs. In C both macros are empty. */
ZAVLIB_EXTERN_C_END

#endif
