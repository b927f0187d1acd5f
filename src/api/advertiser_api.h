// In-process entry points of the advertiser families that also take a configuration text (the
// settings the configured server list is read through); no exported function reaches them.
#pragma once

#include "zav_advertiser.h"

ZAVlib_recv_advertiser_instance_t recv_advertiser_create_internal(
    const ZAVlib_recv_advertiser_create_t* settings, const char* config_json);
ZAVlib_send_advertiser_instance_t send_advertiser_create_internal(
    const ZAVlib_send_advertiser_create_t* settings, const char* config_json);
