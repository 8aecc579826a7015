#pragma once

#include <string>
#include <string_view>

#include "units/unit_value.hpp"

namespace qv::units {

// The unit text: names in bytewise order, "name", "name^n" or "name^n/d"
// joined by " * "; "Dimensionless" for the empty map. Independent of entry order.
std::string format_unit(const DimensionMap& map);

// Appends `name` in double quotes with the debug escapes: \" \\ \t \r \n \0, and
// \u{hex} for non-printable characters (categories Cc Cf Cs Co Cn Zl Zp Zs except
// the space) and Grapheme_Extend marks. Shared by the unit and expression texts.
void append_debug_quoted(std::string& out, std::string_view name);
// The same without the quotes. A name may be escaped piece by piece, each piece
// ending before an ASCII byte: no escape or code point spans such a boundary.
void append_debug_escaped(std::string& out, std::string_view name);

// {"name": (n, d), ...} in the map's own order, names quoted and escaped.
std::string dimension_map_debug_fmt(const DimensionMap& map);

// RationalUnit { dimensions: {...}, id: N }
std::string rational_unit_debug_fmt(const UnitValue& value);

}  // namespace qv::units
