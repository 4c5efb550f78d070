// The definition base: the JSON reading rules, the integer rule of JSON numbers, property
// values and their "RecordType" form, the property bag and the GUID record.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Norvale.DefTypes.h"
#include "definitions/CaseLabel.h"
#include "fmx/IntRect.h"
#include "rtl/Exceptions.h"
#include "rtl/Json.h"
#include "common/TestSupport.h"

using namespace Norvale;
using rtl::TJSONObject;
using rtl::TOwned;
using rtl::TValue;

using nvtest::MessageOf;
using nvtest::ParseObject;

namespace {

// Parses any JSON value, not only an object, and ties its lifetime to the returned TOwned.
TOwned<rtl::TJSONValue> ParseValue(const std::string& AText) {
  return TOwned<rtl::TJSONValue>(TJSONObject::ParseJSONValue(AText, true, true));
}

// Exposes the protected reading rules.
struct TProbeDef : TCustomDef {
  using TCustomDef::HasJSONKey;
  using TCustomDef::IsJSONValueOf;
  using TCustomDef::ReadJSONBoolean;
  using TCustomDef::ReadJSONColorF;
  using TCustomDef::ReadJSONFloat;
  using TCustomDef::ReadJSONGUID;
  using TCustomDef::ReadJSONInteger;
  using TCustomDef::ReadJSONMatrix3D;
  using TCustomDef::ReadJSONPoint3D;
  using TCustomDef::ReadJSONString;
  using TCustomDef::ReadJSONText;
};

// --- JSONNumberToInt -----------------------------------------------------------------------------

struct TIntCase {
  // The number text is given to TJSONNumber as written. It also becomes the test label through
  // CaseLabel, so "-2.5" is labelled "_2D2_2E5".
  const char* Text;
  Integer Expected;
};
// Google Test prints parameters through this overload and uses the result in failure output.
void PrintTo(const TIntCase& ACase, std::ostream* AOut) { *AOut << nvtest::CaseLabel(ACase.Text); }

class JSONNumberToIntTest : public testing::TestWithParam<TIntCase> {};

// Fractions round half to even: 2.5 → 2, 3.5 → 4 and -2.5 → -2, while 2.6 → 3. The exponent text
// "1.0E2" gives 100. Both ends of the 32-bit range convert exactly.
TEST_P(JSONNumberToIntTest, RoundsFractionsHalfToEven) {
  rtl::TJSONNumber number(GetParam().Text);
  EXPECT_EQ(JSONNumberToInt(&number), GetParam().Expected) << GetParam().Text;
}

INSTANTIATE_TEST_SUITE_P(Numbers, JSONNumberToIntTest,
                         testing::Values(TIntCase{"2.5", 2}, TIntCase{"3.5", 4}, TIntCase{"-2.5", -2},
                                         TIntCase{"2.6", 3}, TIntCase{"7", 7}, TIntCase{"-2147483648", INT32_MIN},
                                         TIntCase{"2147483647", INT32_MAX}, TIntCase{"1.0E2", 100}));

// Each of these four texts must raise EConvertError, not wrap or saturate.
TEST(JSONNumberToIntErrors, IntegerTextsOutside32BitsRaise) {
  for (const char* text : {"2147483648", "-2147483649", "1E3", "2147483648.0"}) {
    rtl::TJSONNumber number(text);
    EXPECT_THROW(JSONNumberToInt(&number), rtl::EConvertError) << text;
  }
}

// --- Reading rules -------------------------------------------------------------------------------

TEST(CustomDefReadingTest, TypedReadersTakeOnlyTheirJSONKinds) {
  // "dup" appears twice on purpose to show which member a reader sees. "q" is null, and "c" is an
  // empty string.
  auto obj = ParseObject(
      R"({"i":2.5,"j":3.5,"s":"7","b":1,"t":true,"f":1,"g":2,"n":12,"p":"1 2 3","c":"","q":null,)"
      R"("u":"{00000000-0000-0000-0000-00000000000A}","dup":1,"dup":2})");
  const TJSONObject* o = obj.get();
  // Integer reads use the same half-to-even rule: 2.5 → 2 and 3.5 → 4.
  EXPECT_EQ(TProbeDef::ReadJSONInteger(o, "i", 0), 2);
  EXPECT_EQ(TProbeDef::ReadJSONInteger(o, "j", 0), 4);
  EXPECT_EQ(TProbeDef::ReadJSONInteger(o, "s", 9), 9);  // a JSON string is no number
  EXPECT_EQ(TProbeDef::ReadJSONInteger(o, "dup", 0), 1);  // the first member of a name wins
  EXPECT_TRUE(TProbeDef::ReadJSONBoolean(o, "b", true));  // the number 1 is no Boolean
  // With a non-Boolean value the default comes back in both directions, so each call returns what
  // it was given.
  EXPECT_FALSE(TProbeDef::ReadJSONBoolean(o, "b", false));
  EXPECT_TRUE(TProbeDef::ReadJSONBoolean(o, "t", false));
  EXPECT_EQ(TProbeDef::ReadJSONFloat(o, "f", 0), 1.0);  // an integer is a number too
  EXPECT_EQ(TProbeDef::ReadJSONFloat(o, "s", 5), 5.0);
  EXPECT_EQ(TProbeDef::ReadJSONString(o, "n", "x"), "12");  // numbers are strings of their digits
  EXPECT_EQ(TProbeDef::ReadJSONString(o, "t", "x"), "x");
  // ReadJSONText accepts any kind and returns its text, whereas ReadJSONString gives the default
  // for true.
  EXPECT_EQ(TProbeDef::ReadJSONText(o, "t", "x"), "true");
  EXPECT_EQ(TProbeDef::ReadJSONText(o, "missing", "x"), "x");
  // A null object gives the default and does not fail.
  EXPECT_EQ(TProbeDef::ReadJSONText(nullptr, "t", "x"), "x");
  EXPECT_EQ(TProbeDef::ReadJSONPoint3D(o, "p", {}), (fmx::TPoint3D{1, 2, 3}));
  // An empty colour string gives back the default colour.
  EXPECT_EQ(TProbeDef::ReadJSONColorF(o, "c", {1, 1, 1, 1}), (fmx::TAlphaColorF{1, 1, 1, 1}));
  EXPECT_EQ(TProbeDef::ReadJSONMatrix3D(o, "missing", fmx::TMatrix3D::Zero()), fmx::TMatrix3D::Zero());
  // Only the last byte of the GUID is checked, and it holds the final hex pair 0A of the text.
  EXPECT_EQ(TProbeDef::ReadJSONGUID(o, "u", {}).D4[7], 0x0A);
  // Text that is not a GUID raises instead of returning the default.
  EXPECT_THROW(TProbeDef::ReadJSONGUID(o, "p", {}), rtl::EConvertError);
  EXPECT_TRUE(TProbeDef::HasJSONKey(o, "q"));
  EXPECT_FALSE(TProbeDef::HasJSONKey(o, "Q"));  // names are case-sensitive
  // HasJSONKey is true for a null member, and IsJSONValueOf checks the member's JSON class.
  EXPECT_TRUE(TProbeDef::IsJSONValueOf(o, "q", rtl::TJSONNull::StaticClass()));
  EXPECT_FALSE(TProbeDef::IsJSONValueOf(o, "n", rtl::TJSONArray::StaticClass()));
}

// ToJSON writes "Type" with the full name before "Id". FromJSON without an "Id" keeps the current
// id. An id with a quote and a backslash survives writing and re-reading through the text.
TEST(CustomDefReadingTest, BaseMembersAndId) {
  TMaterialRefDef def;
  def.SetId("Box");
  auto json = def.ToJSON();
  EXPECT_EQ(json->ToString(), R"({"Type":"Norvale.DefTypes.TMaterialRefDef","Id":"Box"})");
  auto empty = ParseObject("{}");
  def.FromJSON(nullptr, empty.get());
  EXPECT_EQ(def.Id(), "Box");
  auto quoted = ParseObject(R"({"Id":"a\"b\\c"})");
  def.FromJSON(nullptr, quoted.get());
  auto written = def.ToJSON();
  auto reread = ParseObject(written->ToString());
  TMaterialRefDef back;
  back.FromJSON(nullptr, reread.get());
  EXPECT_EQ(back.Id(), "a\"b\\c");
  // The base GetAssetsPackage raises a message that names the class it was called on.
  EXPECT_EQ(MessageOf([&] { def.GetAssetsPackage(); }), "TODO: override TCustomDef.GetAssetsPackage() in TMaterialRefDef");
  EXPECT_TRUE(def.LateResolveFromJSON(nullptr, nullptr));
  EXPECT_GT(def.GetSize(), static_cast<Int64>(sizeof(TCustomDef)));
}

