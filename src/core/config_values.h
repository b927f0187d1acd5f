// What readers apply to configuration values: list splitting, integer reading, the machine name
// and the probe that decides whether the QUIC transport can run here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/config_store.h"

namespace Processing::ZAV::Config {

// Items of a comma-separated list. Blanks and commas between items are skipped; an item that
// starts with a double quote runs to the next double quote (commas inside stay, the quotes go);
// any other item runs to the next comma and keeps its inner and trailing blanks. Empty items are
// dropped; an unclosed quoted item keeps what it holds. `a, b ,"c,d"` gives "a", "b " and "c,d".
std::vector<std::string> split_list(const char* text, std::size_t length);
std::vector<std::string> split_list_cstr(const char* text);
std::vector<std::string> split_list_string(const std::string& text);

// The pieces between separators, empty ones kept, nothing trimmed: "a,,b" gives "a", "" and "b";
// an empty text gives no piece.
std::vector<std::string> split_on_char(const std::string& text, char separator);

// The standard string-to-int reading used for integer values: leading white space, a sign, the
// digits up to the first other character ("12abc" is 12). false when there is no digit or the
// number does not fit 32 bits.
bool to_int32(const char* text, int32_t& value);

// "zav.machinename" of the store's chain, else the host name; upper case, "(" and ")" removed.
// The machine part of every source name "MACHINE (name)".
std::string machine_name(const config_store* store);

// For "zav.rudp.send.enable" and "zav.rudp.recv.enable": whether the kernel offers UDP
// segmentation offload, which the QUIC transport needs; probed on every call. true for any other
// key.
bool rudp_supported(const std::string& key);

}  // namespace Processing::ZAV::Config
