/*
 * Tests the JSON helpers built on the rtl JSON tree. BeautifyJSON output is checked: four-space
 * indents, CRLF line breaks, empty containers kept inline, and the way numbers and strings are
 * written. The string writer and the token reader are exercised directly. A fixture model document
 * is written to BSON, read back, and compared with the original through their beautified text.
 * Parse owns each parsed tree, so every test frees it when the pointer leaves scope.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "BsonTestSupport.h"
#include "Norvale.BSON.Writer.h"
#include "Norvale.JSON.BSON.h"
#include "Norvale.JSON.h"
#include "rtl/Json.h"
#include "rtl/JsonReaders.h"

using namespace bsontest;

namespace {

// Wraps the parsed value, cast to an object, in a unique_ptr so the tree is freed with the
// pointer.
std::unique_ptr<rtl::TJSONObject> Parse(const std::string& AText) {
  return std::unique_ptr<rtl::TJSONObject>(
      rtl::As<rtl::TJSONObject>(rtl::TJSONObject::ParseJSONValue(AText, false, true)));
}

std::string Beautify(const std::string& AText) { return Norvale::BeautifyJSON(Parse(AText).get()); }

}  // namespace

// The expected text shows the layout rules: one member per line, a nested object that has no
// members stays as {}, and there is no line break after the closing brace.
TEST(BeautifyJSON, TheEightLineExample) {
  EXPECT_EQ(Beautify(R"({"a":1,"b":[true,{}],"c":{}})"),
            "{\r\n"
            "    \"a\": 1,\r\n"
            "    \"b\": [\r\n"
            "        true,\r\n"
            "        {}\r\n"
            "    ],\r\n"
            "    \"c\": {}\r\n"
            "}");
}

TEST(BeautifyJSON, Values) {
  struct TCase {
    const char* Json;
    const char* Text;
  };
  // Numbers are printed in shortest form: 0.5000000 becomes 0.5, 1.0000000 becomes 1, and
  // 0.30000000000000004 becomes 0.3. Exponents use a capital E. The largest 64-bit integer
  // survives intact. An escaped é comes out as raw UTF-8 bytes, while quote and newline are
  // escaped again. Duplicate keys are both kept, in input order.
  const std::vector<TCase> cases = {
      {"{}", "{}"},
      {R"({"e":[]})", "{\r\n    \"e\": []\r\n}"},
      {R"({"f":0.5000000})", "{\r\n    \"f\": 0.5\r\n}"},
      {R"({"f":1.0000000})", "{\r\n    \"f\": 1\r\n}"},
      {R"({"f":0.30000000000000004})", "{\r\n    \"f\": 0.3\r\n}"},
      {R"({"f":-1.5e-7})", "{\r\n    \"f\": -1.5E-7\r\n}"},
      {R"({"i":-42})", "{\r\n    \"i\": -42\r\n}"},
      {R"({"i":9223372036854775807})", "{\r\n    \"i\": 9223372036854775807\r\n}"},
      {R"({"s":"h\u00e9 \"q\"\n"})", "{\r\n    \"s\": \"h\xC3\xA9 \\\"q\\\"\\n\"\r\n}"},
      {R"({"n":null,"t":true,"x":false})", "{\r\n    \"n\": null,\r\n    \"t\": true,\r\n    \"x\": false\r\n}"},
      {R"({"Type":"a","Type":"b"})", "{\r\n    \"Type\": \"a\",\r\n    \"Type\": \"b\"\r\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Beautify(c.Json), c.Text) << c.Json;
}

TEST(JsonStringWriter, WritesIntoItsOwnString) {
  Norvale::TJsonStringWriter writer;
  writer.WriteStartObject();
  writer.WritePropertyName("k");
  writer.WriteValue(2.5);
  writer.WriteEndObject();
  EXPECT_EQ(writer.ToString(), R"({"k":2.5})");
}

TEST(JsonStreamReader, ReadsTheTokensOfADocument) {
  auto object = Parse(R"({"a":[1,"\u00fc"]})");
  Norvale::TJsonStreamReader reader(object.get());
  EXPECT_EQ(DumpTokens(reader), "StartObject\nPropertyName:a\nStartArray\nInteger:1\nString:\xC3\xBC\nEndArray\nEndObject\n");
}

// A model document as the engine's definitions write it goes through BSON and back to the
// same indented text.
TEST(JsonBsonRoundTrip, GoldenModelDocument) {
  const std::filesystem::path path = std::filesystem::path(NV_FORMATS_TEST_DIR) / "fixtures" / "model.json";
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty());
  auto original = Parse(text);

  rtl::TMemoryStream bson;
  {
    Norvale::TNorvaleBSONWriter writer(bson);
    writer.WriteJsonObject(original.get());
  }
  bson.SetPosition(0);
  Norvale::TBsonReader reader(bson);
  // Read moves the reader onto the first token, which ReadJSONValueFrom then starts from.
  ASSERT_TRUE(reader.Read());
  std::unique_ptr<rtl::TJSONValue> back(rtl::ReadJSONValueFrom(reader));
  ASSERT_NE(back, nullptr);
  // Comparing beautified text rather than object identity also checks member order and number
  // formatting after the BSON trip.
  EXPECT_EQ(Norvale::BeautifyJSON(rtl::As<rtl::TJSONObject>(back.get())), Norvale::BeautifyJSON(original.get()));
}
