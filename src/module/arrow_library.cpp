// The entry of the Arrow half: the table of its functions (built into
// quorvantel_core.arrow.so only, never into the extension module).
#include "module/arrow_library.hpp"

namespace {

constexpr qv::ArrowLibrary library = {
    qv::kArrowLibraryVersion,
    &qv::ser::write_quantity_table,
    &qv::cov::covariance_store_to_ipc,
    &qv::cov::covariance_store_from_ipc,
    &qv::ser::column_memory,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const qv::ArrowLibrary* quorvantel_core_arrow_library() {
  return &library;
}
