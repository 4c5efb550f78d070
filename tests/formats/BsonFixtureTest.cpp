// Documents made by python3-bson (fixtures/make_fixtures.py), one per element type: read
// back to the same values, and written again by the engine they read in python3-bson as
// the same document (tests/formats/check_bson.py).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BsonTestSupport.h"
#include "Norvale.JSON.BSON.h"
#include "rtl/JsonReaders.h"

using namespace bsontest;

namespace {

const std::filesystem::path kDir = NV_FORMATS_TEST_DIR;

std::string LoadFile(const std::filesystem::path& APath) {
  std::ifstream in(APath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct TFixture {
  const char* Name;
  const char* Tokens;  // inside the root object
};

const std::vector<TFixture> kFixtures = {
    {"01_double", "PropertyName:d|Float:1.5|PropertyName:n|Float:-0.25"},
    {"02_string", "PropertyName:s|String:h\xC3\xA9llo|PropertyName:e|String:"},
    {"03_document", "PropertyName:o|StartObject|PropertyName:a|Float:1|PropertyName:b|StartObject|EndObject|EndObject"},
    {"04_array", "PropertyName:a|StartArray|Boolean:true|String:x|StartArray|EndArray|Float:2|EndArray"},
    {"05_binary",
     "PropertyName:g|Bytes:010203/0|PropertyName:o|Bytes:0405/2|PropertyName:u|Bytes:00112233445566778899aabbccddeeff/"
     "4|PropertyName:x|Bytes:/128"},
    {"06_undefined", "PropertyName:u|Undefined"},
    {"07_objectid", "PropertyName:i|Oid:0102030405060708090a0b0c"},
    {"08_boolean", "PropertyName:t|Boolean:true|PropertyName:f|Boolean:false"},
    {"09_datetime", "PropertyName:d|Date:1589718645"},
    {"0a_null", "PropertyName:n|Null"},
    {"0b_regex", "PropertyName:r|RegEx:/^a.*z$/im"},
    {"0c_dbpointer", "PropertyName:p|DBRef:coll:0102030405060708090a0b0c"},
    {"0d_code", "PropertyName:c|String:function(){}"},
    {"0e_symbol", "PropertyName:y|String:sym"},
    {"0f_codewscope", "PropertyName:c|CodeWScope:f(x){x=1;s=t;}"},
    {"10_int32", "PropertyName:i|Integer:42|PropertyName:m|Integer:-2147483648"},
    {"11_timestamp", "PropertyName:t|Integer:6827789590116433927"},
    {"12_int64", "PropertyName:l|Integer:1099511627776|PropertyName:m|Integer:-9007199254740993"},
    {"7f_maxkey", "PropertyName:k|MaxKey"},
    {"ff_minkey", "PropertyName:k|MinKey"},
    {"dup_keys", "PropertyName:Type|String:Mesh|PropertyName:Size|Float:2|PropertyName:Type|String:Model"},
};

std::string Inner(const std::string& ADump) {
  // "StartObject\n...\nEndObject\n" -> "...|..."
  std::string out;
  std::size_t start = ADump.find('\n') + 1;
  std::size_t end = ADump.rfind("EndObject\n");
  for (std::size_t i = start; i < end; ++i) out.push_back(ADump[i] == '\n' ? '|' : ADump[i]);
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace

TEST(BsonFixtures, ReadBackToTheSameValues) {
  for (const auto& f : kFixtures) {
    std::string bytes = LoadFile(kDir / "fixtures" / (std::string(f.Name) + ".bson"));
    ASSERT_FALSE(bytes.empty()) << f.Name;
    EXPECT_EQ(Inner(ReadAllTokens(bytes)), f.Tokens) << f.Name;
  }
}

TEST(BsonFixtures, Decimal128IsRefused) {
  std::string bytes = LoadFile(kDir / "fixtures" / "13_decimal128.bson");
  try {
    ReadAllTokens(bytes);
    ADD_FAILURE();
  } catch (const rtl::EJsonReaderException& e) {
    EXPECT_EQ(e.Message().rfind("Unknown BSON element type 0x13", 0), 0u) << e.Message();
  }
}

TEST(BsonFixtures, OurOutputReadsInPython3BsonAsTheOriginal) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  const auto scratch = std::filesystem::temp_directory_path() / ("nv_bson_" + std::to_string(::getpid()));
  std::filesystem::create_directories(scratch);
  for (const auto& f : kFixtures) {
    const auto original = kDir / "fixtures" / (std::string(f.Name) + ".bson");
    auto in = StreamOf(LoadFile(original));
    rtl::TMemoryStream out;
    {
      Norvale::TBsonReader reader(*in);
      Norvale::TBsonWriter writer(out);
      writer.WriteToken(reader);
    }
    const auto ours = scratch / (std::string(f.Name) + ".bson");
    out.SaveToFile(ours.string());
    const std::string command = "/usr/bin/python3 '" + (kDir / "check_bson.py").string() + "' '" + original.string() +
                                "' '" + ours.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << f.Name;
  }
  std::filesystem::remove_all(scratch);
}
