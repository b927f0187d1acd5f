/*
 * Implements the colour record. Name tables translate enum values to and from the element's
 * attribute text, and switch tables translate them to and from H.273 code points. parse_xml and
 * to_xml read and write the "zav_color_info" element. Matrix and primaries code 9 is resolved
 * through the transfer value, so parse_xml and from_h273 both settle transfer before the other
 * two. XML attributes holding numbers go through the same from_h273 functions as codec codes, so
 * equal codes give equal values on both paths.
 */
#include "core/color_info.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/xml_parse.h"

namespace Processing::ZAV {

namespace {

constexpr char element_name[] = "zav_color_info";

// Names of values 1.. in order; index 0 is the unspecified value.
constexpr const char* primaries_names[] = {"unspecified", "bt_601", "bt_709", "bt_2020", "bt_2100"};
// Six entries, not five: HLG and PQ are separate transfer values 4 and 5, while primaries and
// matrix share a single bt_2100 at 4.
constexpr const char* transfer_names[] = {"unspecified", "bt_601", "bt_709", "bt_2020", "bt_2100_hlg", "bt_2100_pq"};
constexpr const char* matrix_names[] = {"unspecified", "bt_601", "bt_709", "bt_2020", "bt_2100"};

template <size_t N>
std::string name_of(const char* const (&names)[N], uint32_t value, bool empty_if_unspecified) {
  // Example: transfer 5 with N = 6 gives "bt_2100_pq"; 6 or any larger value falls back like 0.
  if (value >= 1 && value < N) return names[value];
  return empty_if_unspecified ? std::string() : std::string(names[0]);
}

// The named value whose text equals the attribute's, or nullopt.
template <size_t N>
std::optional<uint32_t> value_named(const char* const (&names)[N], std::string_view text) {
  // Starting at 1 leaves the text "unspecified" unmatched; code_point then finds no digits, so the
  // value stays unspecified.
  for (uint32_t value = 1; value < N; ++value) {
    if (text == names[value]) return value;
  }
  return std::nullopt;
}

// A decimal code point as the standard conversion reads it: leading blanks and a sign allowed,
// anything may trail; nullopt without digits or outside int.
std::optional<int> code_point(std::string_view text) {
  const std::string copy(text);  // the parse does not terminate attribute values
  const char* start = copy.c_str();
  char* end = nullptr;
  errno = 0;
  // Example: "  +16abc" reads 16; "abc" leaves end at start.
  const long value = std::strtol(start, &end, 10);
  // Where long is wider than int, "3000000000" parses without ERANGE but fails the int range
  // check, giving nullopt.
  if (end == start || errno == ERANGE || value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

std::string_view name_view(const rapidxml::xml_base<char>* item) { return {item->name(), item->name_size()}; }

// The value of the first attribute of that name; empty when it is absent.
std::string_view attribute(const rapidxml::xml_node<char>* element, const char* name) {
  const auto* found = element->first_attribute(name, std::strlen(name));
  return found != nullptr ? std::string_view(found->value(), found->value_size()) : std::string_view();
}

const rapidxml::xml_node<char>* find_element(const rapidxml::xml_document<char>& doc, const char* container) {
  const auto* root = doc.first_node();
  if (root == nullptr) return nullptr;
  // A root with this name is taken whatever container says.
  if (name_view(root) == element_name) return root;
  // With a null container only the root form is accepted.
  if (container == nullptr || name_view(root) != container) return nullptr;
  // Only the first such child counts; later siblings are ignored.
  return root->first_node(element_name, std::strlen(element_name));
}

}  // namespace

std::string color_primaries_name(color_primaries_t value, bool empty_if_unspecified) {
  return name_of(primaries_names, static_cast<uint32_t>(value), empty_if_unspecified);
}

std::string color_transfer_name(color_transfer_t value, bool empty_if_unspecified) {
  return name_of(transfer_names, static_cast<uint32_t>(value), empty_if_unspecified);
}

std::string color_matrix_name(color_matrix_t value, bool empty_if_unspecified) {
  return name_of(matrix_names, static_cast<uint32_t>(value), empty_if_unspecified);
}

color_transfer_t color_transfer_from_h273(int code) {
  switch (code) {
    case 1: return color_transfer_t::bt_709;
    case 6: return color_transfer_t::bt_601;
    case 14:
    // Both codes give bt_2020, and to_h273 writes back 14, so 15 comes back as 14.
    case 15: return color_transfer_t::bt_2020;
    case 16: return color_transfer_t::bt_2100_pq;
    case 18: return color_transfer_t::bt_2100_hlg;
    default: return color_transfer_t::unspecified;
  }
}

color_matrix_t color_matrix_from_h273(int code, color_transfer_t transfer) {
  switch (code) {
    case 1: return color_matrix_t::bt_709;
    case 5:
    case 6: return color_matrix_t::bt_601;
    case 9:
      // Example: code 9 with transfer bt_709 gives unspecified.
      if (transfer == color_transfer_t::unspecified || transfer == color_transfer_t::bt_2020) return color_matrix_t::bt_2020;
      if (transfer == color_transfer_t::bt_2100_hlg || transfer == color_transfer_t::bt_2100_pq) {
        return color_matrix_t::bt_2100;
      }
      return color_matrix_t::unspecified;
    case 10: return color_matrix_t::bt_2020;
    default: return color_matrix_t::unspecified;
  }
}

color_primaries_t color_primaries_from_h273(int code, color_transfer_t transfer) {
  if (code == 10) return color_primaries_t::unspecified;  // constant-luminance is a matrix, not primaries
  // The other primaries codes mean what the matrix codes of the same number mean.
  return static_cast<color_primaries_t>(color_matrix_from_h273(code, transfer));
}

color_info color_info::init_from_xml(const char* xml, const char* container) {
  color_info info;
  info.parse_xml(xml, container);
  return info;
}

bool color_info::parse_xml(const char* xml, const char* container) {
  *this = color_info();
  // Set before the early returns so that every failure reports not found.
  not_found_ = true;
  if (xml == nullptr || *xml == '\0') return false;
  // Skips a UTF-8 byte order mark.
  if (std::strncmp(xml, "\xEF\xBB\xBF", 3) == 0) xml += 3;

  try {
    rapidxml::xml_document<char> doc;
    // Non-destructive parsing leaves the caller's text untouched, which is why values are read
    // through lengths and copied.
    parse_xml_bounded<rapidxml::parse_non_destructive>(doc, xml);
    const auto* element = find_element(doc, container);
    if (element == nullptr) return false;
    // From here the element counts as found and true is returned, even if every attribute is
    // absent or unreadable.
    not_found_ = false;

    // An empty attribute counts as absent. A name wins over a number; numeric text without a
    // counterpart sets unspecified explicitly.
    if (const auto text = attribute(element, "transfer"); !text.empty()) {
      if (const auto named = value_named(transfer_names, text)) {
        transfer_ = static_cast<color_transfer_t>(*named);
      } else if (const auto code = code_point(text)) {
        transfer_ = color_transfer_from_h273(*code);
      }
    }
    if (const auto text = attribute(element, "matrix"); !text.empty()) {
      if (const auto named = value_named(matrix_names, text)) {
        matrix_ = static_cast<color_matrix_t>(*named);
      } else if (const auto code = code_point(text)) {
        // Uses transfer_ as parsed above; reading matrix first would turn code 9 into bt_2020
        // every time.
        matrix_ = color_matrix_from_h273(*code, transfer_);
      }
    }
    if (const auto text = attribute(element, "primaries"); !text.empty()) {
      if (const auto named = value_named(primaries_names, text)) {
        primaries_ = static_cast<color_primaries_t>(*named);
      } else if (const auto code = code_point(text)) {
        primaries_ = color_primaries_from_h273(*code, transfer_);
      }
    }
    return true;
  } catch (const std::exception&) {
    // A parse error or a document over the limits: no colour information here.
  }
  *this = color_info();
  not_found_ = true;
  return false;
}

std::string color_info::to_xml() const {
  // Any one value suffices; with none, no element is written at all.
  if (!is_specified(false)) return {};
  std::string xml = "<";
  xml += element_name;
  const std::pair<const char*, std::string> attributes[] = {
      {"primaries", color_primaries_name(primaries_, true)},
      {"transfer", color_transfer_name(transfer_, true)},
      {"matrix", color_matrix_name(matrix_, true)},
  };
  for (const auto& [name, value] : attributes) {
    // Unspecified values have empty names and are left out. Example: only PQ set gives
    // <zav_color_info transfer="bt_2100_pq"/>.
    if (!value.empty()) xml += std::string(" ") + name + "=\"" + value + "\"";
  }
  xml += "/>";
  return xml;
}

uint16_t color_info::to_h273(h273_color_codes& codes) const {
  // H.273: 1 BT.709, 6 BT.601 (SMPTE 170M), 9 BT.2020 / BT.2100, 2 unspecified; transfer 14
  // BT.2020, 16 PQ, 18 HLG.
  switch (transfer_) {
    case color_transfer_t::bt_601: codes.transfer_characteristics = 6; break;
    case color_transfer_t::bt_709: codes.transfer_characteristics = 1; break;
    case color_transfer_t::bt_2020: codes.transfer_characteristics = 14; break;
    case color_transfer_t::bt_2100_hlg: codes.transfer_characteristics = 18; break;
    case color_transfer_t::bt_2100_pq: codes.transfer_characteristics = 16; break;
    default: codes.transfer_characteristics = 2; break;
  }
  // Serves matrix and primaries alike, as both enums share numbering. Values 3 and 4 both become
  // 9; on the way back the transfer tells them apart, so bt_2100 with a bt_709 transfer returns as
  // unspecified.
  auto gamut_code = [](uint32_t value) -> uint16_t {
    switch (value) {
      case 1: return 6;
      case 2: return 1;
      case 3:
      case 4: return 9;
      default: return 2;
    }
  };
  codes.matrix_coefficients = gamut_code(static_cast<uint32_t>(matrix_));
  codes.colour_primaries = gamut_code(static_cast<uint32_t>(primaries_));
  return codes.colour_primaries;
}

void color_info::from_h273(const h273_color_codes& codes) {
  // Transfer first, because the matrix and primaries conversions read it.
  transfer_ = color_transfer_from_h273(codes.transfer_characteristics);
  matrix_ = color_matrix_from_h273(codes.matrix_coefficients, transfer_);
  primaries_ = color_primaries_from_h273(codes.colour_primaries, transfer_);
}

bool metadata_has_hdr_color_info(const char* xml, const char* container) {
  color_info info;
  // is_hdr is consulted only when the element was found.
  return info.parse_xml(xml, container) && info.is_hdr();
}

}  // namespace Processing::ZAV
