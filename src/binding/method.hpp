#pragma once
// A Python method described once: the name the binding errors show, what it does with
// its receiver, and its parameters (name, converter, the default as the text signature
// shows it). The binder's Signature, the text signature in the documentation, the
// method-table entry and the order of every call all follow from the description, so
// a class file lists its members and writes only the bodies that call the core.
//
// Every call runs these steps, and the first failure ends it with nothing changed:
//   1. bind the arguments to the parameters (args.hpp: the interpreter's own texts);
//   2. convert the parameters marked before_borrow(), in parameter order;
//   3. borrow the receiver, shared or exclusive, or not at all;
//   4. convert the other parameters, in parameter order;
//   5. run the body with the borrowed value and the converted arguments.
// A conversion error of exactly TypeError becomes "argument '{}': {}" naming the
// parameter (PyError::with_argument_name); any other error passes unchanged. An
// optional parameter that was not given is not converted: its body argument is an
// empty std::optional, and the body applies the default.
//
// The body is a plain function. Its parameters are, in this order: the receiver
// object itself when its first parameter is a PyObject* (a method that needs the
// object, not only its value), or the class for a constructor; then the borrowed value
// (`const T&` for a shared borrow, `T&` for an exclusive one); then one argument per
// parameter (T, or std::optional<T> for an optional parameter).
//
//   constexpr py::Method kGetBlock{"CovarianceStore.get_block_csr", py::Receiver::Shared,
//                                  py::param("id1", py::as_u64), py::param("id2", py::as_u64)};
//   Result<Ref> get_block_csr(const State& store, std::uint64_t id1, std::uint64_t id2);
//   PyMethodDef methods[] = {py::method<kGetBlock, get_block_csr>(), ..., py::kEndOfMethods};
//
// The description must be a constexpr variable: the entries refer to it by reference.
// What they instantiate is named after its qualified name, which must therefore be the
// file's own: an unnamed namespace alone is not enough, since every file's mangles alike
// and a compiler may give such an instantiation vague linkage, keeping one file's for all.
#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "binding/args.hpp"
#include "binding/call.hpp"
#include "binding/object.hpp"

namespace qv::py {

inline constexpr std::string_view kCantDeleteAttribute = "can't delete attribute";

template <class T>
using Converter = Result<T> (*)(PyObject*);

// One parameter: its Python name and its conversion; required unless it has a default.
template <class T>
struct Param {
  using Value = T;
  const char* name;
  Converter<T> convert;
  const char* shown_default = nullptr;  // null: required
  bool early = false;

  constexpr bool required() const { return shown_default == nullptr; }
  // Optional, with the default as the text signature shows it ("None", "1", "1e-6").
  constexpr Param defaults_to(const char* shown) const {
    Param p = *this;
    p.shown_default = shown;
    return p;
  }
  // Converted before the receiver is borrowed, so Python code that the conversion runs
  // may still use the object.
  constexpr Param before_borrow() const {
    Param p = *this;
    p.early = true;
    return p;
  }
};

template <class T>
constexpr Param<T> param(const char* name, Converter<T> convert) {
  return Param<T>{name, convert};
}

// What a method does with its receiver before it converts the rest of its arguments.
enum class Receiver { None, Shared, Exclusive };
namespace edge {
using py::Receiver;
}  // namespace edge

template <class... T>
struct Method {
  const char* function;  // "Class.method" (or "function") as the binding errors name it
  Receiver receiver;
  std::tuple<Param<T>...> params;
  const char* doc = "";  // documentation text after the text signature

