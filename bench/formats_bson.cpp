// Writing and reading a 10 MB BSON document of nested objects and arrays, beside libbson
// doing the same in the same program: the engine's token writer and reader against
// bson_append_* and bson_iter_*.
#include <benchmark/benchmark.h>
#include <bson.h>

#include <string>
#include <string_view>
#include <vector>

#include "Norvale.JSON.BSON.h"
#include "rtl/JsonReaders.h"
#include "rtl/Streams.h"

namespace {

// Records of about 160 bytes: 65,000 of them make 10 MB.
constexpr int kRecords = 65000;

// Emits one root object whose "items" array holds kRecords objects, each carrying a number "id", a
// string "name", a three-number "pos" array and a "flags" object. Inside an object every value
// follows its WritePropertyName, while array values are written bare, and each Start call is
// closed by the matching End call in reverse order.
void WriteOurs(Norvale::TBsonWriter& W) {
  W.WriteStartObject();
  W.WritePropertyName("items");
  W.WriteStartArray();
  for (int i = 0; i < kRecords; ++i) {
    W.WriteStartObject();
    W.WritePropertyName("id");
    W.WriteValue(static_cast<double>(i));
    W.WritePropertyName("name");
    W.WriteValue("item " + std::to_string(i));
    W.WritePropertyName("pos");
    W.WriteStartArray();
    W.WriteValue(i * 0.5);
    W.WriteValue(i * 0.25);
    W.WriteValue(-1.0);
    W.WriteEndArray();
    W.WritePropertyName("flags");
    W.WriteStartObject();
    W.WritePropertyName("visible");
    W.WriteValue(true);
    W.WritePropertyName("parent");
    W.WriteNull();
    W.WritePropertyName("count");
    // "count" goes through rtl::Integer while "id" and "pos" go through double, so each record
    // holds both kinds of number, matching libbson's int32 "count" beside its double "id".
    W.WriteValue(rtl::Integer{i});
    W.WriteEndObject();
    W.WriteEndObject();
  }
  W.WriteEndArray();
  W.WriteEndObject();
}

// Builds the same records into the caller's document. A BSON array is a document whose keys are
// the element indexes as decimal strings, so record i gets key "i", for example "42" for i = 42.
void WriteLibbson(bson_t* ADoc) {
  bson_t items, item, pos, flags;
  char keyBuffer[16];
  const char* key = nullptr;
  bson_append_array_begin(ADoc, "items", -1, &items);
  for (int i = 0; i < kRecords; ++i) {
    // libbson sets key either to its own table of small numbers or to text written into keyBuffer,
    // so key is valid only until the next call.
    bson_uint32_to_string(static_cast<uint32_t>(i), &key, keyBuffer, sizeof keyBuffer);
    bson_append_document_begin(&items, key, -1, &item);
    bson_append_double(&item, "id", -1, i);
    const std::string name = "item " + std::to_string(i);
    bson_append_utf8(&item, "name", -1, name.c_str(), static_cast<int>(name.size()));
    bson_append_array_begin(&item, "pos", -1, &pos);
    bson_append_double(&pos, "0", -1, i * 0.5);
    bson_append_double(&pos, "1", -1, i * 0.25);
    bson_append_double(&pos, "2", -1, -1.0);
    // Each child must be ended on its parent before the parent takes another append, which is why
    // the end calls mirror the begin calls.
    bson_append_array_end(&item, &pos);
    bson_append_document_begin(&item, "flags", -1, &flags);
    bson_append_bool(&flags, "visible", -1, true);
    bson_append_null(&flags, "parent", -1);
    bson_append_int32(&flags, "count", -1, i);
    bson_append_document_end(&item, &flags);
    bson_append_document_end(&items, &item);
  }
  bson_append_array_end(ADoc, &items);
}

// Both readers visit every element and read its key and its value the same way: the key's
// length, a number's value, a string's length (as a view: neither side copies it).
double WalkLibbson(bson_iter_t* AIter) {
  double sum = 0;
  // Adds every element's key length and its number, string length or bool to the sum, recursing
  // into documents and arrays. A null adds only its key length, and a child that cannot be
  // recursed into is skipped.
  while (bson_iter_next(AIter)) {
    sum += static_cast<double>(bson_iter_key_len(AIter));
    switch (bson_iter_type(AIter)) {
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY: {
        bson_iter_t child;
        if (bson_iter_recurse(AIter, &child)) sum += WalkLibbson(&child);
        break;
      }
      case BSON_TYPE_DOUBLE: sum += bson_iter_double(AIter); break;
      case BSON_TYPE_UTF8: {
        uint32_t length = 0;
        const char* text = bson_iter_utf8(AIter, &length);
        // The string_view only wraps libbson's pointer, so this reads the length without copying
        // the text.
        sum += std::string_view(text, length).size();
        break;
      }
      case BSON_TYPE_BOOL: sum += bson_iter_bool(AIter); break;
      case BSON_TYPE_INT32: sum += bson_iter_int32(AIter); break;
      default: break;
    }
  }
  return sum;
}

// The reader yields a flat token stream, so nesting needs no recursion. Start, end and null tokens
// fall to default and add nothing, and the sum exists only so DoNotOptimize has a result to keep.
double WalkOurs(Norvale::TBsonReader& AReader) {
  double sum = 0;
  while (AReader.Read()) {
    switch (AReader.TokenType()) {
      case rtl::TJsonToken::PropertyName: sum += static_cast<double>(AReader.StringValue().size()); break;
      case rtl::TJsonToken::Float: sum += AReader.DoubleValue(); break;
      case rtl::TJsonToken::String: sum += static_cast<double>(AReader.StringValue().size()); break;
      case rtl::TJsonToken::Boolean: sum += AReader.BooleanValue(); break;
      case rtl::TJsonToken::Integer: sum += static_cast<double>(AReader.Int64Value()); break;
      default: break;
    }
  }
  return sum;
}

rtl::TBytes OurDocument() {
  rtl::TMemoryStream stream;
  {
    // The writer lives in its own block so its destructor has run before Memory and Size are read.
    Norvale::TBsonWriter writer(stream);
    WriteOurs(writer);
  }
  const auto* data = stream.Memory();
  return rtl::TBytes(data, data + stream.Size());
}

void BM_WriteOurs(benchmark::State& AState) {
  for (auto _ : AState) {
    rtl::TMemoryStream stream;
    Norvale::TBsonWriter writer(stream);
    WriteOurs(writer);
    benchmark::DoNotOptimize(stream.Size());
  }
  // The size comes from building the document once more after the timed loop. About 65,000 records
  // of roughly 160 bytes give about 10 MB per iteration.
  AState.SetBytesProcessed(AState.iterations() * static_cast<int64_t>(OurDocument().size()));
}
BENCHMARK(BM_WriteOurs)->Unit(benchmark::kMillisecond);

void BM_WriteLibbson(benchmark::State& AState) {
  std::size_t size = 0;
  for (auto _ : AState) {
    bson_t* doc = bson_new();
    WriteLibbson(doc);
    // Read before bson_destroy frees the document; the last iteration's length stands for all of
    // them.
    size = doc->len;
    benchmark::DoNotOptimize(bson_get_data(doc));
    bson_destroy(doc);
  }
  AState.SetBytesProcessed(AState.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_WriteLibbson)->Unit(benchmark::kMillisecond);

void BM_ReadOurs(benchmark::State& AState) {
  // Both read benchmarks walk these same bytes, produced by our writer and built once outside the
  // timed loop.
  const rtl::TBytes bytes = OurDocument();
  rtl::TBytesStream stream(bytes);
  for (auto _ : AState) {
    // Rewinding is needed because the previous iteration left the stream at its end.
    stream.SetPosition(0);
    Norvale::TBsonReader reader(stream);
    benchmark::DoNotOptimize(WalkOurs(reader));
  }
  AState.SetBytesProcessed(AState.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_ReadOurs)->Unit(benchmark::kMillisecond);

void BM_ReadLibbson(benchmark::State& AState) {
  const rtl::TBytes bytes = OurDocument();
  for (auto _ : AState) {
    bson_t doc;
    // bson_init_static wraps bytes without copying, so bytes must outlive doc, which it does here.
    bson_init_static(&doc, bytes.data(), bytes.size());
    bson_iter_t iter;
    bson_iter_init(&iter, &doc);
    benchmark::DoNotOptimize(WalkLibbson(&iter));
  }
  AState.SetBytesProcessed(AState.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_ReadLibbson)->Unit(benchmark::kMillisecond);

}  // namespace
