// The parameters map: value kinds in JSON and back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "Norvale.Utils.Parameters.h"
#include "common/TestSupport.h"
#include "fmx/IntRect.h"
#include "fmx/Types2D.h"
#include "fmx/Types3D.h"

using namespace Norvale;

namespace {

// Gives the JSON text for one value. TOwned frees the JSON value once the text has been taken.
std::string Written(const rtl::TValue& AValue) {
  rtl::TOwned<rtl::TJSONValue> json(ParameterValueToJSON(AValue));
  return json->ToString();
}

// The value after a trip through the map's JSON text.
rtl::TValue RoundTrip(const rtl::TValue& AValue) {
  // Writes the value through a one-entry map, parses the text back and reads it into a fresh map.
  // The count check shows the key survives even when its value comes back empty. The TryGetValue
  // result is ignored, so a missing key would also yield an empty value.
  TNorvaleParametersMap map;
  map.AddOrSetValue("p", AValue);
  rtl::TOwned<rtl::TJSONObject> json(map.ToJSON());
  auto parsed = nvtest::ParseObject(json->ToString());
  TNorvaleParametersMap back;
  back.FromJSON(parsed.get());
  EXPECT_EQ(back.Count(), 1);
  rtl::TValue value;
  back.TryGetValue("p", value);
  return value;
}

enum class TShape { Round, Square };
// Registers type info for the enum, so it can be written as its ordinal: Square is written as 1.
NV_ENUM_INFO(TShape, "TShape", "Round", "Square")

}  // namespace

TEST(ParametersMap, ValuesAreWrittenByKind) {
  // Integers of both widths are written as plain numbers, strings with JSON escapes, a char as a
  // one-character string, and an enum as its ordinal. A double is written without a needless
  // fraction (2.0 as "2") and with an exponent when large (1E20). A float is widened first, so
  // 0.1f shows 15 significant digits. NaN, infinity, the unlisted TRectF, an object and an empty
  // value all give null.
  struct {
    const char* Name;
    rtl::TValue Value;
    const char* Json;
  } const cases[] = {
      {"integer", rtl::TValue::From(rtl::Integer(-5)), "-5"},
      {"int64 whole", rtl::TValue::From(rtl::Int64(5000000000)), "5000000000"},
      {"string", rtl::TValue::From(std::string("a\"b\\c")), R"("a\"b\\c")"},
      {"char", rtl::TValue::From('x'), R"("x")"},
      {"true", rtl::TValue::From(true), "true"},
      {"enumeration", rtl::TValue::From(TShape::Square), "1"},
      {"double", rtl::TValue::From(0.5), "0.5"},
      {"float 2.0", rtl::TValue::From(2.0), "2"},
      {"big", rtl::TValue::From(1E20), "1E20"},
      {"single 0.1", rtl::TValue::From(0.1f), "0.100000001490116"},
      {"nan", rtl::TValue::From(std::numeric_limits<double>::quiet_NaN()), "null"},
      {"infinity", rtl::TValue::From(-std::numeric_limits<double>::infinity()), "null"},
      {"point", rtl::TValue::From(fmx::TPoint{3, 4}), R"({"Class":"TPoint","FloatArrayValue":[3,4]})"},
      {"pointf", rtl::TValue::From(fmx::TPointF{0.5f, -1}), R"({"Class":"TPointF","FloatArrayValue":[0.5,-1]})"},
      {"quaternion", rtl::TValue::From(fmx::TQuaternion3D{{1, 2, 3}, 4}),
       R"({"Class":"TQuaternion3D","FloatArrayValue":[1,2,3,4]})"},
      {"colour", rtl::TValue::From(fmx::TAlphaColorF{1, 0.5f, 0, 1}),
       R"({"Class":"TAlphaColorF","FloatArrayValue":[1,0.5,0,1]})"},
      {"other record", rtl::TValue::From(fmx::TRectF{1, 2, 3, 4}), "null"},
      {"object", rtl::TValue::From<rtl::TObject*>(nullptr), "null"},
      {"empty", rtl::TValue(), "null"},
  };
  // The case name is streamed into each failure message, so a failing row can be told apart from
  // the others.
  for (const auto& c : cases) EXPECT_EQ(Written(c.Value), c.Json) << c.Name;
}

