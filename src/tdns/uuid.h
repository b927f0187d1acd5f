// Identities of the discovery-server protocol: random version-4 UUIDs that name sources,
// receivers, inputs and the endpoints of control and monitor requests. The all-zero value means
// "no identifier"; it is what parsing gives for any text it does not accept.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace Processing::ZAV::tDNS {

// The 16 bytes in text order: byte 0 is the first two hexadecimal digits of the text form.
using uuid = std::array<uint8_t, 16>;

// Version 4 with the RFC 4122 variant (byte 6 high nibble 4, byte 8 top bits 10). Zero is not
// valid.
bool uuid_is_valid_v4(const uuid& id);
bool uuid_equal(const uuid& a, const uuid& b);
// Byte-wise order of the unsigned bytes from byte 0: the order of every map keyed by an identity.
bool uuid_less(const uuid& a, const uuid& b);
void uuid_assign(uuid& to, const uuid& from);

// A fresh random identity, valid version 4.
uuid uuid_generate_v4();

// Lower-case 8-4-4-4-12 text, 36 characters.
std::string uuid_to_string(const uuid& id);

// The whole text must be the 8-4-4-4-12 form of a version-4 identity with the RFC 4122 variant
// (digits in either case, nothing before or after); anything else gives the zero value. So a
// result that is not zero is always a valid version-4 identity.
uuid uuid_from_string(const std::string& text);

// 63 random characters from letters and digits: the form of a listener identity. Safe to call
// from several threads.
std::string random_id_text();

// Orders identities for std::map and std::set.
struct uuid_order {
  bool operator()(const uuid& a, const uuid& b) const { return uuid_less(a, b); }
};

}  // namespace Processing::ZAV::tDNS
