/*
 * Exercises the rtl JSON document model through its public calls: parsing text or bytes into owned
 * value trees, building trees in code, writing them compact, ASCII-escaped or indented, and
 * looking values up by name or path. Parse and AsObject wrap the parse call so each parsed root is
 * held by a TOwned and freed at scope end. The tests pin exact text round trips, number text kept
 * as written, UTF-8 checks, and parse errors that report offset, line, position and path. Values
 * move into containers on Add and AddPair and back out to the caller through Remove, RemovePair
 * and ExtractJsonValue.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/Json.h"

using namespace rtl;

namespace {

using TValuePtr = TOwned<TJSONValue>;

// The last flag makes a malformed text throw EJSONParseException instead of returning nullptr, as
// the error tests rely on, so a test using this helper fails loudly rather than dereferencing
// null.
TValuePtr Parse(const std::string& AText) { return TValuePtr(TJSONObject::ParseJSONValue(AText, true, true)); }

// Yields nullptr when the root is not a TJSONObject, so a caller that cannot be sure of the root
// asserts on the result first.
TJSONObject* AsObject(const TValuePtr& AValue) { return dynamic_cast<TJSONObject*>(AValue.get()); }

}  // namespace

TEST(Json, ObjectKeepsMemberOrderAndDuplicatesAndFindsTheFirst) {
  // Duplicate names are kept, not merged, and names are case-sensitive: 'b' and 'B' are separate
  // members.
  TValuePtr root = Parse(R"({"b":1,"a":2,"b":3,"B":4})");
  TJSONObject* object = AsObject(root);
  ASSERT_NE(object, nullptr);
  ASSERT_EQ(object->Count(), 4);
  EXPECT_EQ(object->Pairs(0)->Name(), "b");
  EXPECT_EQ(object->Pairs(1)->Name(), "a");
  EXPECT_EQ(object->Pairs(2)->Name(), "b");
  // Lookup by name returns the first match in member order, so 'b' gives 1, not the later 3.
  EXPECT_EQ(object->GetValue("b")->Value(), "1");
  EXPECT_EQ(object->Values("B")->Value(), "4");
  // There is no case-insensitive fallback: 'A' does not find 'a'.
  EXPECT_EQ(object->GetValue("A"), nullptr);
  EXPECT_EQ(object->ToString(), R"({"b":1,"a":2,"b":3,"B":4})");

  // Removing hands the first member back; the next one of that name takes its place.
  TOwned<TJSONPair> removed(object->RemovePair("b"));
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->JsonValue()->Value(), "1");
  EXPECT_EQ(object->GetValue("b")->Value(), "3");
  // A missing name returns nullptr rather than throwing.
  EXPECT_EQ(object->RemovePair("missing"), nullptr);
  // Four members minus the removed one leaves indices 0 to 2, so index 3 throws.
  EXPECT_THROW(object->Pairs(3), EArgumentOutOfRangeException);
}

TEST(Json, BuiltDocumentWritesMembersInOrder) {
  TOwned<TJSONObject> object(new TJSONObject());
  // Each AddPair returns the object itself so the calls chain; the array built through chained Add
  // calls is handed to the object along with its elements.
  object->AddPair("Type", "Norvale.DefTypes.TMeshDef")
      ->AddPair("Id", "")
      ->AddPair("n", Integer(-5))
      ->AddPair("f", 0.1)
      ->AddPair("ok", true)
      ->AddPair("list", (new TJSONArray())->Add(Integer(1))->Add("x")->Add(false)->Add(new TJSONNull()));
  // The double 0.1 is written as its shortest text, and the empty Id is written as an empty quoted
  // string.
  EXPECT_EQ(object->ToString(),
            R"({"Type":"Norvale.DefTypes.TMeshDef","Id":"","n":-5,"f":0.1,"ok":true,"list":[1,"x",false,null]})");
  // For an object, Value() gives the same compact text as ToString().
  EXPECT_EQ(object->Value(), object->ToString());
  EXPECT_TRUE(object->GetValue("ok")->IsKindOf<TJSONTrue>());
  // TJSONTrue is a kind of TJSONBool, so both checks hold.
  EXPECT_TRUE(object->GetValue("ok")->IsKindOf<TJSONBool>());
  // A number also passes IsKindOf<TJSONString>, so in this hierarchy numbers are a kind of string
  // value.
  EXPECT_TRUE(object->GetValue("n")->IsKindOf<TJSONString>());
  EXPECT_EQ(object->QualifiedClassName(), "System.JSON.TJSONObject");
}

TEST(Json, ValueTextsOfEachKind) {
  // Value() gives a string's unescaped content, a number's text as written, the keywords as text,
  // and for containers the compact JSON with the input's spaces dropped.
  TValuePtr root = Parse(R"(["s\"x",2.50,true,false,null,[1, 2],{"k" : "v"}])");
  auto* array = dynamic_cast<TJSONArray*>(root.get());
  ASSERT_NE(array, nullptr);
  const std::vector<std::string> expected = {"s\"x", "2.50", "true", "false", "null", "[1,2]", R"({"k":"v"})"};
  ASSERT_EQ(array->Count(), static_cast<Integer>(expected.size()));
  for (Integer i = 0; i < array->Count(); ++i) EXPECT_EQ(array->Items(i)->Value(), expected[i]) << i;
  // Only the null element reports Null(); a string does not.
  EXPECT_TRUE(array->Items(4)->Null());
  EXPECT_FALSE(array->Items(0)->Null());
}

TEST(Json, NumberTextIsKeptThroughParseAndWrite) {
  // Each text is wrapped in an array so it forms a document; exponents, trailing zeros, negative
  // zero and a 30-digit integer must come back byte for byte.
  for (const char* text : {"1.0000000", "3", "-0", "0.5000000", "1E20", "1.5e-7", "-12.25E+3",
                           "123456789012345678901234567890"}) {
    std::string document = std::string("[") + text + "]";
    TValuePtr root = Parse(document);
    EXPECT_EQ(root->ToString(), document);
    // Format breaks lines with CRLF and indents four spaces by default, still leaving the number
    // text unchanged.
    EXPECT_EQ(root->Format(), "[\r\n    " + std::string(text) + "\r\n]");
  }
}

TEST(Json, NumbersMadeFromValues) {
  struct TCase {
    double Value;
    const char* Text;
  };
  // Numbers built from doubles get the shortest text: 1.0 becomes '1', and large or tiny
  // magnitudes use 'E' with no plus sign or leading zeros in the exponent.
  for (const TCase& c : {TCase{0.1, "0.1"}, TCase{0.5, "0.5"}, TCase{1.0, "1"}, TCase{-2.5, "-2.5"},
                         TCase{1E20, "1E20"}, TCase{1E-7, "1E-7"}, TCase{123456.789, "123456.789"}}) {
    EXPECT_EQ(TJSONNumber(c.Value).Value(), c.Text);
  }
  // Values that 15 digits would change get the digits they need to read back equal.
  for (double v : {0.1 + 0.2, 1.0 / 3.0, 2.0 / 3.0 * 1E-30, 123456789.12345678}) {
    TJSONNumber number(v);
    // The check is exact equality of the double read back from the text, not a tolerance.
    EXPECT_EQ(number.AsDouble(), v) << number.Value();
    // The generated text must itself be valid JSON number syntax.
    EXPECT_TRUE(IsJSONNumberText(number.Value())) << number.Value();
  }
  EXPECT_EQ(TJSONNumber(Integer(-7)).Value(), "-7");
  // The extreme Int64 and UInt64 values are written exactly, which a double could not hold.
  EXPECT_EQ(TJSONNumber(Int64(9223372036854775807)).Value(), "9223372036854775807");
  EXPECT_EQ(TJSONNumber(UInt64(18446744073709551615ull)).Value(), "18446744073709551615");
  // Built from text, a number keeps that text verbatim, trailing zero included.
  EXPECT_EQ(TJSONNumber("2.50").Value(), "2.50");
  // The text constructor checks JSON number syntax: a leading zero, a bare trailing dot or
  // non-digits throw EJSONException.
  EXPECT_THROW(TJSONNumber("01"), EJSONException);
  EXPECT_THROW(TJSONNumber("1."), EJSONException);
  EXPECT_THROW(TJSONNumber("abc"), EJSONException);
  // NaN and infinity have no JSON form, so they are rejected.
  EXPECT_THROW(TJSONNumber(std::numeric_limits<double>::quiet_NaN()), EJSONException);
  EXPECT_THROW(TJSONNumber(std::numeric_limits<double>::infinity()), EJSONException);
}

TEST(Json, NumberConversions) {
  // AsInt truncates toward zero: 2.5 gives 2 and -2.7 gives -2.
  EXPECT_EQ(TJSONNumber("2.5").AsInt(), 2);
  EXPECT_EQ(TJSONNumber("-2.7").AsInt(), -2);
  // Exponent forms convert as well when the value fits: 1e3 gives 1000.
  EXPECT_EQ(TJSONNumber("1e3").AsInt(), 1000);
  // The 32-bit minimum is accepted; one past the maximum, written out or as 3e9, throws
  // EConvertError.
  EXPECT_EQ(TJSONNumber("-2147483648").AsInt(), -2147483647 - 1);
  EXPECT_THROW(TJSONNumber("2147483648").AsInt(), EConvertError);
  EXPECT_THROW(TJSONNumber("3e9").AsInt(), EConvertError);
  // 3000000000 overflows AsInt but fits AsInt64.
  EXPECT_EQ(TJSONNumber("3000000000").AsInt64(), 3000000000LL);
  EXPECT_THROW(TJSONNumber("9223372036854775808").AsInt64(), EConvertError);
  EXPECT_EQ(TJSONNumber("18446744073709551615").AsUInt64(), 18446744073709551615ull);
  // Negative zero converts to unsigned 0, while -1 throws.
  EXPECT_EQ(TJSONNumber("-0").AsUInt64(), 0u);
  EXPECT_THROW(TJSONNumber("-1").AsUInt64(), EConvertError);
  EXPECT_DOUBLE_EQ(TJSONNumber("1.0000000").AsDouble(), 1.0);
}

TEST(Json, EscapedAsciiAndUtf8Output) {
  struct TCase {
    std::string Value;
    std::string Utf8;
    std::string Ascii;
  };
  const std::vector<TCase> cases = {
      {"\xC3\xA9", "\"\xC3\xA9\"", R"("\u00E9")"},                      // é
      {"\xE2\x82\xAC", "\"\xE2\x82\xAC\"", R"("\u20AC")"},              // €
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"", R"("\uD83D\uDE00")"},  // 😀, a surrogate pair
      {std::string("\x01\b\f\n\r\t\"\\/\x1F", 10), R"("\u0001\b\f\n\r\t\"\\/\u001F")",
       R"("\u0001\b\f\n\r\t\"\\/\u001F")"},
      {"a\x7F", "\"a\x7F\"", "\"a\x7F\""},
  };
  for (const TCase& c : cases) {
    TJSONString value(c.Value);
    EXPECT_EQ(value.ToString(), c.Utf8);
    EXPECT_EQ(value.ToJSON(), c.Ascii);
    // Both forms read back as the same value.
    EXPECT_EQ(Parse(c.Utf8)->Value(), c.Value);
    EXPECT_EQ(Parse(c.Ascii)->Value(), c.Value);
  }
  TOwned<TJSONObject> object(new TJSONObject());
  object->AddPair("\xC3\xA9", "\xE2\x82\xAC");
  // ToJSON escapes member names as well as values.
  EXPECT_EQ(object->ToJSON(), R"({"\u00E9":"\u20AC"})");
  // A cut-short UTF-8 sequence cannot be turned into an escape, so ToJSON throws EEncodingError.
  EXPECT_THROW(TJSONString("\xC3").ToJSON(), EEncodingError);
}

TEST(Json, StringEscapesAreUndone) {
  struct TCase {
    const char* Json;
    std::string Value;
  };
  for (const TCase& c : {
           TCase{R"("\u00e9\uD83D\uDE00\/")", "\xC3\xA9\xF0\x9F\x98\x80/"},
           TCase{R"("\uD800x")", "\xEF\xBF\xBDx"},              // lone high surrogate
           TCase{R"("\uDC00")", "\xEF\xBF\xBD"},                // lone low surrogate
           TCase{R"("\uD800\u0041")", "\xEF\xBF\xBD" "A"},      // high surrogate, then no low one
           TCase{R"("\uD800\uD83D\uDE00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
           TCase{R"("a\u0000b")", std::string("a\0b", 3)},
       }) {
    EXPECT_EQ(Parse(c.Json)->Value(), c.Value) << c.Json;
  }
}

TEST(Json, ParseErrorsCarryOffsetLineAndPosition) {
  struct TCase {
    std::string Text;
    Integer Offset;
    Integer Line;
    Integer Position;
    std::string Path;
  };
  const std::vector<TCase> cases = {
      {"{", 1, 1, 2, ""},
      {R"({"a":})", 5, 1, 6, "a"},
      {"[1,]", 3, 1, 4, "[1]"},
      {"\"abc", 4, 1, 5, ""},
      {"tru", 3, 1, 4, ""},
      {"trux", 3, 1, 4, ""},
      {R"({"a" 1})", 5, 1, 6, "a"},
      {"1 2", 2, 1, 3, ""},
      {R"("\x")", 1, 1, 2, ""},
      {R"("\u12G4")", 1, 1, 2, ""},
      {"[1}", 2, 1, 3, "[0]"},
      {"01", 1, 1, 2, ""},
      {"-", 1, 1, 2, ""},
      {"1.", 2, 1, 3, ""},
      {"\"a\nb\"", 2, 1, 3, ""},
      {"", 0, 1, 1, ""},
      {"   ", 3, 1, 4, ""},
      {"{\n  \"a\": x}", 9, 2, 8, "a"},
      {"[true,\r\n{\"b\":[nul]}]", 17, 2, 10, "[1].b[0]"},
      {R"({"a":1,})", 7, 1, 8, "a"},
      {"{1:2}", 1, 1, 2, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    // Without the throwing flag the same failures come back as nullptr.
    EXPECT_EQ(TJSONObject::ParseJSONValue(c.Text), nullptr);
    try {
      TValuePtr value(TJSONObject::ParseJSONValue(c.Text, false, true));
      ADD_FAILURE() << "no exception";
    } catch (const EJSONParseException& e) {
      EXPECT_EQ(e.Offset(), c.Offset) << e.Message();
      EXPECT_EQ(e.Line(), c.Line) << e.Message();
      EXPECT_EQ(e.Position(), c.Position) << e.Message();
      EXPECT_EQ(e.Path(), c.Path) << e.Message();
      // Each message ends with a suffix built from the path, line and position.
      std::string tail = "Path '" + c.Path + "', line " + std::to_string(c.Line) + ", position " +
                         std::to_string(c.Position) + ".";
      EXPECT_NE(e.Message().find(tail), std::string::npos) << e.Message();
    }
  }
}

// Strings are well-formed UTF-8 or a parse error at the offending lead byte: a document
// never holds (and so never writes back) text that is not UTF-8.
TEST(Json, MalformedUtf8InStringsIsAParseError) {
  struct TCase {
    std::string Text;
    Integer Offset;
    Integer Line;
    Integer Position;
    std::string Path;
    std::string Bytes;
  };
  // Offset points at the lead byte of the bad sequence and the message lists the sequence in hex
  // up to where it stops; in the member name case the error is at offset 4, the C3 after the
  // complete two-byte character, and Path is empty because no name has been read yet.
  const std::vector<TCase> cases = {
      {"\"a\xFF\"", 2, 1, 3, "", "FF"},                          // a byte that starts nothing
      {"[\"\xC0\xAF\"]", 2, 1, 3, "[0]", "C0 AF"},               // overlong "/"
      {"{\"k\":\"x\xE2\x82\"}", 7, 1, 8, "k", "E2 82"},         // cut short by the quote
      {"\"\xE2\x82", 1, 1, 2, "", "E2 82"},                      // cut short by the end
      {"\"\xED\xA0\x80\"", 1, 1, 2, "", "ED A0 80"},             // a surrogate
      {"\"\xF4\x90\x80\x80\"", 1, 1, 2, "", "F4 90 80 80"},      // above U+10FFFF
      {"\"\x80\"", 1, 1, 2, "", "80"},                           // a lone continuation byte
      {"{\"\xC3\xA9\xC3\":1}", 4, 1, 5, "", "C3"},               // in a member name
      {"[1,\r\n \"\xC3\xA9\xFE\"]", 9, 2, 5, "[1]", "FE"},       // on the second line
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(TJSONObject::ParseJSONValue(c.Text), nullptr);
    try {
      TValuePtr value(TJSONObject::ParseJSONValue(c.Text, false, true));
      ADD_FAILURE() << "no exception";
    } catch (const EJSONParseException& e) {
      EXPECT_EQ(e.Offset(), c.Offset);
      EXPECT_EQ(e.Line(), c.Line);
      EXPECT_EQ(e.Position(), c.Position);
      EXPECT_EQ(e.Path(), c.Path);
      EXPECT_EQ(e.Message(), "Invalid UTF-8 byte sequence in string: " + c.Bytes + ". Path '" + c.Path + "', line " +
                                 std::to_string(c.Line) + ", position " + std::to_string(c.Position) + ".");
    }
  }
  // Well-formed characters of every length still read and write back unchanged.
  const std::string text = "{\"\xC3\xA9\":\"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF\"}";
  EXPECT_EQ(Parse(text)->ToString(), text);
}

TEST(Json, ParseErrorMessagesSayWhatWasExpected) {
  // Returns the parse error message, or "no exception" when the text parses.
  auto message = [](const std::string& AText) {
    try {
      TValuePtr value(TJSONObject::ParseJSONValue(AText, false, true));
    } catch (const EJSONParseException& e) {
      return e.Message();
    }
    return std::string("no exception");
  };
  EXPECT_EQ(message("x"), "Unexpected character encountered while parsing value: 'x'. Path '', line 1, position 1.");
  EXPECT_EQ(message("1 2"),
            "Additional text encountered after finished reading JSON content: '2'. Path '', line 1, position 3.");
  EXPECT_NE(message(R"({"a" 1})").find("Expected ':'"), std::string::npos);
  EXPECT_NE(message(R"("\x")").find("escape"), std::string::npos);
}

TEST(Json, NestingIsLimitedWithoutExhaustingTheStack) {
  // A hundred thousand open brackets would overflow a recursive parser; the depth limit stops
  // reading at offset 512, the 513th bracket.
  std::string deep(100000, '[');
  EXPECT_EQ(TJSONObject::ParseJSONValue(deep), nullptr);
  try {
    TValuePtr value(TJSONObject::ParseJSONValue(deep, false, true));
    ADD_FAILURE() << "no exception";
  } catch (const EJSONParseException& e) {
    EXPECT_EQ(e.Offset(), 512);
  }
  // Exactly 512 levels still parse and write back, so the limit includes 512.
  std::string allowed = std::string(512, '[') + std::string(512, ']');
  TValuePtr value = Parse(allowed);
  EXPECT_EQ(value->ToString(), allowed);
  std::string tooDeep = std::string(513, '[') + std::string(513, ']');
  EXPECT_EQ(TJSONObject::ParseJSONValue(tooDeep), nullptr);
}

TEST(Json, DeepTreesBuiltByCodeAreWrittenClonedAndFreed) {
  // Deeper than any stack would take by recursion; every walk over the tree is iterative.
  constexpr int depth = 100000;
  TOwned<TJSONArray> root(new TJSONArray());
  TJSONArray* current = root.get();
  for (int i = 0; i < depth; ++i) {
    auto* next = new TJSONArray();
    current->Add(next);
    current = next;
  }
  TOwned<TJSONArray> copy(root->Clone());
  std::string text = copy->ToString();
  // Each of the depth+1 arrays writes one '[' and one ']', so the text is 2*(100000+1) = 200002
  // characters.
  EXPECT_EQ(text.size(), static_cast<std::size_t>(2 * (depth + 1)));
  EXPECT_EQ(text.substr(0, 3), "[[[");
}

TEST(Json, ByteOrderMarkAndByteInput) {
  // A leading byte order mark is skipped and not written back.
  EXPECT_EQ(Parse("\xEF\xBB\xBF{\"a\":1}")->ToString(), R"({"a":1})");

  std::string text = "xx[1,2]";
  TBytes bytes(text.begin(), text.end());
  // The integer argument is the start index into the bytes; starting at 0 meets the 'xx' and
  // fails.
  TValuePtr value(TJSONObject::ParseJSONValue(bytes, 2));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->ToString(), "[1,2]");
  EXPECT_EQ(TJSONObject::ParseJSONValue(bytes, 0), nullptr);

  // Error offsets count from the start of the bytes.
  std::string bad = "xx[1,]";
  TBytes badBytes(bad.begin(), bad.end());
  try {
    TValuePtr v(TJSONObject::ParseJSONValue(badBytes, 2, false, true));
    ADD_FAILURE() << "no exception";
  } catch (const EJSONParseException& e) {
    // Offset 5 is the ']' in the whole buffer: offset 3 within '[1,]' plus the start index 2.
    EXPECT_EQ(e.Offset(), 5);
  }
  // A start of 8 lies past the 7-byte buffer, which throws rather than returning nullptr.
  EXPECT_THROW(TJSONObject::ParseJSONValue(bytes, 8), EArgumentOutOfRangeException);
}

TEST(Json, ParseIntoAnObjectReportsTheBytesConsumed) {
  std::string text = R"(  {"a":1,"b":[2]} trailing)";
  TBytes bytes(text.begin(), text.end());
  TOwned<TJSONObject> object(new TJSONObject());
  object->AddPair("first", Integer(0));
  // Parsing into an existing object appends the parsed members after those already there and
  // returns the bytes consumed: two spaces plus the 15-byte object gives 17, and the trailing word
  // is never read.
  EXPECT_EQ(object->Parse(bytes, 0), 17);
  EXPECT_EQ(object->ToString(), R"({"first":0,"a":1,"b":[2]})");

  std::string bad = R"({"a":})";
  TBytes badBytes(bad.begin(), bad.end());
  TOwned<TJSONObject> other(new TJSONObject());
  // A failure returns a negative number, and the object gains no members.
  EXPECT_EQ(other->Parse(badBytes, 0), -6);
  EXPECT_EQ(other->Count(), 0);
  std::string array = "[1]";
  // An array document cannot fill an object, so that also gives a negative result.
  EXPECT_LT(other->Parse(TBytes(array.begin(), array.end()), 0), 0);
}

TEST(Json, FormatUsesTheIndentedLayout) {
  TValuePtr root = Parse(R"({"a":1,"b":[true,{}],"c":{}})");
  // Empty containers stay on one line; each nested level adds four spaces and each line ends in
  // CRLF.
  EXPECT_EQ(root->Format(),
            "{\r\n"
            "    \"a\": 1,\r\n"
            "    \"b\": [\r\n"
            "        true,\r\n"
            "        {}\r\n"
            "    ],\r\n"
            "    \"c\": {}\r\n"
            "}");
  EXPECT_EQ(Parse(R"({"x":[1.0000000,"\u00e9"]})")->Format(2),
            "{\r\n  \"x\": [\r\n    1.0000000,\r\n    \"\xC3\xA9\"\r\n  ]\r\n}");
  EXPECT_EQ(Parse("{}")->Format(), "{}");
  EXPECT_EQ(Parse("[]")->Format(), "[]");
  EXPECT_EQ(Parse("\"s\"")->Format(), "\"s\"");
}

TEST(Json, PathLookupAndTypedValues) {
  TValuePtr root = Parse(R"({"a":{"b":[10,{"c":"x"},2.5]},"odd.name":true,"s":"7","n":null})");
  // Paths use dots between member names and [n] for zero-based indices.
  EXPECT_EQ(root->FindValue("a.b[1].c")->Value(), "x");
  // An empty path returns the root node itself.
  EXPECT_EQ(root->FindValue(""), root.get());
  EXPECT_EQ(root->FindValue("a.b[3]"), nullptr);
  EXPECT_EQ(root->FindValue("a.zz.c"), nullptr);
  // A missing index or member, or indexing into a string, gives nullptr rather than an error.
  EXPECT_EQ(root->FindValue("s[0]"), nullptr);
  EXPECT_EQ(root->GetValue<Integer>("a.b[0]"), 10);
  // Read as Int64, 2.5 truncates to 2.
  EXPECT_EQ(root->GetValue<Int64>("a.b[2]"), 2);
  EXPECT_DOUBLE_EQ(root->GetValue<double>("a.b[2]"), 2.5);
  // Read as a string, a number yields its text.
  EXPECT_EQ(root->GetValue<std::string>("a.b[0]"), "10");
  // Bracketed names in single or double quotes reach members whose names contain a dot.
  EXPECT_EQ(root->GetValue<std::string>("a.b[1]['c']"), "x");
  EXPECT_TRUE(root->GetValue<bool>("['odd.name']"));
  EXPECT_EQ(root->GetValue<std::string>("[\"odd.name\"]"), "true");

  std::string text;
  EXPECT_FALSE(root->TryGetValue("a.missing", text));
  Integer number = 0;
  EXPECT_FALSE(root->TryGetValue("s", number));  // a JSON string is not a number
  TJSONValue* value = nullptr;
  // Reading into a TJSONValue pointer succeeds for a null member and hands back the null node
  // itself.
  EXPECT_TRUE(root->TryGetValue("n", value));
  EXPECT_TRUE(value->Null());
  // Converting an object to an integer, or reading a missing path, throws EJSONException where
  // TryGetValue returns false.
  EXPECT_THROW(root->GetValue<Integer>("a"), EJSONException);
  EXPECT_THROW(root->GetValue<std::string>("missing"), EJSONException);

  // Malformed paths, such as empty segments, unclosed brackets, non-numeric indices or text right
  // after a bracket, throw EJSONPathException instead of returning nullptr.
  for (const char* bad : {"a..b", ".a", "a[", "a[x]", "a['b", "a[1]b", "a."}) {
    EXPECT_THROW(root->FindValue(bad), EJSONPathException) << bad;
  }
  // On an object, GetValue(name) is a member lookup by name, not a path.
  auto* object = AsObject(root);
  EXPECT_NE(object->GetValue("odd.name"), nullptr);
  EXPECT_EQ(object->GetValue("a.b"), nullptr);
}

TEST(Json, OwnershipMovesInAndOut) {
  TOwned<TJSONObject> object(new TJSONObject());
  // Both containers refuse a null value with EArgumentNilException.
  EXPECT_THROW(object->AddPair("a", static_cast<TJSONValue*>(nullptr)), EArgumentNilException);
  EXPECT_THROW(object->AddPair(new TJSONString("name"), nullptr), EArgumentNilException);
  TOwned<TJSONArray> array(new TJSONArray());
  EXPECT_THROW(array->Add(static_cast<TJSONValue*>(nullptr)), EArgumentNilException);

  array->Add("a")->Add(Integer(2))->Add(new TJSONObject());
  // Remove hands the element to the caller, who must free it, here through TOwned, and the later
  // elements shift down.
  TOwned<TJSONValue> taken(array->Remove(1));
  EXPECT_EQ(taken->Value(), "2");
  EXPECT_EQ(array->ToString(), R"(["a",{}])");
  EXPECT_THROW(array->Remove(5), EArgumentOutOfRangeException);

  object->AddPair("v", new TJSONString("old"));
  // SetJsonValue replaces the value held by the pair.
  object->Pairs(0)->SetJsonValue(new TJSONNumber(Integer(3)));
  EXPECT_EQ(object->ToString(), R"({"v":3})");
  // ExtractJsonValue gives the value to the caller and leaves the pair holding a JSON null, so it
  // still writes as "v":null.
  TOwned<TJSONValue> extracted(object->Pairs(0)->ExtractJsonValue());
  EXPECT_EQ(extracted->Value(), "3");
  EXPECT_EQ(object->ToString(), R"({"v":null})");

  // A clone is independent of its original.
  TValuePtr original = Parse(R"({"a":[1,{"b":2}],"c":"d"})");
  TOwned<TJSONObject> copy(AsObject(original)->Clone());
  EXPECT_EQ(copy->ToString(), original->ToString());
  copy->AddPair("e", true);
  // Even the nested array reached through the copy is a separate node, so Clone copies the whole
  // subtree.
  dynamic_cast<TJSONArray*>(copy->GetValue("a"))->Add(Integer(9));
  EXPECT_EQ(original->ToString(), R"({"a":[1,{"b":2}],"c":"d"})");
  EXPECT_EQ(copy->ToString(), R"({"a":[1,{"b":2},9],"c":"d","e":true})");
  TOwned<TJSONPair> pairCopy(AsObject(original)->Pairs(1)->Clone());
  // A pair writes as name:value without surrounding braces.
  EXPECT_EQ(pairCopy->ToString(), R"("c":"d")");
}

TEST(Json, BytesOfTheText) {
  TValuePtr root = Parse(R"({"k":"\u00e9"})");
  TBytes bytes = root->ToBytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "{\"k\":\"\xC3\xA9\"}");
  // The size estimate is never smaller than the actual byte count.
  EXPECT_GE(root->EstimatedByteSize(), static_cast<Integer>(bytes.size()));
  TBytes buffer(3, 'x');
  // This overload writes from index 2, overwriting the third 'x' and growing the 3-byte buffer,
  // and returns the end index: 2 + 10 bytes = 12.
  EXPECT_EQ(root->ToBytes(buffer, 2), 2 + static_cast<Integer>(bytes.size()));
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "xx{\"k\":\"\xC3\xA9\"}");
}
