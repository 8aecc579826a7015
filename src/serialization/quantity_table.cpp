#include "serialization/quantity_table.hpp"

#include <arrow/api.h>

#include "serialization/arrow_ipc.hpp"

namespace qv::ser {
inline namespace quantity_table_cpp {
namespace {

using Stage = ArrowFailure::Stage;

std::unexpected<ArrowFailure> failure(Stage stage, const arrow::Status& status) {
  return std::unexpected(ArrowFailure{stage, status.ToString()});
}

arrow::Result<std::shared_ptr<arrow::Array>> text_column(std::span<const std::string> texts) {
  // 32-bit offsets: more than 2147483647 bytes of text is refused by the builder
  // with a capacity error rather than written with wrong offsets.
  arrow::StringBuilder builder;
  ARROW_RETURN_NOT_OK(builder.Reserve(static_cast<int64_t>(texts.size())));
  for (const std::string& t : texts) ARROW_RETURN_NOT_OK(builder.Append(t));
  return builder.Finish();
}

}  // namespace
}  // namespace quantity_table_cpp

std::expected<void, ArrowFailure> write_quantity_table(std::span<const double> means, std::span<const double> std_devs,
                                                       std::span<const std::uint32_t> unit_indices,
                                                       std::span<const std::string> unit_texts, StreamSink& sink) {
  const auto rows = static_cast<std::int64_t>(means.size());
  auto mean_col = std::make_shared<arrow::DoubleArray>(rows, borrowed_buffer(means));
  auto std_col =
      std::make_shared<arrow::DoubleArray>(static_cast<std::int64_t>(std_devs.size()), borrowed_buffer(std_devs));
  auto index_col = std::make_shared<arrow::UInt32Array>(static_cast<std::int64_t>(unit_indices.size()),
                                                        borrowed_buffer(unit_indices));
  auto texts = text_column(unit_texts);
  if (!texts.ok()) return failure(Stage::Dictionary, texts.status());

  // Every index names a text (the caller made them together), so the column is
  // built without the library's pass over the indices that would check it.
  auto unit_type = arrow::dictionary(arrow::uint32(), arrow::utf8(), /*ordered=*/false);
  auto unit_col = std::make_shared<arrow::DictionaryArray>(unit_type, index_col, *texts);

  auto schema = arrow::schema({
      arrow::field("mean", arrow::float64(), /*nullable=*/false),
      arrow::field("std_dev", arrow::float64(), /*nullable=*/false),
      arrow::field("unit", unit_type, /*nullable=*/false),
  });
  auto batch = arrow::RecordBatch::Make(schema, rows, {mean_col, std_col, unit_col});
  if (arrow::Status valid = batch->Validate(); !valid.ok()) return failure(Stage::Batch, valid);

  auto written = write_stream(*batch, sink);
  if (!written.ok()) return failure(Stage::Batch, written.status());
  if (!*written) return std::unexpected(ArrowFailure{Stage::Sink, {}});
  return {};
}

}  // namespace qv::ser
