// Writes the binary seed inputs of the fuzz targets into <directory>/<target>/, in each target's
// own record format, made with the library's own sender side (packetizer, parity, Kestrel
// encoder) so that the targets start from inputs that reach delivery, parity recovery and whole
// decodes. The binary seeds in fuzz/corpus/ were written with it (the text targets' seeds there
// are written by hand):
//
//   build/fuzz/fuzz/make_fuzz_seeds fuzz/corpus
//
// The output is the same on every run.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codec/kestrel/kestrel_codec_settings.h"
#include "codec/kestrel/kestrel_stream_encoder.h"
#include "codec/kestrel/kestrel_tables.h"
#include "support/udp_streams.h"
#include "transport/udp_packet.h"
#include "wire/wire_message.h"

namespace {

using bytes = std::vector<uint8_t>;
namespace udp = ZAV_multicast;
namespace kc = Processing::ZAV::Codecs;

std::string root;

void write_seed(const std::string& target, const std::string& name, const bytes& content) {
  const std::string directory = root + "/" + target;
  ::mkdir(root.c_str(), 0755);
  ::mkdir(directory.c_str(), 0755);
  const std::string path = directory + "/" + name;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file || std::fwrite(content.data(), 1, content.size(), file) != content.size() ||
      std::fclose(file) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

bytes pattern(size_t size, uint8_t seed) {
  bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed + 7 * i + (i >> 8));
  return out;
}

// ---- UDP ------------------------------------------------------------------------------------

std::vector<bytes> datagrams_of(const bytes& message, uint16_t& counter, uint32_t stream_id,
                                bool parity) {
  return zav::test::udp_datagrams_of(message, counter, stream_id, parity);
}

void append(std::vector<bytes>& to, const std::vector<bytes>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// fuzz_udp_reassembly: a 16-bit length (datagram length - 7) and the datagram; bit 7 of the
// flags byte asks the target to keep the stream id.
bytes reassembly_records(const std::vector<bytes>& datagrams) {
  bytes out;
  for (bytes d : datagrams) {
    const size_t length = d.size() - udp::udp_header_size;
    out.push_back(static_cast<uint8_t>(length));
    out.push_back(static_cast<uint8_t>(length >> 8));
    d[2] |= 0x80;
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

// fuzz_udp_receive: a control byte (sender, stream id kept), a 16-bit length, the datagram.
// Sequence numbers there count from 128 behind the window's base.
bytes receive_records(const std::vector<bytes>& datagrams, uint8_t control = 0) {
  bytes out;
  for (const bytes& d : datagrams) {
    out.push_back(control);
    out.push_back(static_cast<uint8_t>(d.size()));
    out.push_back(static_cast<uint8_t>(d.size() >> 8));
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

void udp_seeds() {
  constexpr uint32_t reassembly_stream = 0x01020304;
  constexpr uint32_t receive_stream = 0x5a5a0001;

  for (const bool receive : {false, true}) {
    const uint32_t stream = receive ? receive_stream : reassembly_stream;
    const uint16_t start = receive ? 128 : 0;
    auto records = [&](const std::vector<bytes>& d) {
      return receive ? receive_records(d) : reassembly_records(d);
    };
    const std::string target = receive ? "udp_receive" : "udp_reassembly";

    uint16_t counter = start;
    write_seed(target, "one-group", records(datagrams_of(pattern(100, 1), counter, stream, true)));

    // A lost data datagram rebuilt from parity: one in the middle, and the first (its flag then
    // comes from the parity datagram).
    for (const size_t lost : {5u, 0u}) {
      counter = start;
      auto d = datagrams_of(pattern(150, 2), counter, stream, true);
      d.erase(d.begin() + static_cast<std::ptrdiff_t>(lost));
      write_seed(target, "parity-rebuilds-" + std::to_string(lost), records(d));
    }

    // Two groups, out of order, each missing one datagram.
    counter = start;
    auto two = datagrams_of(pattern(21700, 3), counter, stream, true);
    two.erase(two.begin() + 20);
    two.erase(two.begin() + 3);
    std::swap(two[1], two[10]);
    std::swap(two[16], two[2]);
    write_seed(target, "two-groups-lossy", records(two));

    // Two messages back to back, the second without parity and delivered backwards.
    counter = start;
    auto both = datagrams_of(pattern(40, 4), counter, stream, true);
    auto second = datagrams_of(pattern(1000, 5), counter, stream, false);
    append(both, {second.rbegin(), second.rend()});
    write_seed(target, "two-messages", records(both));

    // A message whose datagrams come twice, then one that starts over far ahead.
    counter = start;
    auto twice = datagrams_of(pattern(64, 6), counter, stream, true);
    append(twice, std::vector<bytes>(twice));
    counter = static_cast<uint16_t>(start + (receive ? 9000 : 30000));
    append(twice, datagrams_of(pattern(64, 7), counter, stream, true));
    write_seed(target, "duplicates-and-jump", records(twice));
  }

  // The receive path's own cases: a probe, datagrams too short or of another stream, from the
  // second sender.
  uint8_t probe[udp::udp_header_size];
  udp::make_probe(probe, receive_stream);
  uint16_t counter = 128;
  auto message = datagrams_of(pattern(90, 8), counter, receive_stream, true);
  bytes mixed = receive_records({bytes(probe, probe + sizeof probe), bytes{1, 2, 3}});
  const bytes tail = receive_records(message, 1);
  mixed.insert(mixed.end(), tail.begin(), tail.end());
  const bytes other = receive_records({pattern(40, 9)}, 2);
  mixed.insert(mixed.end(), other.begin(), other.end());
  write_seed("udp_receive", "probe-short-and-second-sender", mixed);
}

// ---- Kestrel --------------------------------------------------------------------------------

struct kestrel_case {
  const char* name;
  uint32_t fourcc;
  int type_index;  // in fuzz_kestrel_decoder's {0, 2, 4, 7, 9}
  int width, height;
  bool alpha;
  int32_t frame_format;
  int32_t receiver_version;  // 1: the legacy engine's regular form
};

bytes encode(const kestrel_case& c) {
  const int stride = 2 * ((c.width + 1) / 2) * 2;
  bytes uyvy(static_cast<size_t>(stride) * c.height);
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < stride; ++x)
      uyvy[static_cast<size_t>(y) * stride + x] = static_cast<uint8_t>(x % 4 == 1 || x % 4 == 3 ? 16 + (3 * x + 5 * y) % 220 : 128 + (x + y) % 64 - 32);
  bytes alpha(static_cast<size_t>(c.width) * c.height, 200);
  kc::kestrel_stream_encoder encoder;
  encoder.configure(0, c.alpha, c.width, c.height, 30, 1, c.frame_format, c.receiver_version,
                    c.fourcc, nullptr);
  bytes out(static_cast<size_t>(kc::kestrel_max_compressed_size(c.width, c.height, c.alpha)));
  const int32_t size = encoder.encode_uyvy(uyvy.data(), stride, c.alpha ? alpha.data() : nullptr,
                                           c.width, c.frame_format, out.data(),
                                           static_cast<int32_t>(out.size()));
  if (size <= 0) {
    std::fprintf(stderr, "make_fuzz_seeds: the %s frame did not encode\n", c.name);
    std::exit(1);
  }
  out.resize(static_cast<size_t>(size));
  return out;
}

void kestrel_seeds() {
  const kestrel_case cases[] = {
      {"ksq2-extended", kc::kestrel_fourcc_ksq2, 1, 48, 32, false, kc::kestrel_progressive, 2},
      {"ksq2-regular", kc::kestrel_fourcc_ksq2, 1, 40, 24, false, kc::kestrel_progressive, 1},
      {"ksq0-odd-size", kc::kestrel_fourcc_ksq0, 0, 37, 19, false, kc::kestrel_progressive, 2},
      {"ksq7-alpha", kc::kestrel_fourcc_ksq7, 3, 32, 16, true, kc::kestrel_progressive, 2},
      {"ksq2-field", kc::kestrel_fourcc_ksq2, 1, 32, 16, false, kc::kestrel_field_0, 2},
  };
  // fuzz_compressed_frame's codes: KSQ2 is 2, KSQ7 3, KSQ0 6.
  auto compressed_code = [](uint32_t fourcc) {
    return fourcc == kc::kestrel_fourcc_ksq2 ? 2 : fourcc == kc::kestrel_fourcc_ksq7 ? 3 : 6;
  };
  for (const kestrel_case& c : cases) {
    const bytes frame = encode(c);
    const bool field = c.frame_format != kc::kestrel_progressive;
    const int picture_height = field ? 2 * c.height : c.height;
    // type, width - 1, height - 1, then depth (bit 0), single fields (bit 1), alpha (bit 2).
    for (const uint8_t depth : {0, 1}) {
      bytes seed{static_cast<uint8_t>(c.type_index), static_cast<uint8_t>(c.width - 1),
                 static_cast<uint8_t>(picture_height - 1),
                 static_cast<uint8_t>(depth | (field ? 2 : 0) | (c.alpha ? 4 : 0))};
      seed.insert(seed.end(), frame.begin(), frame.end());
      write_seed("kestrel_decoder", std::string(c.name) + (depth ? "-16bit" : ""), seed);
    }
    // code and frame format (bits 3-4), width - 1, height - 1.
    bytes seed{static_cast<uint8_t>(compressed_code(c.fourcc) | (field ? 1 << 3 : 0)),
               static_cast<uint8_t>(c.width - 1), static_cast<uint8_t>(c.height - 1)};
    seed.insert(seed.end(), frame.begin(), frame.end());
    write_seed("compressed_frame", c.name, seed);
  }
}

// ---- Messages on a TCP connection -----------------------------------------------------------

bytes message(uint16_t version, uint16_t type, const bytes& type_header, const bytes& payload) {
  zav::reference::wire_header header{version, type, static_cast<uint32_t>(type_header.size()),
                                     static_cast<uint32_t>(payload.size())};
  bytes out(sizeof header);
  std::memcpy(out.data(), &header, sizeof header);
  out.insert(out.end(), type_header.begin(), type_header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

void message_reader_seeds() {
  using namespace zav::reference;
  const std::string xml = "<zav_capabilities ksq_version=\"7\"/>";
  const bytes metadata(xml.begin(), xml.end() + 1);  // with its NUL
  // The first byte picks the direction: 0 from a sender, 1 from a receiver.
  auto seed = [](uint8_t role, std::initializer_list<bytes> messages) {
    bytes out{role};
    for (const bytes& m : messages) out.insert(out.end(), m.begin(), m.end());
    return out;
  };
  write_seed("message_reader", "video-audio-metadata",
             seed(0, {message(7, message_type_video, pattern(57, 1), pattern(300, 2)),
                      message(5, message_type_audio, pattern(33, 3), pattern(64, 4)),
                      message(3, message_type_metadata, bytes(8, 0), metadata)}));
  write_seed("message_reader", "old-versions",
             seed(0, {message(2, message_type_video, pattern(48, 5), pattern(40, 6)),
                      message(1, message_type_audio, pattern(24, 7), pattern(16, 8))}));
  write_seed("message_reader", "from-receiver",
             seed(1, {message(3, message_type_metadata, bytes(8, 0), metadata),
                      message(3, message_type_metadata, bytes(8, 0), metadata)}));
}

// ---- Decoding stages: announced sizes far beyond the payload ----------------------------------

template <typename T>
void put(bytes& b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

// fuzz_recv_decode_stage: settings (bit 0 audio, bits 1-3 video class, bits 4-6 audio class), the
// pass-through mask, layout (bits 1-3; bit 0 fields separately), version, type-header size, then
// the type header and the payload. Class 0 decodes everything.
bytes decode_stage_seed(bool audio, uint8_t layout_index, uint8_t version, const bytes& type_header,
                        const bytes& payload) {
  bytes out{static_cast<uint8_t>(audio ? 1 : 0), 0, static_cast<uint8_t>(layout_index << 1), version,
            static_cast<uint8_t>(type_header.size())};
  out.insert(out.end(), type_header.begin(), type_header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

void decode_stage_seeds() {
  // The small Kestrel frames of kestrel_seeds ("ksq2-extended", "ksq7-alpha") under a header
  // announcing 32768 x 32768.
  for (const bool alpha : {false, true}) {
    const kestrel_case c =
        alpha ? kestrel_case{"ksq7-alpha", kc::kestrel_fourcc_ksq7, 3, 32, 16, true, kc::kestrel_progressive, 2}
              : kestrel_case{"ksq2-extended", kc::kestrel_fourcc_ksq2, 1, 48, 32, false, kc::kestrel_progressive, 2};
    bytes header(57, 0);
    put(header, 0, c.fourcc);
    put(header, 4, int32_t{32768});
    put(header, 8, int32_t{32768});
    put(header, 12, int32_t{30000});
    put(header, 16, int32_t{1001});
    put(header, 20, 1.0f);
    put(header, 28, int32_t{1});
    // UYVY, and BGRA for the frame with alpha (layout indexes 0 and 1).
    write_seed("recv_decode_stage", alpha ? "bomb-kestrel-32768-alpha-bgra" : "bomb-kestrel-32768-uyvy",
               decode_stage_seed(false, alpha ? 1 : 0, 7, header, encode(c)));
  }
  // Four kilobytes of silent peaks announcing 1000 channels of 500000 samples.
  bytes header(33, 0);
  put(header, 0, uint32_t('f' | 'o' << 8 | 'w' << 16 | uint32_t('t') << 24));
  put(header, 4, int32_t{500000});
  put(header, 8, int32_t{1000});
  put(header, 12, int32_t{48000});
  write_seed("recv_decode_stage", "bomb-fowt-1000-channels",
             decode_stage_seed(true, 0, 5, header, bytes(4000, 0)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds <corpus directory>\n");
    return 2;
  }
  root = argv[1];
  udp_seeds();
  kestrel_seeds();
  message_reader_seeds();
  decode_stage_seeds();
  return 0;
}