// --- Property values -----------------------------------------------------------------------------

struct TRecordCase {
  // Name becomes the test name through the lambda at the end of the instantiation, so each Name
  // must be unique and a valid identifier.
  const char* Name;
  TValue Value;
};
void PrintTo(const TRecordCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class RecordTypeTest : public testing::TestWithParam<TRecordCase> {};

// A record is written as an object whose "RecordType" equals TypeName(). Reading it back must give
// the same type and an equal value.
TEST_P(RecordTypeTest, RoundTrips) {
  const TValue& value = GetParam().Value;
  auto json = RttiValueToJSON(value);
  auto* obj = dynamic_cast<TJSONObject*>(json.get());
  ASSERT_NE(obj, nullptr) << json->ToString();
  EXPECT_EQ(obj->GetValue("RecordType")->Value(), value.TypeName());
  // Through the text, as a document would carry it.
  auto reread = ParseValue(json->ToString());
  const TValue back = TCustomDef::JSONToRttiValue(reread.get());
  EXPECT_EQ(back.TypeName(), value.TypeName());
  EXPECT_TRUE(back == value) << json->ToString();
}

// The cases cover every record kind the reader accepts. They include fractional, negative and tiny
// components, and a string with embedded quotes inside TUBOUniformDef.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordTypeTest,
    testing::Values(
        TRecordCase{"TPoint", TValue::From(fmx::TPoint{-3, 7})},
        TRecordCase{"TPointF", TValue::From(fmx::TPointF{0.1f, -2})},
        TRecordCase{"TPoint3D", TValue::From(fmx::TPoint3D{1, 2, 3})},
        TRecordCase{"TVector3D", TValue::From(fmx::TVector3D{1, 2.5f, 3, 1E-5f})},
        TRecordCase{"TMatrix", TValue::From(fmx::TMatrix{1, 2, 3, 4, 5, 6, 7, 8, 0.3f})},
        TRecordCase{"TMatrix3D", TValue::From(fmx::TMatrix3D::Create(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                                                     14, 15, 0.7f))},
        TRecordCase{"TAlphaColorF", TValue::From(fmx::TAlphaColorF{0.75f, 0.5f, 0.25f, 1})},
        TRecordCase{"TUBOUniformDef", TValue::From(TUBOUniformDef{"Light", 5, 2, 16, "1 2 \"3\""})}),
    [](const testing::TestParamInfo<TRecordCase>& AInfo) { return std::string(AInfo.param.Name); });

