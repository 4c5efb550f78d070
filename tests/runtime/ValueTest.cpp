/*
 * Tests the runtime type information and the TValue variant. Local test types are registered with
 * the NV_*_INFO macros and NV_CLASS/NV_IMPLEMENT_CLASS, so that TypeInfo<T>() and FindTypeInfo can
 * find them by type or by name. The tests then check the type records, enum and set name
 * conversion, the kind TValue::From picks, ToString/FromString round trips, the Cast table, typed
 * accessors, FromOrdinal, and how objects, class references and records are held. Bad text raises
 * EConvertError, bad conversions raise EInvalidCast, and FromOrdinal raises EArgument* exceptions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "rtl/Classes.h"
#include "rtl/Format.h"
#include "rtl/TypInfo.h"
#include "rtl/Value.h"

using namespace rtl;

namespace {

// Ordinals run 0 to 3 in declaration order and are used as both name indexes and set bit
// positions.
enum class TVertexFormat { Vertex, Normal, Color, TexCoord0 };
// Names are listed in ordinal order, so GetEnumName for ordinal 2 gives "Color".
NV_ENUM_INFO(TVertexFormat, "TVertexFormat", "Vertex", "Normal", "Color", "TexCoord0")
using TVertexFormats = TSet<TVertexFormat>;
// The set's mask has one bit per element ordinal; for example, {Vertex, Color} is 1|4 = 5.
NV_SET_INFO(TVertexFormats, "TVertexFormats", TVertexFormat)

enum class TShade { Light, Dark };
// A second enumeration, used to check that values of different enumeration types are not
// interchangeable.
NV_ENUM_INFO(TShade, "TShade", "Light", "Dark")

enum class TTestColor : std::uint32_t {};
// The type has no enumerators and is registered as an integer of unsigned 32-bit ordinal type, so
// it prints and casts like Cardinal while keeping its own type name.
NV_INTEGER_INFO(TTestColor, "TTestColor", otULong)

struct TTestPoint {
  float X = 0, Y = 0, Z = 0;
  // The defaulted operator== gives this record member-wise equality.
  bool operator==(const TTestPoint&) const = default;
};
NV_RECORD_INFO(TTestPoint, "TTestPoint")

// Trivially copyable, no operator==: compared by its bytes.
struct TTestPair {
  std::int32_t A = 0, B = 0;
};
NV_RECORD_INFO(TTestPair, "TTestPair")

class TValueThing : public TPersistent {
  // NV_CLASS gives the class the type data that StaticClass and TValue's class name reporting use.
  NV_CLASS(TValueThing, TPersistent)
};
NV_IMPLEMENT_CLASS(TValueThing, "Tests.Value")

TDateTime MakeDateTime(Word Y, Word M, Word D, Word H, Word N, Word S) {
  // The day number from EncodeDate plus the day fraction from EncodeTime, with 0 milliseconds,
  // make the TDateTime.
  return TDateTime(double(EncodeDate(Y, M, D)) + double(EncodeTime(H, N, S, 0)));
}

}  // namespace

// Each row checks a type record's name and kind. long long and Int64 share "Int64", bool is an
// enumeration named "Boolean", std::string is tkUString and char is tkWChar.
TEST(Value, BuiltinTypeRecords) {
  struct TRow {
    const TTypeInfo* Info;
    const char* Name;
    TTypeKind Kind;
  };
  const TRow rows[] = {
      {TypeInfo<bool>(), "Boolean", TTypeKind::tkEnumeration},
      {TypeInfo<Integer>(), "Integer", TTypeKind::tkInteger},
      {TypeInfo<Cardinal>(), "Cardinal", TTypeKind::tkInteger},
      {TypeInfo<Int64>(), "Int64", TTypeKind::tkInt64},
      {TypeInfo<long long>(), "Int64", TTypeKind::tkInt64},
      {TypeInfo<UInt64>(), "UInt64", TTypeKind::tkInt64},
      {TypeInfo<SmallInt>(), "SmallInt", TTypeKind::tkInteger},
      {TypeInfo<Word>(), "Word", TTypeKind::tkInteger},
      {TypeInfo<ShortInt>(), "ShortInt", TTypeKind::tkInteger},
      {TypeInfo<Byte>(), "Byte", TTypeKind::tkInteger},
      {TypeInfo<Single>(), "Single", TTypeKind::tkFloat},
      {TypeInfo<Double>(), "Double", TTypeKind::tkFloat},
      {TypeInfo<TDateTime>(), "TDateTime", TTypeKind::tkFloat},
      {TypeInfo<std::string>(), "string", TTypeKind::tkUString},
      {TypeInfo<char>(), "Char", TTypeKind::tkWChar},
      {TypeInfo<TObject*>(), "TObject", TTypeKind::tkClass},
      {TypeInfo<TValueThing*>(), "TValueThing", TTypeKind::tkClass},
      {TypeInfo<TClass>(), "TClass", TTypeKind::tkClassRef},
      {TypeInfo<TVertexFormat>(), "TVertexFormat", TTypeKind::tkEnumeration},
      {TypeInfo<TVertexFormats>(), "TVertexFormats", TTypeKind::tkSet},
      {TypeInfo<TTestColor>(), "TTestColor", TTypeKind::tkInteger},
      {TypeInfo<TTestPoint>(), "TTestPoint", TTypeKind::tkRecord},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    ASSERT_NE(row.Info, nullptr);
    EXPECT_EQ(row.Info->Name, row.Name);
    EXPECT_EQ(row.Info->Kind, row.Kind);
  }
  EXPECT_EQ(TypeInfo<Cardinal>()->OrdType, TOrdType::otULong);
  EXPECT_EQ(TypeInfo<ShortInt>()->OrdType, TOrdType::otSByte);
  EXPECT_EQ(TypeInfo<Single>()->FloatType, TFloatType::ftSingle);
  EXPECT_EQ(TypeInfo<TTestColor>()->OrdType, TOrdType::otULong);
  EXPECT_EQ(TypeInfo<TVertexFormats>()->CompType, TypeInfo<TVertexFormat>());
  EXPECT_EQ(TypeInfo<TValueThing*>()->ClassType, TValueThing::StaticClass());
  // UInt64 and Int64 share the kind tkInt64, so IsUnsigned64 is what tells them apart.
  EXPECT_TRUE(TypeInfo<UInt64>()->IsUnsigned64());
  EXPECT_FALSE(TypeInfo<Int64>()->IsUnsigned64());
  // Registered types are found by name.
  EXPECT_EQ(FindTypeInfo("TTestPoint"), TypeInfo<TTestPoint>());
  EXPECT_EQ(FindTypeInfo("TVertexFormats"), TypeInfo<TVertexFormats>());
  EXPECT_EQ(FindTypeInfo("Single"), TypeInfo<Single>());
  // An unknown name gives nullptr rather than raising.
  EXPECT_EQ(FindTypeInfo("TNoSuchType"), nullptr);
}

// GetEnumName gives "" for an ordinal outside 0 to 3. GetEnumValue ignores case but needs the
// whole name, returning -1 when nothing matches.
TEST(Value, EnumAndSetNames) {
  const TTypeInfo* info = TypeInfo<TVertexFormat>();
  EXPECT_EQ(GetEnumName(info, 2), "Color");
  EXPECT_EQ(GetEnumName(info, 4), "");
  EXPECT_EQ(GetEnumName(info, -1), "");
  EXPECT_EQ(GetEnumName(TypeInfo<bool>(), 1), "True");
  EXPECT_EQ(GetEnumValue(info, "normal"), 1);
  EXPECT_EQ(GetEnumValue(info, "TEXCOORD0"), 3);
  EXPECT_EQ(GetEnumValue(info, "Normals"), -1);
  EXPECT_EQ(GetEnumValue(info, ""), -1);
  EXPECT_EQ(GetEnumValue(TypeInfo<bool>(), "false"), 0);

  const TTypeInfo* set = TypeInfo<TVertexFormats>();
  // Vertex is ordinal 0 and TexCoord0 is ordinal 3, so the mask is 1|8 = 9.
  const UInt64 mask = TVertexFormats{TVertexFormat::Vertex, TVertexFormat::TexCoord0}.Mask();
  // Members are listed in ordinal order, and the third argument turns the brackets off.
  EXPECT_EQ(SetToString(set, mask), "[Vertex,TexCoord0]");
  EXPECT_EQ(SetToString(set, mask, false), "Vertex,TexCoord0");
  EXPECT_EQ(SetToString(set, 0), "[]");
  // StringToSet ignores blanks, case and order, and accepts text without brackets. Unknown names,
  // empty items or unbalanced brackets raise EConvertError.
  EXPECT_EQ(StringToSet(set, " [ texcoord0 , Vertex ] "), mask);
  EXPECT_EQ(StringToSet(set, "Vertex,TexCoord0"), mask);
  EXPECT_EQ(StringToSet(set, "[]"), 0u);
  for (const char* bad : {"[Vertex,Nope]", "[Vertex,,Color]", "[Vertex", "Vertex]"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(StringToSet(set, bad), EConvertError);
  }
}

// From keeps the exact static type: float stays Single, TDateTime keeps its own name though its
// kind is float, Byte keeps "Byte", a string literal becomes tkUString and a char tkWChar.
TEST(Value, KindsAreKept) {
  EXPECT_EQ(TValue::From(0.5f).TypeInfo(), TypeInfo<Single>());
  EXPECT_EQ(TValue::From(0.5).TypeInfo(), TypeInfo<Double>());
  EXPECT_EQ(TValue::From(TDateTime(45000.5)).TypeName(), "TDateTime");
  EXPECT_EQ(TValue::From(7).Kind(), TTypeKind::tkInteger);
  EXPECT_EQ(TValue::From(Int64(7)).Kind(), TTypeKind::tkInt64);
  EXPECT_EQ(TValue::From(Byte(7)).TypeName(), "Byte");
  EXPECT_EQ(TValue::From("text").Kind(), TTypeKind::tkUString);
  EXPECT_EQ(TValue::From('c').Kind(), TTypeKind::tkWChar);
  EXPECT_EQ(TValue::From(true).TypeName(), "Boolean");
  EXPECT_EQ(TValue::From(TTestColor(0xFF0000FF)).TypeName(), "TTestColor");

  // IsType compares kind (and for enumerations the exact type), without converting.
  const TValue i32 = TValue::From(7);
  EXPECT_TRUE(i32.IsType<Integer>());
  // Byte is tkInteger too, so IsType<Byte> holds for an Integer value with no range check.
  EXPECT_TRUE(i32.IsType<Byte>());
  EXPECT_FALSE(i32.IsType<Int64>());
  EXPECT_FALSE(i32.IsType<double>());
  // Single and Double share tkFloat, so a Single value matches double.
  EXPECT_TRUE(TValue::From(0.5f).IsType<double>());
  // bool is itself an enumeration, but as a different enumeration type it does not match.
  EXPECT_FALSE(TValue::From(TVertexFormat::Normal).IsType<bool>());
  EXPECT_FALSE(TValue::From(TVertexFormat::Normal).IsType<TShade>());
  EXPECT_TRUE(TValue::From(true).IsType<bool>());
  // The empty value matches no type.
  EXPECT_FALSE(TValue().IsType<Integer>());

  // Equality is by type and value.
  EXPECT_EQ(TValue::From(5), TValue::From(5));
  // Integer and Int64, like Single and Double, are different types, so equal numbers still compare
  // unequal.
  EXPECT_FALSE(TValue::From(5) == TValue::From(Int64(5)));
  EXPECT_FALSE(TValue::From(0.5f) == TValue::From(0.5));
  EXPECT_FALSE(TValue::From(5) == TValue::From(6));
  EXPECT_EQ(TValue(), TValue::Empty());
  EXPECT_FALSE(TValue() == TValue::From(0));
  // A std::string and a string literal both produce a value of the string type, so they compare
  // equal.
  EXPECT_EQ(TValue::From(std::string("a")), TValue::From("a"));
}

// Floats print with up to 15 significant digits, so 0.1f shows the error of its single-precision
// rounding while 0.1 shows as 0.1. Unsigned types print without a sign. Booleans and enumerations
// print by name, sets in brackets, empty values and nil objects as "(empty)", records as
// "(record)", and class references by class name.
TEST(Value, ToStringForms) {
  TVertexFormats formats{TVertexFormat::Normal, TVertexFormat::Color};
  struct TRow {
    TValue Value;
    std::string Text;
  };
  const TRow rows[] = {
      {TValue::From(0.1f), "0.100000001490116"},
      {TValue::From(0.1), "0.1"},
      {TValue::From(1e20), "1E20"},
      {TValue::From(-42), "-42"},
      {TValue::From(std::numeric_limits<Cardinal>::max()), "4294967295"},
      {TValue::From(std::numeric_limits<Int64>::min()), "-9223372036854775808"},
      {TValue::From(std::numeric_limits<UInt64>::max()), "18446744073709551615"},
      {TValue::From(ShortInt(-5)), "-5"},
      {TValue::From(TTestColor(0xFF0000FF)), "4278190335"},
      {TValue::From(true), "True"},
      {TValue::From(false), "False"},
      {TValue::From(TVertexFormat::TexCoord0), "TexCoord0"},
      {TValue::From(formats), "[Normal,Color]"},
      {TValue::From(TVertexFormats{}), "[]"},
      {TValue::From("some text"), "some text"},
      {TValue::From(""), ""},
      {TValue::From('x'), "x"},
      {TValue(), "(empty)"},
      {TValue::From(static_cast<TValueThing*>(nullptr)), "(empty)"},
      {TValue::From(TTestPoint{1, 2, 3}), "(record)"},
      {TValue::From(TValueThing::StaticClass()), "TValueThing"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Text);
    EXPECT_EQ(row.Value.ToString(), row.Text);
  }
  const TDateTime stamp = MakeDateTime(2024, 3, 15, 14, 5, 9);
  // A TDateTime value is compared with DateTimeToStr's output rather than a fixed literal.
  EXPECT_EQ(TValue::From(stamp).ToString(), DateTimeToStr(stamp));
  // Out-of-range ordinal of an enumeration still shows.
  EXPECT_EQ(TValue::From(static_cast<TVertexFormat>(9)).ToString(), "9");

  TValueThing thing;
  const std::string text = TValue::From(&thing).ToString();
  // An object prints as its class name and its address, with the address padded by IntToHex to 16
  // hex digits.
  const std::string address = IntToHex(static_cast<UInt64>(reinterpret_cast<std::uintptr_t>(&thing)), 16);
  EXPECT_EQ(text, "(TValueThing @ " + address + ")");
  EXPECT_EQ(address.size(), 16u);
}

// Each value is printed with ToString and parsed back with FromString for its own type, and must
// come back as the same type and an equal value. So ToString must not lose anything at the limits
// of each integer width, at float maximum and infinity, for dates before day 0, or for empty
// strings and the empty value.
TEST(Value, FromStringRoundTripKeepsType) {
  TTestColor color = TTestColor(0xFF0000FF);
  const TValue values[] = {
      TValue::From(0),
      TValue::From(std::numeric_limits<Integer>::min()),
      TValue::From(std::numeric_limits<Cardinal>::max()),
      TValue::From(std::numeric_limits<Int64>::min()),
      TValue::From(std::numeric_limits<UInt64>::max()),
      TValue::From(Byte(255)),
      TValue::From(ShortInt(-128)),
      TValue::From(Word(65535)),
      TValue::From(SmallInt(-32768)),
      TValue::From(color),
      TValue::From(0.1f),
      TValue::From(-3.25f),
      TValue::From(std::numeric_limits<float>::max()),
      TValue::From(0.1),
      TValue::From(-1.5e-7),
      TValue::From(1e300),
      TValue::From(std::numeric_limits<double>::infinity()),
      TValue::From(MakeDateTime(2024, 3, 15, 14, 5, 9)),
      TValue::From(MakeDateTime(1999, 12, 31, 0, 0, 0)),
      TValue::From(MakeDateTime(2000, 1, 1, 0, 0, 1)),
      TValue::From(MakeDateTime(2023, 7, 4, 12, 30, 0)),
      TValue::From(TDateTime(-700.5)),  // before 1899-12-30: noon of 1898-01-29
      TValue::From(true),
      TValue::From(false),
      TValue::From(TVertexFormat::Color),
      TValue::From(TVertexFormats{TVertexFormat::Vertex, TVertexFormat::TexCoord0}),
      TValue::From(TVertexFormats{}),
      TValue::From("a text with [brackets], commas and  blanks "),
      TValue::From(""),
      TValue::From('#'),
      TValue(),
  };
  for (const TValue& v : values) {
    const std::string text = v.ToString();
    SCOPED_TRACE(v.TypeName() + " " + text);
    TValue back = TValue::FromString(v.TypeInfo(), text);
    EXPECT_EQ(back.TypeInfo(), v.TypeInfo());
    EXPECT_TRUE(back == v) << back.ToString();
  }
  // Names are read without regard to case, blanks around them are dropped.
  EXPECT_EQ(TValue::FromString(TypeInfo<TVertexFormat>(), " normal "), TValue::From(TVertexFormat::Normal));
  EXPECT_EQ(TValue::FromString(TypeInfo<bool>(), "TRUE"), TValue::From(true));
  // A Single read from text is rounded to single precision.
  EXPECT_EQ(TValue::FromString(TypeInfo<Single>(), "0.1"), TValue::From(0.1f));
  // NaN never equals itself, so the parsed result is checked with isnan instead of ==.
  EXPECT_TRUE(std::isnan(TValue::FromString(TypeInfo<Double>(), "NAN").AsExtended()));
}

// Each row must raise EConvertError. This covers non-numbers and empty text, values one past the
// limit of their width (2147483648 for Integer, 256 for Byte, negatives for unsigned types) and
// decimals for integers. It also covers Single overflow, impossible dates and times, booleans
// given as anything but their names, unknown enumeration names, a char text that is not exactly
// one character, record and object text, and a null type.
TEST(Value, FromStringRejectsBadText) {
  struct TRow {
    const TTypeInfo* Info;
    const char* Text;
  };
  const TRow rows[] = {
      {TypeInfo<Integer>(), "abc"},
      {TypeInfo<Integer>(), ""},
      {TypeInfo<Integer>(), "2147483648"},
      {TypeInfo<Integer>(), "1.5"},
      {TypeInfo<Byte>(), "256"},
      {TypeInfo<Cardinal>(), "-1"},
      {TypeInfo<UInt64>(), "-1"},
      {TypeInfo<Int64>(), "9223372036854775808"},
      {TypeInfo<Single>(), "1e39"},
      {TypeInfo<Single>(), "3.4028236E38"},  // rounds to infinity as a Single
      {TypeInfo<Double>(), "one"},
      {TypeInfo<Double>(), ""},
      {TypeInfo<TDateTime>(), "13/45/2024"},
      {TypeInfo<TDateTime>(), "3/15/2024 25:00:00"},
      {TypeInfo<TDateTime>(), "3/15/2024 2:05:09 XM"},
      {TypeInfo<TDateTime>(), "2/30/2024"},
      {TypeInfo<TDateTime>(), "yesterday"},
      {TypeInfo<bool>(), "yes"},
      {TypeInfo<bool>(), "1"},
      {TypeInfo<TVertexFormat>(), "Normals"},
      {TypeInfo<TVertexFormats>(), "[Vertex,Normals]"},
      {TypeInfo<char>(), "ab"},
      {TypeInfo<char>(), ""},
      {TypeInfo<TTestPoint>(), "(record)"},
      {TypeInfo<TValueThing*>(), "(empty)"},
      {nullptr, "5"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(std::string(row.Info ? row.Info->Name : "nil") + " '" + row.Text + "'");
    EXPECT_THROW(TValue::FromString(row.Info, row.Text), EConvertError);
  }
  try {
    TValue::FromString(TypeInfo<Integer>(), "abc");
  } catch (const EConvertError& e) {
    // The message quotes the text that failed and names the kind of value expected.
    EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");
  }
}

// Cast succeeds only when the value fits the target exactly. Integer widths are range-checked,
// integers widen to floats, and Double narrows to Single unless it overflows. Double and TDateTime
// convert both ways, and enumerations go to integer types. Floats never go to integers, and
// booleans, strings and other enumerations do not convert; Char to string is the only text
// conversion. The empty value casts to empty.
TEST(Value, CastTable) {
  const TTypeInfo* tInteger = TypeInfo<Integer>();
  const TTypeInfo* tByte = TypeInfo<Byte>();
  const TTypeInfo* tCardinal = TypeInfo<Cardinal>();
  const TTypeInfo* tInt64 = TypeInfo<Int64>();
  const TTypeInfo* tUInt64 = TypeInfo<UInt64>();
  const TTypeInfo* tSingle = TypeInfo<Single>();
  const TTypeInfo* tDouble = TypeInfo<Double>();
  const TTypeInfo* tDate = TypeInfo<TDateTime>();
  const TTypeInfo* tBool = TypeInfo<bool>();
  const TTypeInfo* tString = TypeInfo<std::string>();
  const TTypeInfo* tEnum = TypeInfo<TVertexFormat>();
  struct TRow {
    const char* Case;
    TValue Source;
    const TTypeInfo* Target;
    std::optional<TValue> Expected;  // nullopt: EInvalidCast
  };
  const UInt64 uMax = std::numeric_limits<UInt64>::max();
  // For "UInt64 max to Double", 2^64-1 needs more than the 53 bits a double holds, so it rounds up
  // to 2^64. By contrast, 2^53 from Int64 is stored exactly.
  const TRow rows[] = {
      {"Integer to Byte", TValue::From(200), tByte, TValue::From(Byte(200))},
      {"Integer to Byte, too big", TValue::From(256), tByte, std::nullopt},
      {"Integer to Cardinal, negative", TValue::From(-1), tCardinal, std::nullopt},
      {"Integer to Int64", TValue::From(-5), tInt64, TValue::From(Int64(-5))},
      {"Integer to UInt64, negative", TValue::From(-5), tUInt64, std::nullopt},
      {"Cardinal to Integer, fits", TValue::From(Cardinal(7)), tInteger, TValue::From(7)},
      {"Cardinal to Integer, too big", TValue::From(Cardinal(0x80000000u)), tInteger, std::nullopt},
      {"Int64 to Integer, fits", TValue::From(Int64(-2147483648LL)), tInteger, TValue::From(-2147483647 - 1)},
      {"Int64 to Integer, too big", TValue::From(Int64(1) << 40), tInteger, std::nullopt},
      {"UInt64 max to Int64", TValue::From(uMax), tInt64, std::nullopt},
      {"UInt64 max to Double", TValue::From(uMax), tDouble, TValue::From(18446744073709551616.0)},
      {"Integer to named integer", TValue::From(255), TypeInfo<TTestColor>(), TValue::From(TTestColor(255))},
      {"Integer to Single", TValue::From(3), tSingle, TValue::From(3.0f)},
      {"Integer to Double", TValue::From(3), tDouble, TValue::From(3.0)},
      {"Int64 to Double", TValue::From(Int64(1) << 53), tDouble, TValue::From(9007199254740992.0)},
      {"Single to Double", TValue::From(0.1f), tDouble, TValue::From(static_cast<double>(0.1f))},
      {"Double to Single", TValue::From(0.1), tSingle, TValue::From(0.1f)},
      {"Double to Single, too big", TValue::From(1e300), tSingle, std::nullopt},
      {"Double to TDateTime", TValue::From(2.5), tDate, TValue::From(TDateTime(2.5))},
      {"TDateTime to Double", TValue::From(TDateTime(2.5)), tDouble, TValue::From(2.5)},
      {"Double to Integer", TValue::From(2.0), tInteger, std::nullopt},
      {"Enumeration to Integer", TValue::From(TVertexFormat::Color), tInteger, TValue::From(2)},
      {"Enumeration to Byte", TValue::From(TVertexFormat::Color), tByte, TValue::From(Byte(2))},
      {"Enumeration to Double", TValue::From(TVertexFormat::Color), tDouble, std::nullopt},
      {"Enumeration to other enumeration", TValue::From(TShade::Dark), tEnum, std::nullopt},
      {"Enumeration to Boolean", TValue::From(TVertexFormat::Normal), tBool, std::nullopt},
      {"Integer to enumeration", TValue::From(1), tEnum, std::nullopt},
      {"Boolean to Integer", TValue::From(true), tInteger, std::nullopt},
      {"Integer to Boolean", TValue::From(1), tBool, std::nullopt},
      {"Char to string", TValue::From('q'), tString, TValue::From("q")},
      {"Char to Integer", TValue::From('q'), tInteger, std::nullopt},
      {"string to Integer", TValue::From("5"), tInteger, std::nullopt},
      {"string to Char", TValue::From("q"), TypeInfo<char>(), std::nullopt},
      {"Integer to string", TValue::From(5), tString, std::nullopt},
      {"Set to Integer", TValue::From(TVertexFormats{TVertexFormat::Normal}), tInteger, std::nullopt},
      {"Record to other record", TValue::From(TTestPoint{}), TypeInfo<TTestPair>(), std::nullopt},
      {"Record to Integer", TValue::From(TTestPoint{}), tInteger, std::nullopt},
      {"Empty to Integer", TValue(), tInteger, TValue()},
  };
  // Each row with an expected value must cast to an equal value, same type included. Every other
  // row must fail both ways: TryCast returns false and Cast raises EInvalidCast with the fixed
  // message.
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Case);
    if (row.Expected) {
      const TValue result = row.Source.Cast(row.Target);
      EXPECT_TRUE(result == *row.Expected) << result.TypeName() << " " << result.ToString();
    } else {
      TValue dummy;
      EXPECT_FALSE(row.Source.TryCast(row.Target, dummy));
      try {
        row.Source.Cast(row.Target);
        ADD_FAILURE() << "no exception";
      } catch (const EInvalidCast& e) {
        EXPECT_STREQ(e.what(), "Invalid class typecast");
      }
    }
  }
}

// AsType follows the same range-checked rules as Cast: Byte widens to Integer, TTestColor reads as
// Cardinal, and AsOrdinal accepts enumerations, chars and sets but not floats. AsBoolean and
// AsString need exactly a boolean or a char/string value.
TEST(Value, TypedAccessors) {
  EXPECT_EQ(TValue::From(Byte(200)).AsType<Integer>(), 200);
  EXPECT_EQ(TValue::From(-7).AsInt64(), -7);
  EXPECT_EQ(TValue::From(7).AsExtended(), 7.0);
  EXPECT_EQ(TValue::From(0.1f).AsType<Single>(), 0.1f);
  EXPECT_EQ(TValue::From(TDateTime(3.25)).AsExtended(), 3.25);
  EXPECT_EQ(TValue::From(TTestColor(0xFF0000FF)).AsType<Cardinal>(), 0xFF0000FFu);
  EXPECT_EQ(TValue::From(TVertexFormat::Color).AsType<TVertexFormat>(), TVertexFormat::Color);
  EXPECT_EQ(TValue::From(TVertexFormat::Color).AsOrdinal(), 2);
  EXPECT_EQ(TValue::From('A').AsOrdinal(), 65);
  EXPECT_EQ(TValue::From('A').AsString(), "A");
  EXPECT_TRUE(TValue::From(true).AsBoolean());
  EXPECT_THROW(TValue::From(1).AsBoolean(), EInvalidCast);
  EXPECT_THROW(TValue::From(1).AsString(), EInvalidCast);
  EXPECT_THROW(TValue::From(2.0).AsInteger(), EInvalidCast);
  EXPECT_THROW(TValue::From(2.0).AsOrdinal(), EInvalidCast);
  EXPECT_THROW(TValue::From("x").AsObject(), EInvalidCast);

  const TVertexFormats set{TVertexFormat::Vertex, TVertexFormat::Color};
  EXPECT_EQ(TValue::From(set).AsType<TVertexFormats>(), set);
  // For a set, AsOrdinal returns the bit mask.
  EXPECT_EQ(TValue::From(set).AsOrdinal(), static_cast<Int64>(set.Mask()));

  // TryAsType writes the result only on success. 2^33 does not fit an Integer, so out keeps 12.
  Integer out = -1;
  EXPECT_TRUE(TValue::From(Int64(12)).TryAsType(out));
  EXPECT_EQ(out, 12);
  EXPECT_FALSE(TValue::From(Int64(1) << 33).TryAsType(out));
  EXPECT_EQ(out, 12);

  // The empty value reads as the zero of any type.
  const TValue empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(empty.Kind(), TTypeKind::tkUnknown);
  EXPECT_EQ(empty.TypeName(), "");
  EXPECT_EQ(empty.AsInteger(), 0);
  EXPECT_EQ(empty.AsString(), "");
  EXPECT_FALSE(empty.AsBoolean());
  EXPECT_EQ(empty.AsObject(), nullptr);
  EXPECT_EQ(empty.AsType<TTestPoint>(), TTestPoint{});
}

// FromOrdinal builds a value of the given type from a number; for a set the number is the mask, so
// 5 (bits 0 and 2) is Vertex and Color. An out-of-range ordinal raises
// EArgumentOutOfRangeException, a non-ordinal type raises EArgumentException, and a null type
// raises EArgumentNilException.
TEST(Value, FromOrdinal) {
  EXPECT_EQ(TValue::FromOrdinal(TypeInfo<TVertexFormat>(), 1), TValue::From(TVertexFormat::Normal));
  EXPECT_EQ(TValue::FromOrdinal(TypeInfo<bool>(), 1), TValue::From(true));
  EXPECT_EQ(TValue::FromOrdinal(TypeInfo<Byte>(), 255), TValue::From(Byte(255)));
  EXPECT_EQ(TValue::FromOrdinal(TypeInfo<TVertexFormats>(), 5).ToString(), "[Vertex,Color]");
  EXPECT_THROW(TValue::FromOrdinal(TypeInfo<TVertexFormat>(), 4), EArgumentOutOfRangeException);
  EXPECT_THROW(TValue::FromOrdinal(TypeInfo<Byte>(), -1), EArgumentOutOfRangeException);
  EXPECT_THROW(TValue::FromOrdinal(TypeInfo<Double>(), 1), EArgumentException);
  EXPECT_THROW(TValue::FromOrdinal(nullptr, 1), EArgumentNilException);
}

// From on a base-class pointer records the object's runtime class. AsType and IsType therefore
// accept the class and its ancestors, while an unrelated class such as Exception raises or fails.
TEST(Value, ObjectsAndClasses) {
  TValueThing thing;
  TPersistent* asBase = &thing;
  const TValue v = TValue::From(asBase);
  // Typed by the object's own class.
  EXPECT_EQ(v.TypeName(), "TValueThing");
  EXPECT_EQ(v.Kind(), TTypeKind::tkClass);
  EXPECT_FALSE(v.IsEmpty());
  EXPECT_EQ(v.AsObject(), &thing);
  EXPECT_EQ(v.AsType<TValueThing*>(), &thing);
  EXPECT_EQ(v.AsType<TPersistent*>(), &thing);
  EXPECT_TRUE(v.IsType<TPersistent*>());
  EXPECT_FALSE(v.IsType<Exception*>());
  EXPECT_THROW(v.AsType<Exception*>(), EInvalidCast);
  EXPECT_EQ(v, TValue::From(&thing));

  // A nil pointer gives an empty value that still has kind tkClass and reads as null for any class
  // type.
  const TValue nil = TValue::From(static_cast<TValueThing*>(nullptr));
  EXPECT_TRUE(nil.IsEmpty());
  EXPECT_EQ(nil.Kind(), TTypeKind::tkClass);
  EXPECT_EQ(nil.AsType<Exception*>(), nullptr);

  // A class reference has kind tkClassRef. AsClass works only on it, and raises on an object
  // value.
  const TValue cls = TValue::From(TValueThing::StaticClass());
  EXPECT_EQ(cls.Kind(), TTypeKind::tkClassRef);
  EXPECT_EQ(cls.AsClass(), TValueThing::StaticClass());
  EXPECT_THROW(v.AsClass(), EInvalidCast);
}

// The value holds its own copy of the record and compares it with the record's operator==. Reading
// it as another record type or as an integer raises EInvalidCast.
TEST(Value, Records) {
  const TValue v = TValue::From(TTestPoint{1, 2, 3});
  EXPECT_EQ(v.Kind(), TTypeKind::tkRecord);
  EXPECT_EQ(v.TypeName(), "TTestPoint");
  TTestPoint copy = v.AsType<TTestPoint>();
  EXPECT_EQ(copy, (TTestPoint{1, 2, 3}));
  copy.X = 9;
  EXPECT_EQ(v.AsType<TTestPoint>().X, 1);  // the value keeps its own copy
  EXPECT_EQ(v, TValue::From(TTestPoint{1, 2, 3}));
  EXPECT_FALSE(v == TValue::From(TTestPoint{1, 2, 4}));
  EXPECT_THROW(v.AsType<TTestPair>(), EInvalidCast);
  EXPECT_THROW(v.AsInteger(), EInvalidCast);

  // The fields of the second pair are swapped, so its bytes differ and the values compare unequal.
  EXPECT_EQ(TValue::From(TTestPair{1, 2}), TValue::From(TTestPair{1, 2}));
  EXPECT_FALSE(TValue::From(TTestPair{1, 2}) == TValue::From(TTestPair{2, 1}));
}
