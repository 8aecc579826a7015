// Computed units come back to Python as one shared object per identity number,
// so equal results are the same object and attributes set on one stay visible.
#include <mutex>
#include <unordered_map>

#include "module/classes.hpp"
#include "units/rational_unit_py.hpp"

namespace qv::units {

inline namespace rational_unit_cache_py_cpp {
namespace {
struct DerivedUnitKeyHash {
  std::size_t operator()(const DerivedUnitKey& k) const noexcept {
    std::uint64_t h = k.left * 0x9E3779B97F4A7C15ull;
    h ^= (k.right + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2));
    h ^= (static_cast<std::uint64_t>(k.denominator) * 0xC2B2AE3D27D4EB4Full) + static_cast<std::uint64_t>(k.op);
    return static_cast<std::size_t>(h);
  }
};

struct UnitObjectCache {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, PyObject*> objects;  // strong references, never dropped
  // Borrowed from `objects`, whose references are never dropped.
  std::unordered_map<DerivedUnitKey, PyObject*, DerivedUnitKeyHash> derived;
};

UnitObjectCache& unit_object_cache() {
  static UnitObjectCache* cache = new UnitObjectCache();  // lives until the process ends
  return *cache;
}
}  // namespace

namespace {
// Called with the interpreter lock held and the cache mutex locked. The value is
// copied (or moved) into a new object only when no object holds its id yet.
template <class V>
py::Result<py::Ref> intern_locked(UnitObjectCache& cache, V&& value) {
  if (auto it = cache.objects.find(value.id); it != cache.objects.end()) return py::Ref::borrow(it->second);
  QV_TRY_ASSIGN(PyTypeObject * cls, rational_unit_type_object());
  const std::uint64_t id = value.id;
  QV_TRY_ASSIGN(py::Ref obj, new_rational_unit_object(UnitValue(std::forward<V>(value)), cls));
  cache.objects.emplace(id, py::Ref(obj).release());
  return obj;
}
}  // namespace
}  // namespace rational_unit_cache_py_cpp

py::Result<py::Ref> intern_unit_object(const UnitValue& value) {
  // Called with the interpreter lock held; nothing under the mutex runs Python code
  // (allocating an object of our non-collected class cannot), so the order
  // "interpreter lock, then cache mutex" is never inverted.
  UnitObjectCache& cache = unit_object_cache();
  std::lock_guard lock(cache.mutex);
  return intern_locked(cache, value);
}

PyObject* find_derived_unit(const DerivedUnitKey& key) {
  UnitObjectCache& cache = unit_object_cache();
  std::lock_guard lock(cache.mutex);
  auto it = cache.derived.find(key);
  return it == cache.derived.end() ? nullptr : py::Ref::borrow(it->second).release();
}

py::Result<py::Ref> intern_derived_unit(const DerivedUnitKey& key, UnitValue value) {
  UnitObjectCache& cache = unit_object_cache();
  std::lock_guard lock(cache.mutex);
  py::Result<py::Ref> obj = intern_locked(cache, std::move(value));
  if (obj) cache.derived.emplace(key, obj->get());
  return obj;
}

}  // namespace qv::units