// A TAlphaColor and a Cardinal are written as signed 32-bit numbers: 0xFF0000FF − 2^32 =
// -16776961, and 0xFFFFFFFF becomes -1. An Int64 above 32 bits keeps its full value.
TEST(RttiValueJSONTest, WrittenForms) {
  EXPECT_EQ(RttiValueToJSON(TValue::From(fmx::TPoint3D{1, 2, 3}))->ToString(),
            R"({"RecordType":"TPoint3D","Value":[1.0,2.0,3.0]})");
  EXPECT_EQ(RttiValueToJSON(TValue::From(TUBOUniformDef{"N", 1, 2, 3, "v"}))->ToString(),
            R"({"RecordType":"TUBOUniformDef","Name":"N","DataType":1,"Layout":2,"ArrayLength":3,"ValueAsString":"v"})");
  EXPECT_EQ(RttiValueToJSON(TValue())->ToString(), "null");
  EXPECT_EQ(RttiValueToJSON(TValue::From(fmx::TAlphaColor(0xFF0000FF)))->ToString(), "-16776961");
  EXPECT_EQ(RttiValueToJSON(TValue::From(rtl::Cardinal(0xFFFFFFFF)))->ToString(), "-1");
  EXPECT_EQ(RttiValueToJSON(TValue::From(Int64{1} << 40))->ToString(), "1099511627776");
  // Doubles always carry a fraction or an exponent. 1E-5 is written out in full, while -1E-6 and
  // 1E20 take the exponent form.
  EXPECT_EQ(RttiValueToJSON(TValue::From(2.0))->ToString(), "2.0");
  EXPECT_EQ(RttiValueToJSON(TValue::From(1E-5))->ToString(), "0.00001");
  EXPECT_EQ(RttiValueToJSON(TValue::From(-1E-6))->ToString(), "-1.0E-6");
  EXPECT_EQ(RttiValueToJSON(TValue::From(1E20))->ToString(), "1.0E20");
  EXPECT_EQ(RttiValueToJSON(TValue::From(true))->ToString(), "true");
  // An enumeration is written as its quoted name, and a set as its quoted bracketed text. A record
  // with no known form becomes the string "(record)".
  EXPECT_EQ(RttiValueToJSON(TValue::From(fmx::TTextureFilter::Nearest))->ToString(), "\"Nearest\"");
  EXPECT_EQ(RttiValueToJSON(TValue::From(std::string("x\"y")))->ToString(), R"("x\"y")");
  EXPECT_EQ(RttiValueToJSON(TValue::From('c'))->ToString(), "\"c\"");
  EXPECT_EQ(RttiValueToJSON(TValue::From(TTextureFlippings{TTextureFlipping::Vertical}))->ToString(), "\"[Vertical]\"");
  EXPECT_EQ(RttiValueToJSON(TValue::From(fmx::TBoundingBox{}))->ToString(), "\"(record)\"");
}

