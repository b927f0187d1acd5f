// Text helpers for XML metadata: the well-formedness test that every metadata text an
// application hands over must pass, and escaping of the five predefined entities.
#pragma once

#include <string>

// True when the text parses as one XML document (after an optional UTF-8 byte-order mark) within
// the limits of parse_xml_bounded; false for null. The text is not changed. Entity references are
// not checked; several top-level elements and a text of white space alone are well-formed.
bool is_valid_xml(const char* text);
bool is_valid_xml(const std::string& text);

// Replaces " & ' < > by &quot; &amp; &apos; &lt; &gt;. A null text gives an empty one.
std::string xml_escape(const char* text);
std::string xml_escape(const std::string& text);

// One pass that turns the five predefined references back into characters (case-sensitive);
// anything else, numeric references and a lone "&" included, is copied. "&amp;lt;" gives "&lt;".
std::string xml_unescape(const char* text);
std::string xml_unescape(const std::string& text);
