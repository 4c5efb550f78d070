/*
 * Checks the bytes TBsonWriter and TNorvaleBSONWriter produce, mostly against golden BSON
 * documents written in hex. Each test drives a writer on a memory stream, either token by token
 * through Write or from JSON text through BsonOfJson, and reads the stream after the writer is
 * gone, since destruction closes open containers. Table tests give one element and wrap it in a
 * document themselves. Other tests read output back as TBsonReader token dumps, or check exception
 * messages, Flush and the raw-value path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <limits>
#include <string>
#include <vector>

#include "BsonTestSupport.h"
#include "Norvale.BSON.Writer.h"
#include "Norvale.JSON.BSON.h"
#include "rtl/Format.h"
#include "rtl/Guid.h"
#include "rtl/JsonReaders.h"

using namespace bsontest;

namespace {

// The inner block ends the writer before StreamBytes, so the result includes whatever its
// destructor writes.
std::string Write(const std::function<void(Norvale::TBsonWriter&)>& ABody) {
  rtl::TMemoryStream stream;
  {
    Norvale::TBsonWriter writer(stream);
    ABody(writer);
  }
  return StreamBytes(stream);
}

}  // namespace

TEST(BsonWriter, GoldenDocumentFromTokens) {
  std::string bytes = Write([](Norvale::TBsonWriter& w) {
    w.WriteStartObject();
    w.WritePropertyName("a");
    w.WriteStartArray();
    w.WriteValue(true);
    w.WriteValue("x");
    w.WriteEndArray();
    w.WriteEndObject();
  });
  // The root is 0x1a = 26 bytes: 4 for the length, the array element (type 04, key "a", an 18-byte
  // nested document) and the closing 00; inside, key "0" holds true (type 08) and key "1" the
  // string "x" (type 02, length 2 counting its 00).
  EXPECT_EQ(ToHex(bytes), ToHex(Hex("1a000000 04 6100 12000000 08 3000 01 02 3100 02000000 7800 00 00")));
}

// Same bytes as the token-built test, so both paths give one document.
TEST(BsonWriter, GoldenDocumentFromJsonText) {
  EXPECT_EQ(ToHex(BsonOfJson(R"({"a":[true,"x"]})")),
            ToHex(Hex("1a000000 04 6100 12000000 08 3000 01 02 3100 02000000 7800 00 00")));
}

TEST(BsonWriter, EmptyRootIsFiveBytes) {
  // An empty document is its 4-byte length, 5, and the closing 00.
  EXPECT_EQ(ToHex(BsonOfJson("{}")), "0500000000");
  EXPECT_EQ(ToHex(Write([](Norvale::TBsonWriter& w) {
              w.WriteStartObject();
              w.WriteEndObject();
            })),
            "0500000000");
}

TEST(BsonWriter, JsonNumbersAreDoublesUnlessADoubleWouldChangeThem) {
  struct TCase {
    const char* Json;
    const char* Element;  // type byte, key "n", payload
  };
  // Type 01 is a double and 12 a 64-bit integer, both 8 little-endian bytes; values a double
  // cannot hold exactly, like 2^53 + 1 or the Int64 maximum, become integers, while 1e300, beyond
  // integer range, stays a double.
  const std::vector<TCase> cases = {
      {R"({"n":3})", "01 6e00 0000000000000840"},
      {R"({"n":-0.5})", "01 6e00 000000000000e0bf"},
      {R"({"n":9007199254740992})", "01 6e00 0000000000004043"},   // 2^53: exact as double
      {R"({"n":9007199254740993})", "12 6e00 0100000000002000"},   // 2^53 + 1
      {R"({"n":-9007199254740993})", "12 6e00 ffffffffffffdfff"},
      {R"({"n":9223372036854775807})", "12 6e00 ffffffffffffff7f"},
      {R"({"n":1e300})", "01 6e00 9c7500883ce4377e"},
  };
  for (const auto& c : cases) {
    std::string element = Hex(c.Element);
    std::string expected;
    // A document is length + element + 00, so its size is the element plus 5; only the low length
    // byte is set, which holds while documents stay under 256 bytes. For {"n":3} the element is 1
    // + 2 + 8 = 11 bytes, giving 16.
    const auto size = static_cast<int>(element.size() + 5);
    expected.push_back(static_cast<char>(size));
    expected += std::string(3, '\0') + element + std::string(1, '\0');
    EXPECT_EQ(ToHex(BsonOfJson(c.Json)), ToHex(expected)) << c.Json;
  }
}

TEST(BsonWriter, EveryTypeByte) {
  // The fields are chosen so that, stored little-endian, D1, D2, D3 and D4 give bytes 01 to 10 in
  // order, as the guid case expects after subtype 04.
  rtl::TGUID guid;
  guid.D1 = 0x04030201;
  guid.D2 = 0x0605;
  guid.D3 = 0x0807;
  for (int i = 0; i < 8; ++i) guid.D4[i] = static_cast<rtl::Byte>(9 + i);
  rtl::TJsonOid oid = rtl::TJsonOid::FromString("0102030405060708090a0b0c");
  struct TCase {
    const char* Name;
    std::function<void(Norvale::TBsonWriter&)> Write;
    const char* Element;  // everything after the key "k"
  };
  // String lengths count the 00: "h\xC3\xA9" is 3 bytes, so 04000000. 0x80000000 does not fit type
  // 10 and needs 12; Single 0.5 is widened to a double; 1 second is 1000 ms (e803). Old binary
  // repeats the length: outer 6 = 4 + 2. Code with scope totals 0x16 = 22 = 4 + 4 + 2 ("f" and 00)
  // + a 12-byte scope document, where the Int64 1 is written as type 10.
  const std::vector<TCase> cases = {
      {"string", [](auto& w) { w.WriteValue(std::string("h\xC3\xA9")); }, "02 6b00 04000000 68c3a9 00"},
      {"char", [](auto& w) { w.WriteValue('z'); }, "02 6b00 02000000 7a 00"},
      {"integer", [](auto& w) { w.WriteValue(rtl::Integer{-2}); }, "10 6b00 feffffff"},
      {"byte", [](auto& w) { w.WriteValue(rtl::Byte{7}); }, "10 6b00 07000000"},
      {"cardinal", [](auto& w) { w.WriteValue(rtl::Cardinal{5}); }, "10 6b00 05000000"},
      {"cardinal above int32", [](auto& w) { w.WriteValue(rtl::Cardinal{0x80000000u}); },
       "12 6b00 0000008000000000"},
      {"int64", [](auto& w) { w.WriteValue(rtl::Int64{-1}); }, "12 6b00 ffffffffffffffff"},
      {"uint64", [](auto& w) { w.WriteValue(rtl::UInt64{1} << 40); }, "12 6b00 0000000000010000"},
      {"single", [](auto& w) { w.WriteValue(rtl::Single{0.5f}); }, "01 6b00 000000000000e03f"},
      {"double", [](auto& w) { w.WriteValue(1.0); }, "01 6b00 000000000000f03f"},
      {"boolean", [](auto& w) { w.WriteValue(false); }, "08 6b00 00"},
      {"date", [](auto& w) { w.WriteValue(rtl::UnixToDateTime(1)); }, "09 6b00 e803000000000000"},
      {"guid", [&](auto& w) { w.WriteValue(guid); }, "05 6b00 10000000 04 0102030405060708090a0b0c0d0e0f10"},
      {"bytes", [](auto& w) { w.WriteValue(rtl::TBytes{1, 2}, rtl::TJsonBinaryType::UserDefined); },
       "05 6b00 02000000 80 0102"},
      {"old binary", [](auto& w) { w.WriteValue(rtl::TBytes{1, 2}, rtl::TJsonBinaryType::BinaryOld); },
       "05 6b00 06000000 02 02000000 0102"},
      {"empty bytes", [](auto& w) { w.WriteValue(rtl::TBytes{}); }, "05 6b00 00000000 00"},
      {"oid", [&](auto& w) { w.WriteValue(oid); }, "07 6b00 0102030405060708090a0b0c"},
      {"regex", [](auto& w) { w.WriteValue(rtl::TJsonRegEx{"a+", "i"}); }, "0b 6b00 612b00 6900"},
      {"dbref", [&](auto& w) { w.WriteValue(rtl::TJsonDBRef{"c", oid}); },
       "0c 6b00 02000000 6300 0102030405060708090a0b0c"},
      {"code with scope",
       [](auto& w) {
         rtl::TJsonCodeWScope code;
         code.Code = "f";
         code.Scope.emplace_back("x", rtl::TJsonTokenValue(rtl::Int64{1}));
         w.WriteValue(code);
       },
       "0f 6b00 16000000 02000000 6600 0c000000 10 7800 01000000 00"},
      {"code", [](auto& w) { w.WriteCode("f()"); }, "0d 6b00 04000000 662829 00"},
      {"null", [](auto& w) { w.WriteNull(); }, "0a 6b00"},
      {"undefined", [](auto& w) { w.WriteUndefined(); }, "06 6b00"},
      {"min key", [](auto& w) { w.WriteMinKey(); }, "ff 6b00"},
      {"max key", [](auto& w) { w.WriteMaxKey(); }, "7f 6b00"},
  };
  for (const auto& c : cases) {
    std::string bytes = Write([&](Norvale::TBsonWriter& w) {
      w.WriteStartObject();
      w.WritePropertyName("k");
      c.Write(w);
      w.WriteEndObject();
    });
    std::string element = Hex(c.Element);
    std::string expected;
    // Same wrapping as the number test; a 4-byte element such as "08 6b00 00" yields length 9.
    expected.push_back(static_cast<char>(element.size() + 5));
    expected += std::string(3, '\0') + element + std::string(1, '\0');
    EXPECT_EQ(ToHex(bytes), ToHex(expected)) << c.Name;
  }
}

TEST(BsonWriter, DatesKeepWholeSeconds) {
  // 1970-01-01 00:00:02.750 is written as 2000 ms.
  rtl::TDateTime value(rtl::UnixToDateTime(2).Value + 0.75 / 86400.0);
  std::string bytes = Write([&](Norvale::TBsonWriter& w) {
    w.WriteStartObject();
    w.WritePropertyName("d");
    w.WriteValue(value);
    w.WriteEndObject();
  });
  // Length 0x10 = 16 = 4 + type + key "d" (2) + 8 date bytes + 00; d007 is 2000 little-endian, so
  // the .75 s is dropped, not rounded.
  EXPECT_EQ(ToHex(bytes), ToHex(Hex("10000000 09 6400 d007000000000000 00")));
}

TEST(BsonWriter, ArrayKeysCountFromZero) {
  std::string bytes = Write([](Norvale::TBsonWriter& w) {
    w.WriteStartObject();
    w.WritePropertyName("a");
    w.WriteStartArray();
    for (int i = 0; i < 11; ++i) w.WriteNull();
    w.WriteEndArray();
    w.WriteEndObject();
  });
  // Reading back gives 16 lines: StartObject, PropertyName, StartArray, 11 Nulls, EndArray,
  // EndObject.
  std::string tokens = ReadAllTokens(bytes);
  EXPECT_NE(bytes.find(Hex("0a 313000")), std::string::npos);  // the key "10"
  EXPECT_EQ(std::count(tokens.begin(), tokens.end(), '\n'), 16);
}

TEST(BsonWriter, EmptyValuesLeftOutWhenHandlingIsNull) {
  // Under Null handling the empty string and empty bytes are dropped with their names, leaving
  // only "t": 4 + 1 + 2 + 1 + 00 = 9 bytes.
  std::string bytes = Write([](Norvale::TBsonWriter& w) {
    w.SetEmptyValueHandling(rtl::TJsonEmptyValueHandling::Null);
    w.WriteStartObject();
    w.WritePropertyName("s");
    w.WriteValue(std::string());
    w.WritePropertyName("b");
    w.WriteValue(rtl::TBytes{});
    w.WritePropertyName("t");
    w.WriteValue(true);
    w.WriteEndObject();
  });
  EXPECT_EQ(ToHex(bytes), ToHex(Hex("09000000 08 7400 01 00")));
}

TEST(BsonWriter, UnsupportedTokensRaiseTheirMessages) {
  struct TCase {
    std::function<void(Norvale::TBsonWriter&)> Write;
    const char* Message;
  };
  const std::vector<TCase> cases = {
      {[](auto& w) { w.WriteComment("c"); }, "JSON-Kommentar kann nicht als BSON geschrieben werden"},
      {[](auto& w) { w.WriteStartConstructor("Date"); }, "JSON-Konstruktor kann nicht als BSON geschrieben werden"},
      {[](auto& w) { w.WriteRaw("1"); }, "Roh-JSON kann nicht als BSON geschrieben werden"},
      {[](auto& w) { w.WriteRawValue("1"); }, "Roh-JSON kann nicht als BSON geschrieben werden"},
  };
  // Each case gets its own writer with an object open; ADD_FAILURE fires if nothing throws, and
  // the message need only start with the expected text (rfind at 0).
  for (const auto& c : cases) {
    rtl::TMemoryStream stream;
    Norvale::TBsonWriter writer(stream);
    writer.WriteStartObject();
    try {
      c.Write(writer);
      ADD_FAILURE() << c.Message;
    } catch (const rtl::EJsonWriterException& e) {
      EXPECT_EQ(e.Message().rfind(c.Message, 0), 0u) << e.Message();
    }
  }
}

TEST(BsonWriter, FlushLeavesACompleteDocumentAndWritingGoesOn) {
  rtl::TMemoryStream stream;
  Norvale::TBsonWriter writer(stream);
  writer.WriteStartObject();
  writer.WritePropertyName("a");
  writer.WriteStartObject();
  writer.WritePropertyName("p");
  writer.Flush();
  // The pending name stands as null, every open container is terminated.
  EXPECT_EQ(ToHex(StreamBytes(stream)), ToHex(Hex("10000000 03 6100 08000000 0a 7000 00 00")));
  writer.WriteValue(true);
  writer.WriteEndObject();
  writer.WriteEndObject();
  // The placeholder null is gone and lengths grow to 9 and 0x11, so writing after Flush rewrites
  // the flushed bytes rather than appending after them.
  EXPECT_EQ(ToHex(StreamBytes(stream)), ToHex(Hex("11000000 03 6100 09000000 08 7000 01 00 00")));
}

TEST(BsonWriter, DestructorCompletesTheDocument) {
  // The destructor closes both: inner 0x0c = 12 = 4 + int32 element (1 + 2 + 4) + 00, outer 0x14 =
  // 20 = 4 + 1 + 2 + 12 + 00.
  std::string bytes = Write([](Norvale::TBsonWriter& w) {
    w.WriteStartObject();
    w.WritePropertyName("a");
    w.WriteStartArray();
    w.WriteValue(rtl::Integer{1});
  });
  EXPECT_EQ(ToHex(bytes), ToHex(Hex("14000000 04 6100 0c000000 10 3000 01000000 00 00")));
}

TEST(BsonWriter, DuplicateKeysKeptInOrder) {
  // The repeated key is written twice, in input order.
  std::string bytes = BsonOfJson(R"({"Type":"Mesh","Name":"m","Type":"Model"})");
  EXPECT_EQ(ReadAllTokens(bytes),
            "StartObject\nPropertyName:Type\nString:Mesh\nPropertyName:Name\nString:m\n"
            "PropertyName:Type\nString:Model\nEndObject\n");
}

TEST(BsonWriter, RawJsonValuesWriteThePayloadAlone) {
  struct TCase {
    const char* Json;
    const char* Payload;
  };
  // No type byte, key or document: 2 as 8 double bytes, true as 01, null as nothing, "ab" with
  // length 3 counting its 00, 2^53 + 1 as an int64; bytes are read while the writer is alive.
  const std::vector<TCase> cases = {
      {"2", "0000000000000040"}, {"true", "01"}, {"null", ""}, {R"("ab")", "03000000 6162 00"},
      {"9007199254740993", "0100000000002000"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<rtl::TJSONValue> value(rtl::TJSONObject::ParseJSONValue(c.Json, false, true));
    rtl::TMemoryStream stream;
    Norvale::TNorvaleBSONWriter writer(stream);
    writer.WriteRawJsonValue(value.get());
    EXPECT_EQ(ToHex(StreamBytes(stream)), ToHex(Hex(c.Payload))) << c.Json;
  }
  // Objects and arrays have no raw form and throw EJSONException naming the kind.
  for (const char* json : {"{}", "[]"}) {
    std::unique_ptr<rtl::TJSONValue> value(rtl::TJSONObject::ParseJSONValue(json, false, true));
    rtl::TMemoryStream stream;
    Norvale::TNorvaleBSONWriter writer(stream);
    try {
      writer.WriteRawJsonValue(value.get());
      ADD_FAILURE() << json;
    } catch (const rtl::EJSONException& e) {
      EXPECT_EQ(e.Message(), std::string("raw bson for json-") + (json[0] == '{' ? "object" : "array") +
                                 " not supported");
    }
  }
}
