// The entry of the Arrow half: the table of its functions (built into
// quorvantel_core.arrow.so only, never into the extension module).
#include "serialization/arrow_library.hpp"

inline namespace arrow_library_cpp {
namespace {

constexpr qv::ser::ArrowLibrary library = {
    qv::ser::kArrowLibraryVersion,       &qv::ser::write_quantity_table, &qv::ser::covariance_store_to_ipc,
    &qv::ser::covariance_store_from_ipc, &qv::ser::column_memory,
};

}  // namespace
}  // namespace arrow_library_cpp

extern "C" __attribute__((visibility("default"))) const qv::ser::ArrowLibrary* quorvantel_core_arrow_library() {
  return &library;
}