// A number within 32 bits reads as Integer, a number beyond that reads as Int64, and a number
// beyond 64 bits raises. Any fraction or exponent makes it a Double.
TEST(RttiValueJSONTest, ReadForms) {
  const auto read = [](const std::string& AText) {
    auto json = ParseValue(AText);
    return TCustomDef::JSONToRttiValue(json.get());
  };
  EXPECT_EQ(read("-16776961").TypeName(), "Integer");
  EXPECT_EQ(read("-16776961").AsInteger(), -16776961);
  EXPECT_EQ(read("2.0").TypeName(), "Double");
  EXPECT_EQ(read("2.0").AsExtended(), 2.0);
  EXPECT_EQ(read("1E-5").TypeName(), "Double");
  EXPECT_EQ(read("1E-5").AsExtended(), 1E-5);
  EXPECT_EQ(read("2147483648").TypeName(), "Int64");
  EXPECT_THROW(read("18446744073709551616"), rtl::EConvertError);
  EXPECT_TRUE(read("true").AsBoolean());
  // An array, an object without a string "RecordType", and null all come back as their compact
  // JSON text.
  EXPECT_EQ(read("[1, 2]").AsString(), "[1,2]");
  EXPECT_EQ(read(R"({"a":1})").AsString(), R"({"a":1})");
  EXPECT_EQ(read(R"({"RecordType":5,"Value":1})").AsString(), R"({"RecordType":5,"Value":1})");
  EXPECT_EQ(read("null").AsString(), "null");
  EXPECT_EQ(read(R"("text")").AsString(), "text");
  // The array is read as R, G, B, A and packed with alpha in the top byte: [255, 0, 0, 128] gives
  // 0x80FF0000.
  const TValue color = read(R"({"RecordType":"TAlphaColor","Value":[255,0,0,128]})");
  EXPECT_EQ(color.TypeName(), "TAlphaColor");
  EXPECT_EQ(static_cast<std::uint32_t>(color.AsType<fmx::TAlphaColor>()), 0x80FF0000u);
  // Name is 7, not a string, so it falls back to "". Layout 1.5 rounds half to even to 2. Members
  // that are absent stay 0 or empty.
  const TValue uniform = read(R"({"RecordType":"TUBOUniformDef","Name":7,"Layout":1.5})");
  EXPECT_EQ(uniform.AsType<TUBOUniformDef>(), (TUBOUniformDef{"", 0, 2, 0, ""}));
}