// The kind comes from the text alone. A whole number that fits 32 bits gives tkInteger, and a
// larger whole number gives tkInt64. A decimal point or an exponent gives tkFloat. A 20-digit
// integer beyond the Int64 range also gives tkFloat, its value rounding to 1E20 as a double.
TEST(ParametersMap, NumberKindsComeFromTheText) {
  struct {
    const char* Text;
    rtl::TTypeKind Kind;
    double Value;
  } const cases[] = {
      {"2", rtl::TTypeKind::tkInteger, 2},       {"2.5", rtl::TTypeKind::tkFloat, 2.5},
      {"-7", rtl::TTypeKind::tkInteger, -7},     {"5000000000", rtl::TTypeKind::tkInt64, 5000000000.0},
      {"1E20", rtl::TTypeKind::tkFloat, 1E20},   {"2e-3", rtl::TTypeKind::tkFloat, 0.002},
      {"99999999999999999999", rtl::TTypeKind::tkFloat, 1E20},
  };
  for (const auto& c : cases) {
    // The number is made straight from its text rather than by parsing, so the kind rules are
    // tested apart from the JSON reader.
    rtl::TOwned<rtl::TJSONNumber> number(new rtl::TJSONNumber(std::string(c.Text)));
    rtl::TValue value = ParameterValueFromJSON(number.get());
    EXPECT_EQ(value.Kind(), c.Kind) << c.Text;
    EXPECT_DOUBLE_EQ(value.AsType<double>(), c.Value) << c.Text;
  }
}

TEST(ParametersMap, RoundTripsKeepOrChangeKinds) {
  // A double 2.0 is written as "2" and so comes back with kind tkInteger: the kind is not kept
  // across the trip. A double 2.5 keeps its double type.
  rtl::TValue two = RoundTrip(rtl::TValue::From(2.0));
  EXPECT_EQ(two.Kind(), rtl::TTypeKind::tkInteger);
  EXPECT_EQ(two.AsInteger(), 2);
  rtl::TValue half = RoundTrip(rtl::TValue::From(2.5));
  EXPECT_EQ(half.TypeInfo(), rtl::TypeInfo<double>());
  EXPECT_EQ(half.AsType<double>(), 2.5);
  EXPECT_EQ(RoundTrip(rtl::TValue::From(rtl::Int64(5000000000))).AsInt64(), 5000000000);
  EXPECT_EQ(RoundTrip(rtl::TValue::From(1E20)).AsType<double>(), 1E20);
  // NaN is written as null, which reads back as an empty value.
  EXPECT_TRUE(RoundTrip(rtl::TValue::From(std::nan(""))).IsEmpty());
  EXPECT_EQ(RoundTrip(rtl::TValue::From(std::string("q\"uote\\d"))).AsString(), "q\"uote\\d");
  EXPECT_TRUE(RoundTrip(rtl::TValue::From(true)).AsBoolean());
  EXPECT_EQ(RoundTrip(rtl::TValue::From(fmx::TPoint{3, 4})).AsType<fmx::TPoint>(), (fmx::TPoint{3, 4}));
  // The matrix uses the record array form with 16 floats. Its last element, 16.5, checks that a
  // fraction survives that form, and the four-component vector checks the shorter form.
  const fmx::TMatrix3D m = fmx::TMatrix3D::Create(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16.5f);
  EXPECT_EQ(RoundTrip(rtl::TValue::From(m)).AsType<fmx::TMatrix3D>(), m);
  const fmx::TVector3D v{1, -2, 0.25f, 1};
  EXPECT_EQ(RoundTrip(rtl::TValue::From(v)).AsType<fmx::TVector3D>(), v);
  // TRectF has no record form, so it is written as null and comes back empty.
  EXPECT_TRUE(RoundTrip(rtl::TValue::From(fmx::TRectF{1, 2, 3, 4})).IsEmpty());
  EXPECT_TRUE(RoundTrip(rtl::TValue()).IsEmpty());
}

