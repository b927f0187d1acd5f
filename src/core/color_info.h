// A video frame's colour description (primaries, transfer function, matrix). It travels in the
// frame's XML metadata as one "zav_color_info" element, either as the root or as a child of a
// container root ("zav_metadata_group"), and converts to and from ITU-T H.273 code points for
// codecs.
#pragma once

#include <cstdint>
#include <string>

namespace Processing::ZAV {

enum class color_primaries_t : uint32_t { unspecified = 0, bt_601 = 1, bt_709 = 2, bt_2020 = 3, bt_2100 = 4 };
enum class color_transfer_t : uint32_t {
  unspecified = 0,
  bt_601 = 1,
  bt_709 = 2,
  bt_2020 = 3,
  bt_2100_hlg = 4,
  bt_2100_pq = 5,
};
enum class color_matrix_t : uint32_t { unspecified = 0, bt_601 = 1, bt_709 = 2, bt_2020 = 3, bt_2100 = 4 };

struct h273_color_codes {
  uint16_t colour_primaries = 2;  // 2 is "unspecified" in H.273
  uint16_t transfer_characteristics = 2;
  uint16_t matrix_coefficients = 2;
};

// The element's attribute value of a named value: "bt_709", "bt_2100_pq", ... For a value without
// a name (0 and unknown values) the empty string when empty_if_unspecified, else "unspecified".
std::string color_primaries_name(color_primaries_t value, bool empty_if_unspecified);
std::string color_transfer_name(color_transfer_t value, bool empty_if_unspecified);
std::string color_matrix_name(color_matrix_t value, bool empty_if_unspecified);

// H.273 code points to values; codes without a counterpart give unspecified. Code 9 (BT.2020 /
// BT.2100 primaries and non-constant-luminance matrix) is told apart by the transfer function:
// BT.2100 with HLG or PQ, BT.2020 with a BT.2020 or unknown transfer, unspecified otherwise.
color_transfer_t color_transfer_from_h273(int code);
color_matrix_t color_matrix_from_h273(int code, color_transfer_t transfer);
color_primaries_t color_primaries_from_h273(int code, color_transfer_t transfer);

class color_info {
 public:
  color_info() = default;

  // A record filled by parse_xml.
  static color_info init_from_xml(const char* xml, const char* container);

  // Resets the record, then looks for "zav_color_info" as the root element of the text or, when
  // container is given, as the first such child of a root named exactly container. Attributes
  // are value names or decimal H.273 code points; anything unreadable leaves its value
  // unspecified. False (and not_found set) when the text is null, empty, not XML or lacks the
  // element. Never throws.
  bool parse_xml(const char* xml, const char* container);

  // The element with the named values that are set, in the order primaries, transfer, matrix, on
  // one line; the empty string when nothing is specified.
  std::string to_xml() const;

  // Fills codes with the H.273 code points and returns the primaries' code.
  uint16_t to_h273(h273_color_codes& codes) const;
  void from_h273(const h273_color_codes& codes);

  bool is_hdr() const {
    return transfer_ == color_transfer_t::bt_2100_hlg || transfer_ == color_transfer_t::bt_2100_pq;
  }
  bool is_wide_gamut() const {
    return primaries_ == color_primaries_t::bt_2020 || primaries_ == color_primaries_t::bt_2100;
  }
  // all: every value set; otherwise any of them.
  bool is_specified(bool all) const {
    return all ? has_primaries() && has_transfer() && has_matrix() : has_primaries() || has_transfer() || has_matrix();
  }
  bool has_primaries() const { return primaries_ != color_primaries_t::unspecified; }
  bool has_transfer() const { return transfer_ != color_transfer_t::unspecified; }
  bool has_matrix() const { return matrix_ != color_matrix_t::unspecified; }

  bool not_found() const { return not_found_; }
  color_primaries_t primaries() const { return primaries_; }
  color_transfer_t transfer() const { return transfer_; }
  color_matrix_t matrix() const { return matrix_; }
  void set_primaries(color_primaries_t value) { primaries_ = value; }
  void set_transfer(color_transfer_t value) { transfer_ = value; }
  void set_matrix(color_matrix_t value) { matrix_ = value; }

  // The three values only; not_found does not take part.
  bool operator==(const color_info& other) const {
    return primaries_ == other.primaries_ && transfer_ == other.transfer_ && matrix_ == other.matrix_;
  }
  bool operator!=(const color_info& other) const { return !(*this == other); }

 private:
  bool not_found_ = false;
  color_primaries_t primaries_ = color_primaries_t::unspecified;
  color_transfer_t transfer_ = color_transfer_t::unspecified;
  color_matrix_t matrix_ = color_matrix_t::unspecified;
};

// True when the metadata carries a colour element whose transfer function is HLG or PQ.
bool metadata_has_hdr_color_info(const char* xml, const char* container);

}  // namespace Processing::ZAV