// Text is a whole JSON value, and Message is the exact text of the exception it must raise.
struct TRecordErrorCase {
  const char* Text;
  const char* Message;
};
void PrintTo(const TRecordErrorCase& ACase, std::ostream* AOut) { *AOut << nvtest::CaseLabel(ACase.Text); }

class RecordTypeErrorTest : public testing::TestWithParam<TRecordErrorCase> {};

// MessageOf turns the raised exception into its message, so each case is compared by message, not
// by class.
TEST_P(RecordTypeErrorTest, RaisesTheMessage) {
  auto json = ParseValue(GetParam().Text);
  EXPECT_EQ(MessageOf([&] { TCustomDef::JSONToRttiValue(json.get()); }), GetParam().Message) << GetParam().Text;
}

// The cases are too few elements, an object instead of an array, an unknown kind, wrong letter
// case, a missing "Value", an element of the wrong kind, and a number beyond 32 bits. A string
// element in TPoint3D fails with a plain cast message instead of the TPoint form.
INSTANTIATE_TEST_SUITE_P(
    Errors, RecordTypeErrorTest,
    testing::Values(
        TRecordErrorCase{R"({"RecordType":"TPoint3D","Value":[1,2]})",
                         "Unexpected value type in RecordType \"TPoint3D\" found in JSONToRttiValue of TCustomDef"},
        TRecordErrorCase{R"({"RecordType":"TMatrix3D","Value":[1,2,3]})",
                         "Unexpected value type in RecordType \"TMatrix3D\" found in JSONToRttiValue of TCustomDef"},
        TRecordErrorCase{R"({"RecordType":"TPoint","Value":{"X":1}})",
                         "Unexpected value type in RecordType \"TPoint\" found in JSONToRttiValue of TCustomDef"},
        TRecordErrorCase{R"({"RecordType":"TQuaternion3D","Value":[0,0,0,1]})",
                         "Unsupported RecordType \"TQuaternion3D\" found in JSONToRttiValue of TCustomDef"},
        TRecordErrorCase{R"({"RecordType":"tpoint3d","Value":[1,2,3]})",
                         "Unsupported RecordType \"tpoint3d\" found in JSONToRttiValue of TCustomDef"},
        TRecordErrorCase{R"({"RecordType":"TPointF"})",
                         "Missing value in RecordType \"TPointF\" in JSONToRttiValue of TCustomDef"},
        TRecordErrorCase{R"({"RecordType":"TPoint","Value":[1,"2"]})",
                         "TCustomDef.JSONToRttiValue(TPoint) - unexpected value found \"[1,\"2\"]\""},
        TRecordErrorCase{R"({"RecordType":"TPoint","Value":[1,2147483648]})",
                         "TCustomDef.JSONToRttiValue(TPoint) - unexpected value found \"[1,2147483648]\""},
        TRecordErrorCase{R"({"RecordType":"TAlphaColor","Value":[1,2,3,true]})",
                         "TCustomDef.JSONToRttiValue(TAlphaColor) - unexpected value found \"[1,2,3,true]\""},
        TRecordErrorCase{R"({"RecordType":"TPoint3D","Value":[1,"2",3]})", "Invalid class typecast"}));

