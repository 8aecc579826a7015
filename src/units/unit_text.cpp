#include "units/unit_text.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

namespace qv::units {
inline namespace unit_text_cpp {
namespace {

void append_int(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void append_uint(std::string& out, std::uint64_t value, int base = 10) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, base);
  out.append(buffer, result.ptr);
}

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point starting at `i` and advances past it. Names arrive as
// valid UTF-8 from Python; should anything else reach here, each offending byte
// reads as U+FFFD so the text stays printable and valid.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t length = 0;
  char32_t cp = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    ++i;
    return kReplacement;
  }
  if (text.size() - i < length) {
    ++i;
    return kReplacement;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char c = byte(i + k);
    const unsigned char lo = k == 1 ? low : 0x80;
    const unsigned char hi = k == 1 ? high : 0xBF;
    if (c < lo || c > hi) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += length;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Invisible, unassigned and separator characters, and marks that would fuse
// with the preceding quote, are written as code points so the text is unambiguous.
bool needs_code_point_escape(char32_t cp) {
  if (cp == U' ') return false;
  const auto c = static_cast<UChar32>(cp);
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return true;
    default: return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
  }
}

}  // namespace
}  // namespace unit_text_cpp

void append_debug_quoted(std::string& out, std::string_view name) {
  out.push_back('"');
  append_debug_escaped(out, name);
  out.push_back('"');
}

void append_debug_escaped(std::string& out, std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    const char32_t cp = next_code_point(name, i);
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (needs_code_point_escape(cp)) {
          out += "\\u{";
          append_uint(out, cp, 16);
          out.push_back('}');
        } else {
          append_utf8(out, cp);
        }
    }
  }
}

std::string format_unit(const DimensionMap& map) {
  if (map.empty()) return "Dimensionless";
  std::vector<const DimensionMap::Entry*> sorted;
  sorted.reserve(map.size());
  for (const auto& entry : map) sorted.push_back(&entry);
  // std::string compares through char_traits<char>, i.e. as unsigned bytes.
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
  std::string out;
  bool first = true;
  for (const auto* entry : sorted) {
    if (!first) out += " * ";
    first = false;
    out += entry->name;
    const auto [n, d] = entry->exponent;
    if (d != 1) {
      out.push_back('^');
      append_int(out, n);
      out.push_back('/');
      append_int(out, d);
    } else if (n != 1) {
      out.push_back('^');
      append_int(out, n);
    }
  }
  return out;
}

std::string dimension_map_debug_fmt(const DimensionMap& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& entry : map) {
    if (!first) out += ", ";
    first = false;
    append_debug_quoted(out, entry.name);
    out += ": (";
    append_int(out, entry.exponent.numerator);
    out += ", ";
    append_int(out, entry.exponent.denominator);
    out.push_back(')');
  }
  out.push_back('}');
  return out;
}

std::string rational_unit_debug_fmt(const UnitValue& value) {
  std::string out = "RationalUnit { dimensions: ";
  out += dimension_map_debug_fmt(value.dimensions);
  out += ", id: ";
  append_uint(out, value.id);
  out += " }";
  return out;
}

}  // namespace qv::units
