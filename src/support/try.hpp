#pragma once
// Early return of an error held in a std::expected, so that a step that can fail
// reads as one line, in the manner of Arrow's ARROW_RETURN_NOT_OK and
// ARROW_ASSIGN_OR_RAISE. Plain C++, used by the core and the binding alike (the
// binding's Result and Status are std::expected too).
//
//   QV_TRY(expr);              expr is a std::expected<T, E> (T may be void). On error
//                              the enclosing function returns that error.
//   QV_TRY_ASSIGN(lhs, expr);  the same, and on success `lhs = std::move(*expr)`: lhs
//                              declares a variable (`auto x`, `std::string_view name`)
//                              or names one that already exists. `auto&& x` names the
//                              value where the temporary holds it, with no move at all:
//                              the form for borrow guards on hot paths.
//
// The enclosing function returns any std::expected whose error type can be made from
// E. Both the error and the value are moved, never copied, and the error branch is
// marked unlikely, so a hot path pays only the test it already had. The temporary
// holding expr lives to the end of the enclosing scope; QV_TRY_ASSIGN must therefore
// stand as a statement of its own, not as the body of an if or a loop.
#include <expected>
#include <utility>

#define QV_TRY_CONCAT_(a, b) a##b
#define QV_TRY_CONCAT(a, b) QV_TRY_CONCAT_(a, b)
#define QV_TRY_NAME() QV_TRY_CONCAT(qv_try_, __COUNTER__)

#define QV_TRY(...) QV_TRY_IMPL_(QV_TRY_NAME(), __VA_ARGS__)
#define QV_TRY_IMPL_(tmp, ...)                            \
  do {                                                    \
    auto&& tmp = (__VA_ARGS__);                           \
    if (!tmp) [[unlikely]]                                \
      return ::std::unexpected(::std::move(tmp).error()); \
  } while (false)

#define QV_TRY_ASSIGN(lhs, ...) QV_TRY_ASSIGN_IMPL_(QV_TRY_NAME(), lhs, __VA_ARGS__)
#define QV_TRY_ASSIGN_IMPL_(tmp, lhs, ...)              \
  auto&& tmp = (__VA_ARGS__);                           \
  if (!tmp) [[unlikely]]                                \
    return ::std::unexpected(::std::move(tmp).error()); \
  lhs = ::std::move(*tmp)
