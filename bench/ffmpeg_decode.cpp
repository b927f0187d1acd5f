// The receiver's H.264 path at 1080p: the FFmpeg video decoder (libavcodec opened at run time,
// packets copied with their padding, pictures converted to UYVY by the library's own kernels),
// next to libavcodec linked directly with libswscale converting to UYVY, on the same 30 frames
// (B-frames) made by the ffmpeg tool. Both decode on one thread. Rates are frames per second.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <vector>

#include "codec/codec_holder.h"
#include "ratio_report.h"
#include "support/ffmpeg_fixtures.h"

namespace {

using namespace Processing::ZAV::Codecs;
// Both runs decode the packets of one shared fixture, built on first use, and skip when that
// fixture reports an error. The library run first wraps each packet in the 44-byte header a sender
// adds and hands the payloads to a codec holder. The direct run gives libavcodec padded copies of
// the bare packets. Each iteration opens a fresh decoder, feeds all 30 packets and converts every
// picture it yields into one reused UYVY buffer.
constexpr int w = 1920, h = 1080;

const zav::test::ffmpeg_fixture& stream() {
  // Static, so the fixture is made once and both benchmarks read the same packets.
  static const zav::test::ffmpeg_fixture f = zav::test::make_ffmpeg_fixture(
      {"-f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v 30 -map 0:v -pix_fmt yuv420p",
       "-c:v libx264 -preset veryfast -bf 2 -g 30", "h264", "h264", "-f null"});
  return f;
}

// The packets as a sender frames them: the packet header, then the coded data.
std::vector<std::vector<uint8_t>> payloads() {
  std::vector<std::vector<uint8_t>> out;
  uint16_t sequence = 0;
  for (const auto& p : stream().packets) {
    // The header is zeroed first, so bytes 26 to 31, which no put() writes, stay zero. A 1000-byte
    // packet becomes a 1044-byte payload whose size field holds 1000.
    std::vector<uint8_t> b(44, 0);
    auto put = [&](size_t at, const void* v, size_t n) { std::memcpy(b.data() + at, v, n); };
    const int32_t header = 44;
    const uint32_t code = make_fourcc("H264"), flags = p.keyframe ? 1 : 0,
                   size = uint32_t(p.data.size()), none = 0;
    put(0, &header, 4);
    put(4, &code, 4);
    put(8, &p.pts, 8);
    put(16, &p.dts, 8);
    put(24, &sequence, 2);
    put(32, &flags, 4);
    put(36, &size, 4);
    put(40, &none, 4);
    b.insert(b.end(), p.data.begin(), p.data.end());
    out.push_back(std::move(b));
    ++sequence;
  }
  return out;
}

bool ready(benchmark::State& state) {
  if (stream().error.empty()) return true;
  state.SkipWithError(stream().error.c_str());
  return false;
}

void zav_h264_decode_to_uyvy(benchmark::State& state) {
  if (!ready(state)) return;
  std::vector<std::vector<uint8_t>> packets = payloads();
  std::vector<uint8_t> uyvy(size_t(2) * w * h);
  int64_t pictures = 0;
  for (auto _ : state) {
    // A new holder each iteration means every pass decodes from the first keyframe with no state
    // left from the pass before.
    video_codec_holder_t holder;
    holder.init(codec_flag_allow_ffmpeg, {});
    for (auto& p : packets) {
      video_desc_t in;
      in.set_defaults();
      in.fourcc = make_fourcc("H264");
      in.width = w;
      in.height = h;
      video_desc_t out{};
      if (!holder.process_frame(out, in, p.data(), p.size())) {
        state.SkipWithError("a packet was refused");
        return;
      }
      // Pictures are drained while the description names a format, stopping early if output_frame
      // fails. Each picture overwrites the same buffer, so only the count is kept.
      while (out.fourcc != 0) {
        video_desc_t requested = out;
        requested.fourcc = make_fourcc("UYVY");
        // UYVY has two bytes per pixel: 3840 bytes a row and 4,147,200 for the picture.
        if (!holder.output_frame(out, requested, uyvy.data(), 2 * w)) break;
        ++pictures;
      }
    }
  }
  state.SetItemsProcessed(pictures);
}

void libavcodec_h264_decode_to_uyvy(benchmark::State& state) {
  if (!ready(state)) return;
  const auto& packets = stream().packets;
  // libavcodec reads past a packet's end, so each copy gets AV_INPUT_BUFFER_PADDING_SIZE zero
  // bytes. The size given at 237 stays the unpadded length.
  std::vector<std::vector<uint8_t>> padded;
  for (const auto& p : packets) {
    padded.push_back(p.data);
    padded.back().resize(p.data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  }
  std::vector<uint8_t> uyvy(size_t(2) * w * h);
  // Made once outside the loop, so only the per-picture conversion is timed.
  SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_UYVY422, SWS_POINT,
                                   nullptr, nullptr, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int64_t pictures = 0;
  for (auto _ : state) {
    // Allocated, opened and freed each iteration, to match the fresh holder of the other run.
    AVCodecContext* context = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    avcodec_open2(context, context->codec, nullptr);
    for (size_t i = 0; i < packets.size(); ++i) {
      packet->data = padded[i].data();
      packet->size = int(packets[i].data.size());
      packet->pts = packets[i].pts;
      packet->dts = packets[i].dts;
      packet->flags = packets[i].keyframe ? AV_PKT_FLAG_KEY : 0;
      avcodec_send_packet(context, packet);
      while (avcodec_receive_frame(context, frame) == 0) {
        uint8_t* dst[4] = {uyvy.data()};
        int dst_stride[4] = {2 * w};
        sws_scale(sws, frame->data, frame->linesize, 0, h, dst, dst_stride);
        ++pictures;
      }
    }
    avcodec_free_context(&context);
  }
  // The packet's data points into `padded`, which it does not own, so it is detached before
  // av_packet_free.
  packet->data = nullptr;
  packet->size = 0;
  av_packet_free(&packet);
  av_frame_free(&frame);
  sws_freeContext(sws);
  // The count covers all iterations, so the reported rate is pictures per second.
  state.SetItemsProcessed(pictures);
}

BENCHMARK(zav_h264_decode_to_uyvy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(libavcodec_h264_decode_to_uyvy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  using zav::bench::ratio_report;
  // Pairs the library run with the direct one, so the report gives their ratio.
  ratio_report report(std::vector<ratio_report::pair>{
      {"zav_h264_decode_to_uyvy", "libavcodec_h264_decode_to_uyvy"}});
  return report.run(argc, argv);
}