  constexpr Method(const char* function, Receiver receiver, Param<T>... params)
      : function(function), receiver(receiver), params(params...) {}
  constexpr Method with_doc(const char* text) const {
    Method m = *this;
    m.doc = text;
    return m;
  }
};

inline constexpr PyMethodDef kEndOfMethods{nullptr, nullptr, 0, nullptr};
inline constexpr PyGetSetDef kEndOfProperties{nullptr, nullptr, nullptr, nullptr, nullptr};

namespace detail {

template <class... T>
constexpr std::size_t arity(const Method<T...>&) {
  return sizeof...(T);
}

// Required parameters come first, as the binder expects.
template <class... T>
constexpr std::size_t required_count(const Method<T...>& m) {
  std::size_t n = 0;
  bool leading = true;
  std::apply([&](const auto&... p) { ((leading = leading && p.required(), n += leading ? 1 : 0), ...); }, m.params);
  return n;
}
template <class... T>
constexpr bool required_first(const Method<T...>& m) {
  std::size_t all = 0;
  std::apply([&](const auto&... p) { ((all += p.required() ? 1 : 0), ...); }, m.params);
  return all == required_count(m);
}

template <const auto& M>
inline constexpr auto names =
    std::apply([](const auto&... p) { return std::array<const char*, sizeof...(p)>{p.name...}; }, M.params);

template <const auto& M>
inline constexpr Signature signature{M.function, names<M>, required_count(M)};

// How the text signature starts: "name($self, ..." for a method, "name(..." for a
// static method or a module function, "Class(..." for a class's constructor.
enum class Form { Method, Function, Class };

template <class... T>
constexpr std::string render(const Method<T...>& m, Form form) {
  const std::string_view f = m.function;
  const std::size_t dot = f.rfind('.');
  std::string s(form == Form::Class ? f.substr(0, dot) : f.substr(dot + 1));  // npos + 1 is 0
  s += '(';
  bool first = true;
  if (form == Form::Method) {
    s += "$self";
    first = false;
  }
  std::apply(
      [&](const auto&... p) {
        ((s += first ? "" : ", ", first = false, s += p.name, p.required() ? s : (s += "=", s += p.shown_default)),
         ...);
      },
      m.params);
  s += ")\n--\n\n";
  s += m.doc;
  return s;
}

// The documentation as the interpreter stores it: text signature, "--" line, text.
template <const auto& M, Form F>
inline constexpr auto doc = [] {
  constexpr std::size_t n = render(M, F).size();
  std::array<char, n + 1> text{};
  const std::string s = render(M, F);
  std::copy(s.begin(), s.end(), text.begin());
  return text;
}();

template <const auto& M>
constexpr const char* python_name() {
  return M.function + (std::string_view(M.function).rfind('.') + 1);
}

template <class F>
struct Body;
template <class R, class... A>
struct Body<R (*)(A...)> {
  using Return = R;
  template <std::size_t I>
  using Arg = std::tuple_element_t<I, std::tuple<A..., void>>;
};

template <auto F>
inline constexpr bool takes_object = std::is_same_v<typename Body<decltype(F)>::template Arg<0>, PyObject*>;

// Where the converted arguments wait for the body: one std::optional per parameter.
template <class D>
struct SlotsOf;
template <class... T>
struct SlotsOf<Method<T...>> {
  using type = std::tuple<std::optional<T>...>;
};
template <const auto& M>
using Slots = typename SlotsOf<std::remove_cvref_t<decltype(M)>>::type;

// Inlined into the entry, so a call costs what the hand-written conversions did.
template <const auto& M, std::size_t I, class T>
[[gnu::always_inline]] inline Status convert_one(PyObject* arg, std::optional<T>& slot) {
  if (!arg) return {};  // an optional parameter not given
  constexpr const auto& p = std::get<I>(M.params);
  Result<T> value = p.convert(arg);
  if (!value) [[unlikely]]
    return fail(std::move(value.error()).with_argument_name(p.name));
  slot.emplace(std::move(*value));
  return {};
}

// Converts, in parameter order, the parameters whose before_borrow() mark is `Early`.
template <const auto& M, bool Early, std::size_t... I>
Status convert(PyObject* const* args, Slots<M>& slots, std::index_sequence<I...>) {
  Status status;
  static_cast<void>(
      ((std::get<I>(M.params).early != Early || (status = convert_one<M, I>(args[I], std::get<I>(slots)))) && ...));
  return status;
}
template <const auto& M, bool Early>
Status convert(PyObject* const* args, Slots<M>& slots) {
  return convert<M, Early>(args, slots, std::make_index_sequence<arity(M)>());
}

template <const auto& M, std::size_t I, class T>
decltype(auto) take(std::optional<T>& slot) {
  if constexpr (std::get<I>(M.params).required()) {
    return std::move(*slot);
  } else {
    return std::move(slot);
  }
}

template <const auto& M, auto F, std::size_t... I, class... Lead>
auto call(Slots<M>& slots, std::index_sequence<I...>, Lead&&... lead) {
  return F(std::forward<Lead>(lead)..., take<M, I>(std::get<I>(slots))...);
}

// Steps 2 to 5 (binding, when there is one, is the caller's); `lead` are the body's
// arguments before the borrowed value.
template <const auto& M, auto F, class... Lead>
typename Body<decltype(F)>::Return run(PyObject* self, PyObject* const* args, Lead... lead) {
  static_assert(required_first(M), "required parameters come before optional ones");
  constexpr auto all = std::make_index_sequence<arity(M)>();
  Slots<M> slots;
  QV_TRY(convert<M, true>(args, slots));
  if constexpr (M.receiver == Receiver::None) {
    QV_TRY(convert<M, false>(args, slots));
    return call<M, F>(slots, all, lead...);
  } else {
    using Borrowed = typename Body<decltype(F)>::template Arg<sizeof...(Lead)>;
    using Value = std::remove_cvref_t<Borrowed>;
    if constexpr (M.receiver == Receiver::Shared) {
      static_assert(std::is_same_v<Borrowed, const Value&>, "a shared borrow gives the body a const reference");
      QV_TRY_ASSIGN(auto&& value, borrow_shared<Value>(self));
      QV_TRY(convert<M, false>(args, slots));
      return call<M, F>(slots, all, lead..., *value);
    } else {
      static_assert(std::is_same_v<Borrowed, Value&>, "an exclusive borrow gives the body a reference");
      QV_TRY_ASSIGN(auto&& value, borrow_exclusive<Value>(self));
      QV_TRY(convert<M, false>(args, slots));
      return call<M, F>(slots, all, lead..., *value);
    }
  }
}

// A method's body may take the receiver object first; a static method or a module
// function has no receiver (`self` is null or the module).
enum class Kind { Method, Function };

template <const auto& M, auto F, Kind K>
Result<Ref> run_entry(PyObject* self, PyObject* const* args) {
  if constexpr (K == Kind::Method && takes_object<F>) {
    return run<M, F>(self, args, self);
  } else {
    return run<M, F>(K == Kind::Method ? self : nullptr, args);
  }
}

template <const auto& M, auto F, Kind K>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&]() -> Result<Ref> {
    std::array<PyObject*, arity(M)> bound;
    QV_TRY(bind_fastcall(signature<M>, args, nargs, kwnames, bound));
    return run_entry<M, F, K>(self, bound.data());
  });
}

