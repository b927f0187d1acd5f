/*
 * libzav: live video, audio and metadata over IP networks with low latency.
 *
 * The public C interface. Every family of exported functions has its own header; this one
 * includes them all. The headers compile as C99 and as C++.
 *
 * Conventions that hold for every function unless its own comment says otherwise:
 *  - Handles are opaque pointers built by a family's create function and deleted by its destroy
 *    function; a create function returns NULL on failure.
 *  - A function given a NULL handle does nothing and returns false, 0 or NULL.
 *  - Frames and strings that the library hands out belong to the library until they are given
 *    back through the family's free functions.
 *  - Times are 64-bit counts of 100-nanosecond units.
 */
#ifndef ZAV_H
#define ZAV_H

#include "zav_lib.h"
#include "zav_structs.h"
#include "zav_recv.h"
#include "zav_find.h"
#include "zav_send.h"
#include "zav_util.h"
#include "zav_framesync.h"
#include "zav_advertiser.h"
#include "zav_listener.h"
#include "zav_function_table.h"

#endif