TEST(ParametersMap, RecordsAreReadFromTheirArrays) {
  // A TPoint reads its components from the float array, rounding halves to the even integer: 2.5
  // gives 2, 3.5 gives 4 and -1.5 gives -2. A one-element array fills X and leaves Y at 0. A
  // missing or non-array FloatArrayValue, an unknown Class, a non-string Class or no Class at all
  // give an empty value.
  struct {
    const char* Json;
    bool Empty;
    fmx::TPoint Point;
  } const cases[] = {
      {R"({"Class":"TPoint","FloatArrayValue":[2.5,3.5]})", false, {2, 4}},
      {R"({"Class":"TPoint","FloatArrayValue":[-1.5,7]})", false, {-2, 7}},
      {R"({"Class":"TPoint","FloatArrayValue":[9]})", false, {9, 0}},
      {R"({"Class":"TPoint"})", true, {}},
      {R"({"Class":"TPoint","FloatArrayValue":3})", true, {}},
      {R"({"Class":"TCircle","FloatArrayValue":[1]})", true, {}},
      {R"({"Class":5,"FloatArrayValue":[1]})", true, {}},
      {R"({"FloatArrayValue":[1]})", true, {}},
  };
  for (const auto& c : cases) {
    auto json = nvtest::ParseObject(c.Json);
    rtl::TValue value = ParameterValueFromJSON(json.get());
    EXPECT_EQ(value.IsEmpty(), c.Empty) << c.Json;
    if (!c.Empty) {
      EXPECT_EQ(value.AsType<fmx::TPoint>(), c.Point) << c.Json;
    }
  }
  // A non-number inside the array is not treated as empty: reading it raises EInvalidCast.
  auto bad = nvtest::ParseObject(R"({"Class":"TPointF","FloatArrayValue":[1,"x"]})");
  EXPECT_THROW(ParameterValueFromJSON(bad.get()), rtl::EInvalidCast);
}

TEST(ParametersMap, FromJsonSkipsElementsWithoutStringKeyOrValue) {
  // An element needs a string Key and a Value member to be added. A null Value, or a Value that is
  // an array and not the record form, still adds the key with an empty value. A "Values" member
  // that is not an array, or is missing, leaves the map empty.
  struct {
    const char* Json;
    int Count;
  } const cases[] = {
      {R"({"Values":[{"Key":"a"}]})", 0},
      {R"({"Values":[{"Key":5,"Value":1}]})", 0},
      {R"({"Values":[{"Key":"a","Value":null}]})", 1},
      {R"({"Values":[{"Key":"a","Value":[1]}]})", 1},
      {R"({"Values":"x"})", 0},
      {R"({"Other":[]})", 0},
  };
  for (const auto& c : cases) {
    TNorvaleParametersMap map;
    // The "old" entry holds a non-empty value, so if FromJSON kept it, the emptiness check on
    // every remaining pair would fail.
    map.AddOrSetValue("old", rtl::TValue::From(1));
    auto json = nvtest::ParseObject(c.Json);
    map.FromJSON(json.get());
    EXPECT_EQ(map.Count(), c.Count) << c.Json;
    for (const auto& pair : map) EXPECT_TRUE(pair.Value.IsEmpty()) << c.Json;
  }
}

TEST(ParametersMap, AssignCopiesAndEmptiesForNone) {
  TNorvaleParametersMap source, target;
  source.AddOrSetValue("b", rtl::TValue::From(1));
  source.AddOrSetValue("a", rtl::TValue::From(std::string("x")));
  target.AddOrSetValue("c", rtl::TValue::From(true));
  target.Assign(&source);
  // Insertion order is kept, "b" before "a", with no sorting by key.
  EXPECT_EQ(target.Keys(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(target["a"].AsString(), "x");
  target.Assign(nullptr);
  EXPECT_TRUE(target.IsEmpty());
}
