#include "symbolic/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include "units/siphash.hpp"
#include "units/unit_text.hpp"

namespace qv::sym {
namespace {

void append_int(std::string& out, int value) {
  char buffer[16];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// One pending piece of output: a node still to print, or a literal.
struct Pending {
  const Node* node;       // null: `literal`
  std::string_view literal;
};

// Which text to write: the debug text itself, or the text behind the hash, which
// writes what equality does not tell apart alike (see expr_hash).
enum class TextFor { Debug, Hash };

void push_list(std::vector<Pending>& stack, const NodeList& list) {
  // Pushed in reverse so the first entry comes out first.
  for (std::size_t i = list.size(); i-- > 0;) {
    stack.push_back({&list[i], {}});
    if (i != 0) stack.push_back({nullptr, ", "});
  }
}

}  // namespace

void float_debug_append(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  if (x == 0.0) {
    out += std::signbit(x) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits, as d.ddddde±XX; then re-laid out by the rules.
  char buffer[64];
  const double magnitude = std::fabs(x);
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e_pos = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  {
    std::string_view exp_text = text.substr(e_pos + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  }
  if (std::signbit(x)) out.push_back('-');
  if (magnitude >= 1e-4 && magnitude < 1e16) {
    if (exponent >= 0) {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out.push_back('.');
        out.append(digits, int_len, std::string::npos);
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
  } else {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    append_int(out, exponent);
  }
}

std::string float_debug_fmt(double x) {
  std::string out;
  float_debug_append(out, x);
  return out;
}

namespace {

// The unit of a quantity leaf as the hash text writes it: its entries sorted by
// name, so that units equal by id (same entries in another insertion order)
// write alike.
std::string unit_hash_fmt(const UnitValue& unit) {
  if (unit.dimensions.size() < 2) return rational_unit_debug_fmt(unit);
  std::vector<DimensionMap::Entry> entries(unit.dimensions.begin(), unit.dimensions.end());
  std::sort(entries.begin(), entries.end(),
            [](const DimensionMap::Entry& a, const DimensionMap::Entry& b) { return a.name < b.name; });
  return rational_unit_debug_fmt(UnitValue{DimensionMap::from_entries(std::move(entries)), unit.id});
}

// Iterative, with an explicit stack of pending pieces, so the depth of the tree
// never meets the native stack.
void append_text(std::string& out, const Node& root, TextFor what) {
  std::vector<Pending> stack;
  stack.push_back({&root, {}});
  while (!stack.empty()) {
    const Pending item = stack.back();
    stack.pop_back();
    if (item.node == nullptr) {
      out += item.literal;
      continue;
    }
    const Node& n = *item.node;
    switch (n.kind()) {
      case Kind::Number: {
        double value = n.as<Number>()->value;
        if (what == TextFor::Hash && value == 0.0) value = 0.0;  // -0.0 == 0.0
        out += "Number(";
        float_debug_append(out, value);
        out.push_back(')');
        break;
      }
      case Kind::Symbol:
        out += "Symbol(";
        append_debug_quoted(out, n.as<Symbol>()->name);
        out.push_back(')');
        break;
      case Kind::Quantity: {
        const auto& q = *n.as<Quantity>();
        out += "Quantity(";
        append_debug_quoted(out, q.name);
        out += ", ";
        out += what == TextFor::Hash ? unit_hash_fmt(*q.unit) : rational_unit_debug_fmt(*q.unit);
        out.push_back(')');
        break;
      }
      case Kind::Add:
        out += "Add([";
        stack.push_back({nullptr, "])"});
        push_list(stack, n.as<Add>()->terms);
        break;
      case Kind::Mul:
        out += "Mul([";
        stack.push_back({nullptr, "])"});
        push_list(stack, n.as<Mul>()->factors);
        break;
      case Kind::Sub: {
        const auto& s = *n.as<Sub>();
        out += "Sub(";
        stack.push_back({nullptr, ")"});
        stack.push_back({&*s.right, {}});
        stack.push_back({nullptr, ", "});
        stack.push_back({&*s.left, {}});
        break;
      }
      case Kind::Div: {
        const auto& d = *n.as<Div>();
        out += "Div(";
        stack.push_back({nullptr, ")"});
        stack.push_back({&*d.denominator, {}});
        stack.push_back({nullptr, ", "});
        stack.push_back({&*d.numerator, {}});
        break;
      }
      case Kind::Pow: {
        const auto& p = *n.as<Pow>();
        out += "Pow(";
        stack.push_back({nullptr, ")"});
        stack.push_back({&*p.exponent, {}});
        stack.push_back({nullptr, ", "});
        stack.push_back({&*p.base, {}});
        break;
      }
      case Kind::Sin:
        out += "Sin(";
        stack.push_back({nullptr, ")"});
        stack.push_back({&*n.as<Sin>()->argument, {}});
        break;
      case Kind::Cos:
        out += "Cos(";
        stack.push_back({nullptr, ")"});
        stack.push_back({&*n.as<Cos>()->argument, {}});
        break;
      case Kind::Ln:
        out += "Ln(";
        stack.push_back({nullptr, ")"});
        stack.push_back({&*n.as<Ln>()->argument, {}});
        break;
      case Kind::Exp:
        out += "Exp(";
        stack.push_back({nullptr, ")"});
        stack.push_back({&*n.as<Exp>()->argument, {}});
        break;
    }
  }
}

}  // namespace

void expr_debug_append(std::string& out, const Node& root) { append_text(out, root, TextFor::Debug); }

std::string expr_debug_fmt(const Node& n) {
  std::string out;
  expr_debug_append(out, n);
  return out;
}

std::int64_t expr_hash(const Node& n) {
  std::string text;
  append_text(text, n, TextFor::Hash);
  text.push_back('\xFF');
  return static_cast<std::int64_t>(siphash13(text.data(), text.size()));
}

}  // namespace qv::sym