// --- Property bag --------------------------------------------------------------------------------

TEST(PropertiesTest, RoundTripInOrder) {
  // The six entries cover a double, a tiny double, an integer, a string, a point and a uniform.
  // Reading back must keep both their order and their types.
  TProperties props;
  props.Add("Speed", TValue::From(2.0));
  props.Add("Small", TValue::From(1E-5));
  props.Add("Count", TValue::From(Integer{3}));
  props.Add("Name", TValue::From(std::string("walk")));
  props.Add("Where", TValue::From(fmx::TPoint3D{1, 2, 3}));
  props.Add("Uniform", TValue::From(TUBOUniformDef{"u", 1, 2, 3, "x"}));
  TJSONObject json;
  props.ToJSON(&json);
  auto reread = ParseObject(json.ToString());
  TProperties back;
  // The stale entry must be gone after FromJSON, because the count then equals the six written
  // entries.
  back.Add("Stale", TValue::From(true));
  back.FromJSON(reread.get());
  ASSERT_EQ(back.Count(), props.Count());
  const auto keys = back.Keys();
  EXPECT_EQ(keys, props.Keys());
  for (const auto& entry : props) {
    EXPECT_TRUE(back[entry.Key] == entry.Value) << entry.Key;
    EXPECT_EQ(back[entry.Key].TypeName(), entry.Value.TypeName()) << entry.Key;
  }
  // The size is the bag itself plus 32 per entry: 6 × 32 = 192.
  EXPECT_EQ(back.GetSize(), static_cast<Int64>(sizeof(TProperties)) + 32 * 6);
}

// These elements are skipped: a non-object element, a non-string Name and a missing Value. The
// blanks and quotes around " \"b\" " are removed, so the entry is found as "b".
TEST(PropertiesTest, SkipsMalformedElementsAndRaisesOnRepeatedNames) {
  auto obj = ParseObject(R"({"Properties":[1,{"Name":true,"Value":1},{"Name":"a"},{"Name":" \"b\" ","Value":2}]})");
  TProperties props;
  props.FromJSON(obj.get());
  ASSERT_EQ(props.Count(), 1);
  EXPECT_EQ(props["b"].AsInteger(), 2);
  auto twice = ParseObject(R"({"Properties":[{"Name":"a","Value":1},{"Name":"a","Value":2}]})");
  // A repeated name raises EListError and does not overwrite the earlier entry.
  EXPECT_THROW(props.FromJSON(twice.get()), rtl::EListError);
  // "Properties" given as an object instead of an array leaves the bag empty, which also drops the
  // "b" read earlier.
  auto none = ParseObject(R"({"Properties":{}})");
  props.FromJSON(none.get());
  EXPECT_EQ(props.Count(), 0);
}

// --- GUIDs ---------------------------------------------------------------------------------------

const rtl::TBytes kGuidBytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                             0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};

// In Little order the first 4-byte group and the two 2-byte groups are reversed, while the last
// eight bytes stay in order. Big order keeps every byte as given. ToByteArray() with no argument
// returns the little form, and Create(pointer, true) matches Big.
TEST(NorvaleGUIDTest, ByteOrders) {
  const TNorvaleGUID little = TNorvaleGUID::Create(kGuidBytes, TEndian::Little);
  EXPECT_EQ(little.ToString(), "{04030201-0605-0807-090A-0B0C0D0E0F10}");
  const TNorvaleGUID big = TNorvaleGUID::Create(kGuidBytes, TEndian::Big);
  EXPECT_EQ(GUIDToString(big), "{01020304-0506-0708-090A-0B0C0D0E0F10}");
  EXPECT_EQ(big.ToByteArray(TEndian::Big), kGuidBytes);
  EXPECT_EQ(little.ToByteArray(), kGuidBytes);
  EXPECT_EQ(TNorvaleGUID::Create(kGuidBytes.data(), true), big);
  EXPECT_EQ(TNorvaleGUID::Create(kGuidBytes.data(), TEndian::Little), little);
  // 17 bytes with the GUID starting at offset 1 check that the offset is honoured.
  rtl::TBytes shifted(17, 0xEE);
  for (std::size_t i = 0; i < kGuidBytes.size(); ++i) shifted[i + 1] = kGuidBytes[i];
  EXPECT_EQ(TNorvaleGUID::Create(shifted, 1, TEndian::Big), big);
}