// Without parameters the interpreter itself refuses any argument.
template <const auto& M, auto F>
PyObject* noargs_entry(PyObject* self, PyObject*) noexcept {
  return guarded([&] { return run_entry<M, F, Kind::Method>(self, nullptr); });
}

template <auto Get>
PyObject* get_entry(PyObject* self, void*) noexcept {
  using Value = std::remove_cvref_t<typename Body<decltype(Get)>::template Arg<0>>;
  return guarded([&]() -> Result<Ref> {
    QV_TRY_ASSIGN(auto&& value, borrow_shared<Value>(self));
    return Get(*value);
  });
}

template <const auto& M, auto F>
int set_entry(PyObject* self, PyObject* value, void*) noexcept {
  return guarded_status([&]() -> Status {
    if (!value) return fail(PyError::make(PyExc_AttributeError, kCantDeleteAttribute));
    PyObject* args[1] = {value};
    return run<M, F>(self, args);
  });
}

}  // namespace detail

// The method-table entry of a method (METH_NOARGS when it has no parameters).
template <const auto& M, auto F>
PyMethodDef method() {
  using namespace detail;
  if constexpr (arity(M) == 0) {
    return {python_name<M>(), reinterpret_cast<PyCFunction>(noargs_entry<M, F>), METH_NOARGS,
            doc<M, Form::Method>.data()};
  } else {
    return {python_name<M>(), reinterpret_cast<PyCFunction>(fastcall_entry<M, F, Kind::Method>),
            METH_FASTCALL | METH_KEYWORDS, doc<M, Form::Method>.data()};
  }
}

// The entry of a static method, and of a module function: no receiver.
template <const auto& M, auto F>
PyMethodDef static_method() {
  using namespace detail;
  static_assert(M.receiver == Receiver::None);
  return {python_name<M>(), reinterpret_cast<PyCFunction>(fastcall_entry<M, F, Kind::Function>),
          METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc<M, Form::Function>.data()};
}
template <const auto& M, auto F>
PyMethodDef function() {
  using namespace detail;
  static_assert(M.receiver == Receiver::None);
  return {python_name<M>(), reinterpret_cast<PyCFunction>(fastcall_entry<M, F, Kind::Function>),
          METH_FASTCALL | METH_KEYWORDS, doc<M, Form::Function>.data()};
}

// A class's constructor ("Class.__new__"): the tp_new slot, whose body takes the class
// called first, and the class documentation "Class(signature)\n--\n\ntext".
template <const auto& M, auto F>
PyObject* constructor(PyTypeObject* cls, PyObject* args, PyObject* kwargs) noexcept {
  using namespace detail;
  static_assert(M.receiver == Receiver::None, "there is no object to borrow yet");
  return guarded([&]() -> Result<Ref> {
    std::array<PyObject*, arity(M)> bound;
    QV_TRY(bind_tuple(signature<M>, args, kwargs, bound));
    return run<M, F>(nullptr, bound.data(), cls);
  });
}
template <const auto& M>
constexpr const char* class_doc() {
  return detail::doc<M, detail::Form::Class>.data();
}

// A read-only property: `Get` takes the value under a shared borrow.
template <auto Get>
PyGetSetDef readonly(const char* name, const char* doc) {
  return {name, detail::get_entry<Get>, nullptr, doc, nullptr};
}

// A property that can be set: `Set` describes the one parameter, named as the property,
// with its borrow; `Store` is the setter's body. Deleting it raises AttributeError
// "can't delete attribute" before anything is borrowed.
template <auto Get, const auto& Set, auto Store>
PyGetSetDef property(const char* doc) {
  static_assert(detail::arity(Set) == 1);
  return {std::get<0>(Set.params).name, detail::get_entry<Get>, detail::set_entry<Set, Store>, doc, nullptr};
}

}  // namespace qv::py
