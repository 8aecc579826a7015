#include "symbolic/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#include <boost/container/small_vector.hpp>

#include "symbolic/interrupt.hpp"
#include "units/siphash.hpp"

namespace qv::sym {
inline namespace text_cpp {
namespace {

// Which text to write: the debug text itself, or the text behind the hash, which
// writes alike what equality does not tell apart (see expr_hash).
enum class TextFor { Debug, Hash };

std::string_view opening(Kind k) noexcept {
  switch (k) {
    case Kind::Add: return "Add([";
    case Kind::Mul: return "Mul([";
    case Kind::Sub: return "Sub(";
    case Kind::Div: return "Div(";
    case Kind::Pow: return "Pow(";
    case Kind::Sin: return "Sin(";
    case Kind::Cos: return "Cos(";
    case Kind::Ln: return "Ln(";
    case Kind::Exp: return "Exp(";
    case Kind::Number:
    case Kind::Symbol:
    case Kind::Quantity: break;
  }
  return {};
}

// Writes the text of `root` piece by piece to `sink`, with an explicit stack of the
// compound nodes being written and the next child of each, so that neither the
// depth of the tree nor the width of a list meets the native stack or a long loop.
template <class Sink>
void write_text(const Node& root, TextFor what, Sink&& sink) {
  const auto write_leaf = [&](const Node& n) {
    if (n.is(Kind::Number)) {
      // -0.0 == 0.0, so the hash reads both as "0.0".
      const bool as_zero = what == TextFor::Hash && n.value() == 0.0;
      sink("Number(");
      sink(as_zero ? std::string_view("0.0") : n.float_text());
      sink(")");
    } else {
      // A name may be as long as a text may: written a piece at a time, each counted.
      constexpr std::size_t kPiece = std::size_t{1} << 20;
      std::string_view text = what == TextFor::Hash ? n.leaf_hash_text() : n.leaf_text();
      while (text.size() > kPiece) {
        sink(text.substr(0, kPiece));
        text.remove_prefix(kPiece);
        WorkMeter::advance_bytes(kPiece);
      }
      sink(text);
      WorkMeter::advance_bytes(text.size());
    }
  };
  struct Open {
    const Node* node;
    std::size_t next;  // the next child to write
  };
  boost::container::small_vector<Open, 64> stack;
  const Node* pending = &root;
  for (;;) {
    if (pending != nullptr) {
      WorkMeter::tick();
      if (pending->shape() == Shape::Leaf) {
        write_leaf(*pending);
      } else {
        sink(opening(pending->kind()));
        stack.push_back({pending, 0});
      }
      pending = nullptr;
    }
    if (stack.empty()) return;
    Open& top = stack.back();
    const std::span<const Node> kids = top.node->children();
    if (top.next == kids.size()) {
      sink(top.node->shape() == Shape::NAry ? std::string_view("])") : std::string_view(")"));
      stack.pop_back();
      continue;
    }
    if (top.next != 0) sink(", ");
    pending = &kids[top.next++];
  }
}

// The position of each kind's name in byte order: Add, Cos, Div, Exp, Ln, Mul,
// Number, Pow, Quantity, Sin, Sub, Symbol. No name is a prefix of another, so two
// texts of different kinds are ordered by their names alone.
int name_rank(Kind k) noexcept {
  switch (k) {
    case Kind::Add: return 0;
    case Kind::Cos: return 1;
    case Kind::Div: return 2;
    case Kind::Exp: return 3;
    case Kind::Ln: return 4;
    case Kind::Mul: return 5;
    case Kind::Number: return 6;
    case Kind::Pow: return 7;
    case Kind::Quantity: return 8;
    case Kind::Sin: return 9;
    case Kind::Sub: return 10;
    case Kind::Symbol: return 11;
  }
  return 0;
}

int sign_of(int c) noexcept { return (c > 0) - (c < 0); }

// Two leaves of one kind: their whole texts. Numbers compare as their float texts
// do: every character a float text holds sorts after the ")" that ends it, so a
// text that is a prefix of the other comes first either way.
int compare_leaves(const Node& a, const Node& b) {
  if (a.kind() == Kind::Number) return sign_of(a.float_text().compare(b.float_text()));
  const int order = sign_of(a.leaf_text().compare(b.leaf_text()));
  WorkMeter::advance_bytes(std::min(a.leaf_text().size(), b.leaf_text().size()));
  return order;
}

}  // namespace
}  // namespace text_cpp

std::size_t float_debug_write(char* out, double x) {
  char* const start = out;
  const auto put = [&out](std::string_view s) {
    std::memcpy(out, s.data(), s.size());
    out += s.size();
  };
  if (std::isnan(x)) {
    put("NaN");
    return 3;
  }
  if (std::isinf(x)) {
    put(x < 0 ? "-inf" : "inf");
    return static_cast<std::size_t>(out - start);
  }
  if (x == 0.0) {
    put(std::signbit(x) ? "-0.0" : "0.0");
    return static_cast<std::size_t>(out - start);
  }
  // Shortest round-trip digits, as d.ddddde±XX; then re-laid out by the rules.
  char buffer[64];
  const double magnitude = std::fabs(x);
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e_pos = text.find('e');
  char digit_buffer[32];
  std::size_t count = 0;
  for (char c : text.substr(0, e_pos)) {
    if (c != '.') digit_buffer[count++] = c;
  }
  const std::string_view digits(digit_buffer, count);
  int exponent = 0;
  {
    std::string_view exp_text = text.substr(e_pos + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  }
  if (std::signbit(x)) put("-");
  if (magnitude >= 1e-4 && magnitude < 1e16) {
    if (exponent >= 0) {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        put(digits);
        for (std::size_t i = digits.size(); i < int_len; ++i) put("0");
        put(".0");
      } else {
        put(digits.substr(0, int_len));
        put(".");
        put(digits.substr(int_len));
      }
    } else {
      put("0.");
      for (int i = 0; i < -exponent - 1; ++i) put("0");
      put(digits);
    }
  } else {
    put(digits.substr(0, 1));
    if (digits.size() > 1) {
      put(".");
      put(digits.substr(1));
    }
    put("e");
    const auto written = std::to_chars(out, out + 8, exponent);
    out = written.ptr;
  }
  return static_cast<std::size_t>(out - start);
}

std::string float_debug_fmt(double x) {
  char buffer[kFloatTextCapacity];
  return std::string(buffer, float_debug_write(buffer, x));
}

void expr_debug_append(std::string& out, const Node& root) {
  out.reserve(out.size() + root.text_length());
  write_text(root, TextFor::Debug, [&out](std::string_view piece) { out += piece; });
}

std::string expr_debug_fmt(const Node& n) {
  std::string out;
  expr_debug_append(out, n);
  return out;
}

std::int64_t expr_hash(const Node& n) {
  std::int64_t cached;
  if (n.cached_hash(cached)) return cached;
  units::SipHash13Stream hasher;
  write_text(n, TextFor::Hash, [&hasher](std::string_view piece) { hasher.update(piece.data(), piece.size()); });
  const unsigned char end = 0xFF;
  hasher.update(&end, 1);
  const auto h = static_cast<std::int64_t>(hasher.finish());
  n.cache_hash(h);
  return h;
}

// An entry pair whose walk takes more steps than this is suggested for placing.
constexpr std::size_t kLongEntryWalk = 64;

int compare_debug_text(const Node& a, const Node& b, ComparisonMemo* memo) {
  if (a.same_node(b)) return 0;
  WorkMeter::tick();  // a comparison decided by labels is a step too
  TextOrder* labels = memo != nullptr ? &memo->text_order() : nullptr;
  if (labels != nullptr) {
    if (const std::optional<int> placed = labels->compare(a, b)) return *placed;
  }
  // The lists whose entries are being compared pairwise, the innermost on top. An
  // entry pair is taken only once every pair before it compared equal, so a
  // comparison costs the pairs up to the first difference, however wide the
  // lists. When the common entries are all equal, `tail` decides: after the last
  // entry of the shorter list its text goes on with "]" and the longer one's with
  // ", ", so the shorter list is the greater.
  struct Lists {
    const Node* xs;
    const Node* ys;
    std::size_t next;
    std::size_t common;
    int tail;
  };
  boost::container::small_vector<Lists, 32> stack;
  VisitedPairs visited;
  bool recalled = false;  // an answer came from the memo: worth remembering, however short
  bool root_looked_up = false;
  // The entry pair of the outermost lists being walked, and the step it was taken
  // at: a pair whose walk is long is worth placing in the text order, so that the
  // next comparison that meets it stops there.
  const Node* entry_x = nullptr;
  const Node* entry_y = nullptr;
  std::size_t entry_step = 0;
  std::size_t steps = 0;
  const auto judge_entry = [&] {
    if (memo != nullptr && entry_x != nullptr && steps - entry_step > kLongEntryWalk) {
      memo->suggest_placing(*entry_x, *entry_y);
    }
    entry_x = nullptr;
  };
  const Node* x = &a;
  const Node* y = &b;
  int order = 0;
  for (;;) {
    WorkMeter::tick();
    ++steps;
    std::optional<int> placed;
    if (!x->same_node(*y)) {
      if (x->kind() != y->kind()) {
        order = name_rank(x->kind()) < name_rank(y->kind()) ? -1 : 1;
        break;
      }
      if (x->shape() == Shape::Leaf) {
        order = compare_leaves(*x, *y);
        if (order != 0) break;
      } else if (labels != nullptr && (placed = labels->compare(*x, *y))) {
        order = *placed;
        if (order != 0) break;
      } else if (x->run() != y->run()) {
        // "Sin(" a times, then a node of another kind, against "Sin(" b > a times:
        // decided where the shorter run ends, by that node's kind name against Sin.
        order = x->run() < y->run() ? (name_rank(x->run_end()) < name_rank(x->kind()) ? -1 : 1)
                                    : (name_rank(x->kind()) < name_rank(y->run_end()) ? -1 : 1);
        break;
      } else if (!visited.seen_before(*x, *y)) {
        // A pair met a second time has equal texts: the walk ends at the first
        // difference, and the first visit, finished before the second (a pair
        // cannot lie below itself), found none.
        bool known = false;
        if (memo != nullptr) {
          // The pair compared is looked up once the walk is long: a short one costs
          // less than a look-up.
          if (!root_looked_up && visited.long_walk()) {
            root_looked_up = true;
            if (const std::optional<int> o = memo->order(a, b)) return *o;
          }
          // A shared pair below it may have been compared on its own before: a pair
          // of sums or products, from the start (the lists of one chain of sums or
          // products, sorted level by level, hold the lists of the level below);
          // any other pair once the walk is long, as chains of functions, walked
          // level by level, are met again only through long walks.
          const bool below = x != &a || y != &b;
          if ((x->is_shared() || y->is_shared()) && !memo->empty() &&
              ((below && x->shape() == Shape::NAry) || visited.long_walk())) {
            if (const std::optional<int> o = memo->order(*x, *y)) {
              known = true;
              recalled = true;
              if (*o != 0) {
                order = *o;
                break;
              }
            }
          }
        }
        if (!known) {
          if (x->shape() == Shape::Unary) {
            // Runs of one length print the same opening: the nodes below them decide.
            x = &x->run_bottom();
            y = &y->run_bottom();
            continue;
          }
          const std::span<const Node> xs = x->children();
          const std::span<const Node> ys = y->children();
          stack.push_back(Lists{xs.data(), ys.data(), 0, std::min(xs.size(), ys.size()),
                                xs.size() == ys.size() ? 0 : (xs.size() < ys.size() ? 1 : -1)});
        }
      }
    }
    // The next pair: the next common entries of the innermost unfinished lists.
    while (!stack.empty() && stack.back().next == stack.back().common) {
      order = stack.back().tail;
      if (order != 0) break;
      stack.pop_back();
    }
    if (order != 0 || stack.empty()) break;
    Lists& top = stack.back();
    x = top.xs + top.next;
    y = top.ys + top.next;
    ++top.next;
    if (stack.size() == 1) {
      judge_entry();
      if (x->shape() != Shape::Leaf && !x->same_node(*y)) {
        entry_x = x;
        entry_y = y;
        entry_step = steps;
      }
    }
  }
  judge_entry();
  if (memo != nullptr && (recalled || ComparisonMemo::worth_remembering(visited.steps()))) {
    memo->remember_order(a, b, order);
  }
  return order;
}

}  // namespace qv::sym
