#include "codec/kestrel/kestrel_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/kestrel_frame_builder.h"

namespace {

using namespace Processing::ZAV::Codecs;
using namespace zav::test::kestrel;

// Output planes with canaries after them: depth 0 UYVY (+ 8-bit alpha), depth 16 P216 (+ PA16).
struct output {
  int width, height, depth;
  bool alpha;
  int32_t stride0, stride1, stride2;
  std::vector<uint8_t> p0, p1, p2;
  static constexpr uint8_t background = 0x3C;
  static constexpr size_t slack = 64;

  output(int w, int h, int d, bool with_alpha) : width(w), height(h), depth(d), alpha(with_alpha) {
    const int pairs = (w + 1) / 2;
    stride0 = d ? 2 * w + 6 : 4 * pairs + 4;  // padded strides show writes past a line
    stride1 = d ? 4 * pairs + 2 : 0;
    stride2 = d ? 2 * w + 2 : w + 3;
    p0.assign(size_t(stride0) * h + slack, background);
    p1.assign(size_t(stride1) * h + slack, background);
    p2.assign(size_t(stride2) * h + slack, background);
  }
  bool decode(kestrel_decoder_t& ctx, const std::vector<uint8_t>& frame) {
    return kestrel_decoder_decode(&ctx, frame.data(), frame.size(), p0.data(), stride0,
                                  depth ? p1.data() : nullptr, stride1,
                                  alpha ? p2.data() : nullptr, stride2, depth);
  }
  bool canaries_intact() const {
    for (const auto* p : {&p0, &p1, &p2}) {
      for (size_t i = p->size() - slack; i < p->size(); ++i) {
        if ((*p)[i] != background) return false;
      }
    }
    return true;
  }
  unsigned u16(const std::vector<uint8_t>& p, size_t at) const { return p[at] | p[at + 1] << 8; }
};

// Compares the lines `first, first + step, ...` of the output with a model pass.
void expect_matches(const model_picture& m, int type, const output& o, int first = 0,
                    int step = 1, const std::string& what = "") {
  const bool has_alpha = kestrel_type_has_alpha(type);
  int mismatches = 0;
  for (int y = 0; y < m.height && mismatches < 5; ++y) {
    const int line = first + y * step;
    for (int x = 0; x < m.width; ++x) {
      if (!m.written(x, y)) continue;
      auto check = [&](unsigned got, int want, const char* plane) {
        if (got != static_cast<unsigned>(want) && ++mismatches <= 5) {
          ADD_FAILURE() << what << " " << plane << " at (" << x << ", " << y << "): got " << got
                        << ", want " << want;
        }
      };
      const int luma = m.y[size_t(y) * m.width + x];
      const int alpha = has_alpha ? m.a[size_t(y) * m.width + x] : -1;
      const int pair = x & ~1;
      const int cb = chroma_of_pair(m, m.cb, type, pair, y);
      const int cr = chroma_of_pair(m, m.cr, type, pair, y);
      if (o.depth == 0) {
        const size_t at = size_t(line) * o.stride0 + 2 * size_t(x);
        check(o.p0[at + 1], luma, "Y");
        check(o.p0[at - 2 * (x & 1)], cb, "U");
        check(o.p0[at - 2 * (x & 1) + 2], cr, "V");
        if (o.alpha) check(o.p2[size_t(line) * o.stride2 + x], has_alpha ? alpha : 255, "A");
      } else {
        check(o.u16(o.p0, size_t(line) * o.stride0 + 2 * size_t(x)), luma << 5, "Y16");
        const size_t c = size_t(line) * o.stride1 + 2 * size_t(pair);
        check(o.u16(o.p1, c), cb << 5, "Cb16");
        check(o.u16(o.p1, c + 2), cr << 5, "Cr16");
        if (o.alpha) {
          check(o.u16(o.p2, size_t(line) * o.stride2 + 2 * size_t(x)),
                has_alpha ? alpha << 5 : 65535, "A16");
        }
      }
    }
  }
}

// A picture with a distinct DC per block and, where `ac` is set, a few AC pairs of every kind:
// short codes, long codes and pairs that need the escape.
macroblock_source varied(int type, bool ac, uint32_t seed = 1) {
  return [=](int pass, int row, int column) {
    macroblock_spec mb;
    const int n = kestrel_blocks_per_macroblock(type);
    for (int i = 0; i < n; ++i) {
      block_spec b;
      const uint32_t h = (seed * 2654435761u) ^ (pass * 7919u + row * 104729u + column * 1299709u +
                                                 i * 15485863u);
      b.dc = 150 + static_cast<int>((h >> 3) % 1700);
      if (ac && (h % 3) != 0) {
        b.ac = {{0, 3}, {1, -1}, {4, 2}, {0, -22}, {2, 9}, {3, 48}, {10, -1}};
        if (h % 5 == 0) b.ac.push_back({17, 1});
      }
      mb.blocks.push_back(b);
    }
    return mb;
  };
}

struct geometry_case {
  const char* name;
  int type, width, height;  // height: the frame's lines
  bool interleaved, extended, ac, alpha_plane;
  int depth;
};

class kestrel_decoder_geometry : public ::testing::TestWithParam<geometry_case> {};

TEST_P(kestrel_decoder_geometry, decodes_what_the_model_renders) {
  const geometry_case& g = GetParam();
  frame_layout f;
  f.type = g.type;
  f.width = g.width;
  f.height = g.interleaved ? g.height / 2 : g.height;
  const auto source = varied(g.type, g.ac);
  const auto frame = g.extended ? build_extended(f, source) : build_regular(f, source, g.interleaved);

  kestrel_decoder_t ctx;
  ASSERT_TRUE(kestrel_decoder_create(&ctx, g.type, g.width, g.height, true));
  output o(g.width, g.height, g.depth, g.alpha_plane);
  EXPECT_TRUE(o.decode(ctx, frame));
  EXPECT_TRUE(o.canaries_intact());
  if (g.interleaved) {
    expect_matches(render(f, source, 0, false, g.depth), g.type, o, 0, 2, "field 0");
    expect_matches(render(f, source, 1, false, g.depth), g.type, o, 1, 2, "field 1");
  } else {
    expect_matches(render(f, source, 0, g.extended, g.depth), g.type, o);
  }
  kestrel_decoder_destroy(&ctx);
}

const geometry_case geometry_cases[] = {
    {"ksq2_16x16_dc_only", 2, 16, 16, false, false, false, false, 0},
    {"ksq2_two_rows", 2, 16, 32, false, false, true, false, 0},
    {"ksq0_partial_row", 0, 48, 40, false, false, true, false, 0},
    {"ksq0_16bit", 0, 32, 24, false, false, true, true, 16},
    {"ksq2_alpha_fill_8bit", 2, 32, 16, false, false, true, true, 0},
    {"ksq2_alpha_fill_16bit", 2, 32, 16, false, false, true, true, 16},
    {"ksq7_alpha", 7, 48, 48, false, false, true, true, 0},
    {"ksq7_alpha_16bit", 7, 40, 20, false, false, true, true, 16},
    {"ksq4_16bit", 4, 32, 32, false, false, true, false, 16},
    {"ksq9_8bit", 9, 40, 24, false, false, true, true, 0},
    {"edge_column_8", 2, 40, 40, false, false, true, false, 0},
    {"edge_column_odd_width", 2, 37, 24, false, false, true, true, 16},
    {"interleaved", 2, 40, 72, true, false, true, true, 0},
    {"interleaved_1080_rows", 2, 32, 1080, true, false, false, false, 0},
    {"progressive_1080_rows", 0, 24, 1080, false, false, false, false, 16},
    {"extended", 2, 48, 40, false, true, true, false, 0},
    {"extended_odd_width", 7, 37, 20, false, true, true, true, 16},
    {"extended_ksq9", 9, 32, 16, false, true, true, true, 0},
    {"extended_68_rows", 2, 16, 1080, false, true, false, false, 0},
    {"extended_2_rows", 0, 16, 32, false, true, true, false, 0},
};

INSTANTIATE_TEST_SUITE_P(cases, kestrel_decoder_geometry, ::testing::ValuesIn(geometry_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The extended form's skip syntax: skip runs of every length (through an odd width's last
// macroblock and in a row of 8 lines), block-mode codes, short DC and the alpha-flat bit; with
// alpha blocks, and without them in 4:2:2 and 4:2:0, where skipped runs are written as runs of
// one UYVY pixel pair.
TEST(kestrel_decoder, skip_syntax_and_block_modes) {
  for (const auto& [type, short_dc] :
       {std::pair{7, false}, {7, true}, {2, false}, {2, true}, {0, true}}) {
    SCOPED_TRACE("type " + std::to_string(type));
    frame_layout f;
    f.type = type;
    f.width = 16 * 70 + 5;
    f.height = 24;
    f.short_dc = short_dc;
    const auto base = varied(type, true, 9);
    const macroblock_source source = [&](int pass, int row, int column) {
      macroblock_spec mb = base(pass, row, column);
      // Row 0: 67 skipped, coded, then skipped to the row's end. Row 1: alternating.
      mb.skipped = row == 0 ? (column < 67 || column > 67) : column % 3 == 1;
      mb.prefixes = column % 2 == 0;
      mb.alpha_flat = column % 4 == 0;
      for (size_t i = 0; i < mb.blocks.size(); ++i) {
        auto& b = mb.blocks[i];
        if (short_dc) b.dc = b.dc / 8;
        b.mode = static_cast<block_mode>((column + i) % 3);
        if (i % 4 == 1) b.ac.clear();
      }
      return mb;
    };
    const auto frame = build_extended(f, source);
    kestrel_decoder_t ctx;
    ASSERT_TRUE(kestrel_decoder_create(&ctx, type, f.width, f.height, true));
    for (int depth : {0, 16}) {
      output o(f.width, f.height, depth, true);
      EXPECT_TRUE(o.decode(ctx, frame));
      EXPECT_TRUE(o.canaries_intact());
      expect_matches(render(f, source, 0, true, depth), type, o, 0, 1,
                     short_dc ? "short DC" : "full DC");
    }
    kestrel_decoder_destroy(&ctx);
  }
}

// Coefficients that only the escape can carry, and table pairs written as escapes.
TEST(kestrel_decoder, escape_coded_coefficients) {
  frame_layout f;
  f.type = 2;
  f.width = 16;
  f.height = 16;
  const macroblock_source source = [](int, int, int) {
    macroblock_spec mb;
    for (int i = 0; i < 8; ++i) {
      block_spec b;
      b.dc = 900 + 30 * i;
      b.ac = {{5, -1}, {0, 2047}, {40, -2048}, {14, 0}};  // the last lands on position 63
      b.escape_all = i % 2 == 0;
      mb.blocks.push_back(b);
    }
    return mb;
  };
  const auto frame = build_regular(f, source);
  kestrel_decoder_t ctx;
  ASSERT_TRUE(kestrel_decoder_create(&ctx, 2, 16, 16, true));
  for (int depth : {0, 16}) {
    output o(16, 16, depth, false);
    EXPECT_TRUE(o.decode(ctx, frame));
    expect_matches(render(f, source, 0, false, depth), 2, o);
  }
  kestrel_decoder_destroy(&ctx);
}

// The AC decoder takes escapes by one of two forms, chosen per piece of the pass from the
// escapes it counted in an earlier frame and counted again every 32 frames. Whatever form a
// piece holds, a frame decodes as the model renders it, and damage is found: frames dense in
// escapes, frames with none and damaged frames follow each other on one decoder, through a
// count, frames in the escapes-in-run form and a recount, in both frame forms.
TEST(kestrel_decoder, escape_forms_follow_the_picture) {
  frame_layout f;
  f.type = 2;
  f.width = 48;
  f.height = 64;
  const macroblock_source dense = [](int, int row, int column) {
    macroblock_spec mb;
    for (int i = 0; i < 8; ++i) {
      block_spec b;
      b.dc = 700 + 40 * i + 9 * row + column;
      b.ac = {{0, 300 + row}, {2, -1}, {1, -900}, {6, 2}, {3, 77 - column}, {9, -1}};
      b.escape_all = (row + i) % 3 == 0;
      mb.blocks.push_back(b);
    }
    return mb;
  };
  const macroblock_source plain = [](int, int row, int column) {
    macroblock_spec mb;
    for (int i = 0; i < 8; ++i) {
      block_spec b;
      b.dc = 1200 - 30 * i + row - column;
      b.ac = {{0, 3}, {1, -1}, {4, 2}, {2, 9}};
      mb.blocks.push_back(b);
    }
    return mb;
  };
  // One block's escape runs past position 63 in the last row.
  const macroblock_source damaged = [&](int pass, int row, int column) {
    macroblock_spec mb = dense(pass, row, column);
    if (row == 3 && column == 2) {
      mb.blocks[5].ac = {{40, 1}, {30, 1}};
      mb.blocks[5].escape_all = true;
    }
    return mb;
  };
  for (const bool extended : {false, true}) {
    auto build = [&](const macroblock_source& s) {
      return extended ? build_extended(f, s) : build_regular(f, s);
    };
    struct frame_kind {
      const char* name;
      macroblock_source source;
      std::vector<uint8_t> frame;
      bool ok;
    };
    const frame_kind kinds[] = {{"dense", dense, build(dense), true},
                                {"plain", plain, build(plain), true},
                                {"damaged", damaged, build(damaged), false}};
    // 0 dense, 1 plain, 2 damaged: a count, the in-run form, a recount after 32 frames that
    // keeps it, plain frames in it until the next recount leaves it, and back.
    std::vector<int> order = {0, 0, 2, 0, 1, 0};
    for (int i = 0; i < 30; ++i) order.push_back(0);
    for (int i = 0; i < 34; ++i) order.push_back(i == 10 ? 2 : 1);
    for (int i = 0; i < 4; ++i) order.push_back(i % 2 == 0 ? 0 : 2);
    kestrel_decoder_t ctx;
    ASSERT_TRUE(kestrel_decoder_create(&ctx, 2, f.width, f.height, true));
    for (size_t n = 0; n < order.size(); ++n) {
      const frame_kind& k = kinds[order[n]];
      output o(f.width, f.height, 0, false);
      const std::string what = std::string(extended ? "extended " : "regular ") + k.name +
                               " frame " + std::to_string(n);
      ASSERT_EQ(k.ok, o.decode(ctx, k.frame)) << what;
      ASSERT_TRUE(o.canaries_intact()) << what;
      if (k.ok) expect_matches(render(f, k.source, 0, extended, 0), 2, o, 0, 1, what);
      // The form itself: taken on the dense picture from the second frame, kept by its
      // recount, and left by the recount that first sees the plain picture.
      if (n == 1 || n == 34 || n == 66) {
        for (int piece = 0; piece < 4; ++piece) {
          EXPECT_EQ(n != 66, ctx.piece_forms[0][piece].escapes_in_run != 0)
              << what << " piece " << piece;
        }
      }
    }
    kestrel_decoder_destroy(&ctx);
  }
}

TEST(kestrel_decoder, quality_codes_select_the_weights) {
  frame_layout f;
  f.type = 2;
  f.width = 32;
  f.height = 16;
  const auto source = varied(2, true);
  kestrel_decoder_t ctx;
  ASSERT_TRUE(kestrel_decoder_create(&ctx, 2, 32, 16, true));
  EXPECT_EQ(96, ctx.cached_quality);
  // Code 30 stands for quality 80, like code 80; code 100 leaves the DC alone.
  for (uint8_t code : {uint8_t{30}, uint8_t{80}, uint8_t{100}, uint8_t{52}}) {
    f.quality_code = code;
    output o(32, 16, 0, false);
    EXPECT_TRUE(o.decode(ctx, build_regular(f, source)));
    EXPECT_EQ(kestrel_quality_from_code(code), ctx.cached_quality);
    EXPECT_EQ(code == 100 ? 0 : 16 * (100 - kestrel_quality_from_code(code)), ctx.weights[1]);
    expect_matches(render(f, source, 0, false, 0), 2, o, 0, 1, std::to_string(code));
  }
  kestrel_decoder_destroy(&ctx);
}

// With 32 bits or fewer left in slice 3 after its rows, the edge column keeps what it held.
TEST(kestrel_decoder, edge_column_needs_more_than_32_bits) {
  frame_layout f;
  f.type = 2;
  f.width = 24;
  f.height = 16;
  const auto source = varied(2, false);
  std::vector<uint8_t> frame = {80, 4, 0, 0};
  put_regular_pass(frame, f, 0, source, false);
  // Slice 3 holds no rows here (one macroblock row): append 4 zero bytes to it, so 32 bits remain.
  const size_t s3 = 4 + (frame[4] | frame[5] << 8) + 3 + 3;  // slices 1 and 2 are 3 bytes
  ASSERT_EQ(3, frame[s3]);
  frame[s3] = 7;
  frame.insert(frame.end(), 4, 0);
  kestrel_decoder_t ctx;
  ASSERT_TRUE(kestrel_decoder_create(&ctx, 2, 24, 16, true));
  output o(24, 16, 0, false);
  EXPECT_TRUE(o.decode(ctx, frame));
  expect_matches(render(f, source, 0, false, 0, false), 2, o);
  for (int y = 0; y < 16; ++y) {
    for (int b = 32; b < 48; ++b) ASSERT_EQ(output::background, o.p0[y * o.stride0 + b]);
  }
  kestrel_decoder_destroy(&ctx);
}

TEST(kestrel_decoder, single_fields_decode_into_a_field_buffer) {
  frame_layout f;
  f.type = 2;
  f.width = 32;
  f.height = 20;  // field height
  const auto source = varied(2, true);
  auto frame = build_regular(f, source, true);
  kestrel_decoder_t ctx;
  ASSERT_TRUE(kestrel_decoder_create(&ctx, 2, 32, 40, false));
  output field0(32, 20, 0, false), field1(32, 20, 0, false);
  EXPECT_TRUE(kestrel_decoder_decode_pass(&ctx, frame.data(), frame.size(), field0.p0.data(),
                                          field0.stride0, nullptr, 0, nullptr, 0, 0, 0));
  EXPECT_TRUE(kestrel_decoder_decode_pass(&ctx, frame.data(), frame.size(), field1.p0.data(),
                                          field1.stride0, nullptr, 0, nullptr, 0, 1, 0));
  expect_matches(render(f, source, 0, false, 0), 2, field0, 0, 1, "field 0");
  expect_matches(render(f, source, 1, false, 0), 2, field1, 0, 1, "field 1");
  EXPECT_TRUE(field0.canaries_intact() && field1.canaries_intact());
  kestrel_decoder_destroy(&ctx);
}

TEST(kestrel_decoder, high_bit_depth_flag) {
  frame_layout f;
  f.quality_code = 199;
  const auto source = varied(2, false);
  const auto ext = build_extended(f, source, true);
  EXPECT_TRUE(kestrel_is_high_bit_depth(ext.data(), ext.size()));
  EXPECT_FALSE(kestrel_is_high_bit_depth(ext.data(), 6));  // too short to hold byte 6
  f.quality_code = 80;
  auto reg = build_regular(f, source);
  EXPECT_FALSE(kestrel_is_high_bit_depth(reg.data(), reg.size()));
  reg[reg.size() - 5] |= 4;
  EXPECT_TRUE(kestrel_is_high_bit_depth(reg.data(), reg.size()));
  reg.back() = 'X';  // no trailer tag
  EXPECT_FALSE(kestrel_is_high_bit_depth(reg.data(), reg.size()));
  EXPECT_FALSE(kestrel_is_high_bit_depth(reg.data(), 15));
}

TEST(kestrel_decoder, create_and_decode_refuse_bad_arguments) {
  kestrel_decoder_t ctx;
  for (int type : {1, 3, 5, 6, 8, 10, -1}) EXPECT_FALSE(kestrel_decoder_create(&ctx, type, 16, 16, true));
  EXPECT_FALSE(kestrel_decoder_create(&ctx, 2, 0, 16, true));
  EXPECT_FALSE(kestrel_decoder_create(&ctx, 2, 16, 70000, true));
  ASSERT_TRUE(kestrel_decoder_create(&ctx, 2, 16, 16, true));
  frame_layout f;
  const auto frame = build_regular(f, varied(2, false));
  output o(16, 16, 0, false);
  uint8_t* p = o.p0.data();
  EXPECT_FALSE(kestrel_decoder_decode(&ctx, frame.data(), frame.size(), p, o.stride0, nullptr, 0,
                                      nullptr, 0, 8));  // depth
  EXPECT_FALSE(kestrel_decoder_decode(&ctx, frame.data(), frame.size(), p, o.stride0, nullptr, 0,
                                      nullptr, 0, 16));  // no chroma plane
  EXPECT_FALSE(kestrel_decoder_decode(&ctx, frame.data(), frame.size(), nullptr, 0, nullptr, 0,
                                      nullptr, 0, 0));
  EXPECT_FALSE(kestrel_decoder_decode(&ctx, frame.data(), 3, p, o.stride0, nullptr, 0, nullptr, 0, 0));
  EXPECT_TRUE(kestrel_decoder_available());
  kestrel_decoder_destroy(&ctx);
  kestrel_decoder_destroy(&ctx);  // twice is harmless
}

// Damaged frames: each is refused, and nothing is written outside the planes.
TEST(kestrel_decoder, damaged_frames_fail_cleanly) {
  frame_layout f;
  f.type = 2;
  f.width = 16;
  f.height = 16;
  auto one_block = [&](std::vector<std::pair<int, int>> ac, bool escape) {
    return build_regular(f, [=](int, int, int) {
      macroblock_spec mb;
      for (int i = 0; i < 8; ++i) {
        block_spec b;
        if (i == 0) {
          b.ac = ac;
          b.escape_all = escape;
        }
        mb.blocks.push_back(b);
      }
      return mb;
    });
  };
  const auto good = one_block({}, false);
  std::vector<std::pair<std::string, std::vector<uint8_t>>> frames = {
      {"escape run 63", one_block({{63, 5}}, true)},
      {"position past 63", one_block({{40, 1}, {30, 1}}, true)},
      {"table code past 63", one_block({{50, 1}, {13, 1}, {0, 1}}, false)},
  };
  auto bad = good;
  bad[4] = 0xFF;  // slice 0 longer than the frame
  frames.push_back({"slice length", bad});
  bad = good;
  bad[4] = 2;  // slice length below its own field
  bad[5] = bad[6] = 0;
  frames.push_back({"short slice length", bad});
  bad = good;
  bad[1] = 0xF0;  // pass field points past the frame
  frames.push_back({"pass field", bad});
  bad = std::vector<uint8_t>(good.begin(), good.begin() + 10);
  frames.push_back({"truncated", bad});
  // Twelve zero bits where an AC code is due: the luma size code "100" (size 0), then zeros.
  bad = {80, 4, 0, 0, 9, 0, 0, 0x01, 0, 0, 3, 0, 0, 3, 0, 0, 3, 0, 0};
  frames.push_back({"twelve zero bits", bad});

  kestrel_decoder_t ctx;
  ASSERT_TRUE(kestrel_decoder_create(&ctx, 2, 16, 16, true));
  output ok(16, 16, 0, false);
  EXPECT_TRUE(ok.decode(ctx, good));
  for (const auto& [name, frame] : frames) {
    output o(16, 16, 0, false);
    EXPECT_FALSE(o.decode(ctx, frame)) << name;
    EXPECT_TRUE(o.canaries_intact()) << name;
  }
  kestrel_decoder_destroy(&ctx);
}

// A skip run longer than the macroblocks left in its row, through its last code or through its
// continuation codes: the row is clipped at its end, as a run of the exact length would leave
// it, and the frame is reported damaged. Runs that end exactly at the row's end are intact.
TEST(kestrel_decoder, skip_run_past_the_row_end_is_damage) {
  struct run_case {
    int columns, run;
    bool intact;
  };
  const run_case cases[] = {{3, 3, true},   {3, 4, false},  {3, 30, false},
                            {20, 31, false}, {31, 31, true}, {31, 62, false}};
  for (const auto& c : cases) {
    frame_layout f;
    f.type = 2;
    f.width = 16 * c.columns;
    f.height = 32;
    const macroblock_source all_skipped = [&](int pass, int row, int column) {
      macroblock_spec mb = varied(2, true)(pass, row, column);
      mb.skipped = true;
      return mb;
    };
    // The header of a well-formed frame, then two rows that each hold one skip run.
    std::vector<uint8_t> frame = build_extended(f, all_skipped);
    frame.resize(8);
    for (int row = 0; row < 2; ++row) {
      bit_sink chunk;
      chunk.put(0, 24);
      int n = c.run;
      for (; n > 30; n -= 31) chunk.put(0, 5);
      chunk.put(kestrel_skip_run_code(n));
      chunk.align();
      put24(chunk.bytes(), 0, static_cast<uint32_t>(chunk.bytes().size()));
      frame.insert(frame.end(), chunk.bytes().begin(), chunk.bytes().end());
    }
    const std::string what = std::to_string(c.columns) + " columns, run " + std::to_string(c.run);
    kestrel_decoder_t ctx;
    ASSERT_TRUE(kestrel_decoder_create(&ctx, 2, f.width, f.height, true));
    output o(f.width, f.height, 0, false);
    EXPECT_EQ(c.intact, o.decode(ctx, frame)) << what;
    EXPECT_TRUE(o.canaries_intact()) << what;
    expect_matches(render(f, all_skipped, 0, true, 0), 2, o, 0, 1, what);
    kestrel_decoder_destroy(&ctx);
  }
}

// Random mutations and truncations of valid frames of every form never read or write out of
// bounds (the sanitizers watch) and never hang.
TEST(kestrel_decoder, mutated_frames_stay_in_bounds) {
  std::mt19937_64 rng(5);
  struct source_frame {
    int type, width, height;
    std::vector<uint8_t> bytes;
  };
  std::vector<source_frame> sources;
  for (bool extended : {false, true}) {
    for (int type : {0, 2, 7, 9}) {
      frame_layout f;
      f.type = type;
      f.width = 37;
      f.height = 35;
      const auto src = varied(type, true, static_cast<uint32_t>(type + 1));
      sources.push_back({type, f.width, f.height,
                         extended ? build_extended(f, src) : build_regular(f, src)});
    }
  }
  for (int iteration = 0; iteration < 3000; ++iteration) {
    const auto& s = sources[rng() % sources.size()];
    std::vector<uint8_t> frame = s.bytes;
    const int mutations = 1 + static_cast<int>(rng() % 4);
    for (int m = 0; m < mutations; ++m) {
      switch (rng() % 4) {
        case 0: frame[rng() % frame.size()] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 1: frame[rng() % frame.size()] = static_cast<uint8_t>(rng()); break;
        case 2: frame.resize(1 + rng() % frame.size()); break;
        default: frame[rng() % std::min<size_t>(frame.size(), 12)] = static_cast<uint8_t>(rng());
      }
    }
    // An exact-size heap copy, so that ASan sees any read past the end.
    std::vector<uint8_t> exact(frame.begin(), frame.end());
    kestrel_decoder_t ctx;
    ASSERT_TRUE(kestrel_decoder_create(&ctx, s.type, s.width, s.height, iteration % 5 != 0));
    const int depth = iteration % 2 ? 16 : 0;
    output o(s.width, s.height, depth, true);
    o.decode(ctx, exact);
    kestrel_decoder_decode_pass(&ctx, exact.data(), exact.size(), o.p0.data(), o.stride0,
                                o.p1.data(), o.stride1, o.p2.data(), o.stride2, 1, depth);
    ASSERT_TRUE(o.canaries_intact()) << "iteration " << iteration;
    kestrel_decoder_destroy(&ctx);
  }
}

}  // namespace
