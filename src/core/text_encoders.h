// Streaming Base64 (RFC 4648, standard alphabet, "=" padding) and Base85 (digits "!" to "u",
// no "z" abbreviation, no delimiters) encoders and decoders. An object takes its input in pieces,
// returns what complete groups allow and keeps the rest until finish(); after finish() it can be
// used again. One object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Utilities::Encoding {

using bytes = std::vector<uint8_t>;

// Selects the scheme of the factories and one-shot functions: 1 is Base85, anything else Base64.
using encoding_kind = int;
inline constexpr encoding_kind base64_kind = 0;
inline constexpr encoding_kind base85_kind = 1;

// Raised by the decoders for text that no encoder of theirs produces (a character outside the
// alphabet, a Base85 group beyond 32 bits). The decoder is left as it was before the call.
class decode_error : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class IEncoder {
 public:
  virtual ~IEncoder() = default;
  virtual std::string encode(const bytes& data) = 0;
  virtual std::string finish() = 0;
  virtual bool has_pending() const = 0;
};

class IDecoder {
 public:
  virtual ~IDecoder() = default;
  virtual bytes decode(const std::string& text) = 0;
  virtual bytes finish() = 0;
  virtual bool has_pending() const = 0;
};

namespace Base64 {

class encoder final : public IEncoder {
 public:
  std::string encode(const bytes& data) override;
  std::string finish() override;
  bool has_pending() const override { return !pending_.empty(); }

 private:
  bytes pending_;  // at most 2 between calls
};

// "=" is part of the alphabet: it counts as six zero bits and shortens its group's output by one
// byte. Text without padding decodes too; finish() completes the last group.
class decoder final : public IDecoder {
 public:
  bytes decode(const std::string& text) override;
  bytes finish() override;
  bool has_pending() const override { return !pending_.empty(); }

 private:
  std::string pending_;  // at most 3 between calls
};

}  // namespace Base64

namespace Base85 {

class encoder final : public IEncoder {
 public:
  std::string encode(const bytes& data) override;
  std::string finish() override;
  bool has_pending() const override { return !pending_.empty(); }

 private:
  bytes pending_;  // at most 3 between calls
};

class decoder final : public IDecoder {
 public:
  bytes decode(const std::string& text) override;
  bytes finish() override;
  bool has_pending() const override { return !pending_.empty(); }

 private:
  std::string pending_;  // at most 4 between calls
};

}  // namespace Base85

std::unique_ptr<IEncoder> create_encoder(encoding_kind kind);
std::unique_ptr<IDecoder> create_decoder(encoding_kind kind);

// Whole input in one go: the main call followed by finish() when something is pending.
std::string encode(const bytes& data, encoding_kind kind);
bytes decode(const std::string& text, encoding_kind kind);

}  // namespace Utilities::Encoding
