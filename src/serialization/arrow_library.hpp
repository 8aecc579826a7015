#pragma once
// The extension comes in two files: the extension module, which never links the Arrow
// C++ library, and its Arrow half (quorvantel_core.arrow.so beside it), which holds every
// function that uses Arrow and links pyarrow's libarrow. The module loads the Arrow half
// at import, once pyarrow's libarrow is in the process, and reaches those functions
// through this table. Both files come from one build, so the table passes plain C++
// values as the functions' own declarations give them.
#include <cstdint>

#include "serialization/quantity_table.hpp"
#include "serialization/state_arrow.hpp"

namespace qv::ser {

struct ArrowLibrary {
  std::uint32_t version;  // kArrowLibraryVersion of the build that made the Arrow half
  decltype(&write_quantity_table) quantity_table_to_ipc;
  decltype(&covariance_store_to_ipc) store_to_ipc;
  decltype(&covariance_store_from_ipc) store_from_ipc;
  decltype(&column_memory) memory_for_columns;
};

// Changed whenever the table changes, so that a stale Arrow half is refused.
inline constexpr std::uint32_t kArrowLibraryVersion = 2;

inline constexpr const char* kArrowLibraryFile = "quorvantel_core.arrow.so";
// The one symbol the Arrow half exports: `const ArrowLibrary* quorvantel_core_arrow_library()`.
inline constexpr const char* kArrowLibraryEntry = "quorvantel_core_arrow_library";

}  // namespace qv::ser