// Signed fields are written as their two's-complement hex, so Integer -1 gives FFFFFFFF and
// SmallInt -2 gives FFFE. Parsing accepts lower-case hex.
TEST(NorvaleGUIDTest, ValueConstructorsAndText) {
  const TNorvaleGUID a = TNorvaleGUID::Create(Cardinal{0x01020304}, Word{0x0506}, Word{0x0708},
                                              rtl::TBytes{9, 10, 11, 12, 13, 14, 15, 16});
  EXPECT_EQ(a, TNorvaleGUID::Create(kGuidBytes, TEndian::Big));
  const TNorvaleGUID b = TNorvaleGUID::Create(Cardinal{0x01020304}, Word{0x0506}, Word{0x0708}, Byte{9}, Byte{10},
                                              Byte{11}, Byte{12}, Byte{13}, Byte{14}, Byte{15}, Byte{16});
  EXPECT_EQ(a, b);
  const TNorvaleGUID c =
      TNorvaleGUID::Create(Integer{-1}, SmallInt{-2}, SmallInt{3}, Byte{0}, Byte{0}, Byte{0}, Byte{0}, Byte{0},
                           Byte{0}, Byte{0}, Byte{0xAB});
  EXPECT_EQ(c.ToString(), "{FFFFFFFF-FFFE-0003-0000-0000000000AB}");
  EXPECT_EQ(TNorvaleGUID::Create(std::string_view("{ffffffff-fffe-0003-0000-0000000000ab}")), c);
  EXPECT_EQ(GUIDToString(TNorvaleGUID::Empty()), "{00000000-0000-0000-0000-000000000000}");
  EXPECT_TRUE(TNorvaleGUID::Empty().IsEmpty());
  // The braces are required, and a non-hex digit raises.
  EXPECT_THROW(StringToGUID("00000000-0000-0000-0000-000000000000"), rtl::EConvertError);
  EXPECT_THROW(StringToGUID("{00000000-0000-0000-0000-00000000000G}"), rtl::EConvertError);
  TNorvaleGUID fresh;
  // CreateGUID returns 0 on success and fills a non-empty GUID, and NewGuid gives a different one.
  EXPECT_EQ(CreateGUID(fresh), 0);
  EXPECT_FALSE(fresh.IsEmpty());
  EXPECT_NE(TNorvaleGUID::NewGuid(), fresh);
  EXPECT_TRUE(IsEqualGUID(fresh, StringToGUID(fresh.ToString())));
}

// Fewer than 16 bytes after the offset raises. This covers 15 bytes, 16 bytes at offset 1, and a
// negative offset. An 8-byte tail of only 7 bytes raises as well.
TEST(NorvaleGUIDTest, ShortByteArraysRaiseTheByteCountMessage) {
  const rtl::TBytes fifteen(15, 1);
  EXPECT_EQ(MessageOf([&] { TNorvaleGUID::Create(fifteen, TEndian::Little); }),
            "Byte-Array für GUID muss genau 16 Byte lang sein");
  EXPECT_THROW(TNorvaleGUID::Create(kGuidBytes, 1, TEndian::Little), rtl::EArgumentException);
  EXPECT_THROW(TNorvaleGUID::Create(kGuidBytes, -1, TEndian::Little), rtl::EArgumentException);
  EXPECT_EQ(MessageOf([&] { TNorvaleGUID::Create(Cardinal{1}, Word{2}, Word{3}, rtl::TBytes(7)); }),
            "Byte-Array für GUID muss genau 8 Byte lang sein");
}

}  // namespace
