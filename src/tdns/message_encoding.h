// How discovery-server messages are encoded: the text XORed with the message key from key
// position 0, then Base64. It keeps messages from being read at a glance on the wire; it is not
// encryption. The compatibility probe and the hello texts travel unencoded.
#pragma once

#include <memory>
#include <string>

namespace Processing::ZAV::tDNS::Details {

std::shared_ptr<std::string> encode_message(const std::string& text);

// Never fails: characters outside the Base64 alphabet count as zero bits, and the result may hold
// any byte values when the text was not an encoded message.
std::string decode_message(const std::string& text);

}  // namespace Processing::ZAV::tDNS::Details
