/*
 * Exercises the token-level JSON layer. A text reader turns JSON text into typed tokens that carry
 * a depth, a path and a line position, and a text writer turns write calls back into compact or
 * indented text. Bridges connect the tokens to the TJSONValue document tree. Readers are pulled
 * with Read or the ReadAs calls. Writers are driven by typed Write calls, or by WriteToken copying
 * from a reader, and each keeps a stack of open containers that decides which token may come next.
 * The helper classes replay scripted tokens through the reader's SetToken hook, record which
 * writer overloads are called, or own their text source or sink.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "rtl/Format.h"
#include "rtl/Guid.h"
#include "rtl/Json.h"
#include "rtl/JsonReaders.h"
#include "rtl/TextIO.h"

using namespace rtl;

namespace {

// Replays tokens through the protected hooks, as a binary reader does.
class TScriptedReader : public TJsonReader {
  NV_CLASS(TScriptedReader, TJsonReader)
 public:
  // Takes the whole token list up front, and Read hands the tokens out in order, one per call.
  explicit TScriptedReader(std::vector<std::pair<TJsonToken, TJsonTokenValue>> ATokens)
      : FTokens(std::move(ATokens)) {}
  // Each token goes through SetToken, so the base reader updates the depth, the path and the
  // container state and raises its mismatch errors, as the scripted tests below check.
  bool Read() override {
    // When the list is used up the token becomes None and Read returns false. This is how
    // ReadJSONValueFrom and WriteToken meet a stream that ends early.
    if (FIndex >= FTokens.size()) {
      SetToken(TJsonToken::None);
      return false;
    }
    const auto& [token, value] = FTokens[FIndex++];
    SetToken(token, value);
    return true;
  }

 private:
  std::vector<std::pair<TJsonToken, TJsonTokenValue>> FTokens;
  std::size_t FIndex = 0;
};
NV_IMPLEMENT_CLASS(TScriptedReader, "JsonReadersTest")

// Records the typed calls it gets, as a binary writer overriding a few of them would.
class TRecordingWriter : public TJsonWriter {
  NV_CLASS(TRecordingWriter, TJsonWriter)
 public:
  using TJsonWriter::WriteValue;
  // The base is called first so the writer's state checks and path still run before the name is
  // recorded.
  void WritePropertyName(const std::string& AName) override {
    TJsonWriter::WritePropertyName(AName);
    Calls.push_back("name:" + AName);
  }
  // InternalWriteValue is called so the writer's state moves on as it would for a written Integer
  // token. The final state check in the document-to-writer test depends on this.
  void WriteValue(Int64 AValue) override {
    InternalWriteValue(TJsonToken::Integer);
    Calls.push_back("int64:" + IntToStr(AValue));
  }
  void WriteValue(double AValue) override {
    InternalWriteValue(TJsonToken::Float);
    Calls.push_back("double:" + FloatToStr(AValue));
  }
  // Each entry is a kind prefix followed by the value's text, in call order.
  std::vector<std::string> Calls;
};
NV_IMPLEMENT_CLASS(TRecordingWriter, "JsonReadersTest")

// Adapters that own their text reader or writer, made after the JSON part and attached
// to it later.
class TOwningJsonWriter : public TJsonTextWriter {
  NV_CLASS(TOwningJsonWriter, TJsonTextWriter)
 public:
  TOwningJsonWriter() { SetTextWriter(FText); }
  std::string ToString() const override { return FText.ToString(); }

 private:
  TStringWriter FText;
};
NV_IMPLEMENT_CLASS(TOwningJsonWriter, "JsonReadersTest")

class TOwningJsonReader : public TJsonTextReader {
  NV_CLASS(TOwningJsonReader, TJsonTextReader)
 public:
  // AText is moved into FText, and only then is the base reader pointed at FText.
  explicit TOwningJsonReader(std::string AText) : FText(std::move(AText)) { SetTextReader(FText); }

 private:
  TStringReader FText;
};
NV_IMPLEMENT_CLASS(TOwningJsonReader, "JsonReadersTest")

// A compact or indented text writer on a string.
struct TTextOut {
  TStringWriter Sink;
  // Writer is declared after Sink, so Sink is already constructed when the writer is built on it.
  // Swapping the two members would hand the writer a sink that is not yet built.
  TJsonTextWriter Writer{Sink};
  // The default, None, is the compact layout with no spaces or line breaks, as the compact writer
  // test shows.
  explicit TTextOut(TJsonFormatting AFormatting = TJsonFormatting::None) { Writer.SetFormatting(AFormatting); }
  std::string Text() const { return Sink.ToString(); }
};

// Copies JSON text through a text reader into a text writer.
std::string Copy(const std::string& AText, TJsonFormatting AFormatting = TJsonFormatting::None) {
  TStringReader source(AText);
  TJsonTextReader reader(source);
  TTextOut out(AFormatting);
  // Given a reader that has not read yet, WriteToken reads and copies one whole value. The result
  // is the full document, comments included, laid out in the chosen formatting.
  out.Writer.WriteToken(reader);
  return out.Text();
}

// Reads every token; returns the reader's exception (or an empty one).
EJsonReaderException ReadAllExpectingError(const std::string& AText) {
  TStringReader source(AText);
  TJsonTextReader reader(source);
  try {
    // Read raises on the first error, so the loop ends at the first bad token.
    while (reader.Read()) {
    }
  } catch (const EJsonReaderException& e) {
    return e;
  }
  // Text that reads cleanly returns an exception whose message is 'no exception', so a message
  // comparison shows that text when nothing was raised.
  return EJsonReaderException("no exception", "", 0, 0);
}

// Four-space indents, CRLF line breaks and a space after each colon, with empty containers kept as
// {}. Both the indented writer test and the indented copy compare against this text.
const std::string IndentedExample =
    "{\r\n"
    "    \"a\": 1,\r\n"
    "    \"b\": [\r\n"
    "        true,\r\n"
    "        {}\r\n"
    "    ],\r\n"
    "    \"c\": {}\r\n"
    "}";

}  // namespace

TEST(JsonReaders, TextReaderTokensDepthsAndPaths) {
  // Besides standard JSON the text holds a block comment, single-quoted and unquoted property
  // names, and an integer beyond Int64. The reader accepts each of them.
  TStringReader source(
      R"({"a":1, "b":[true,false,null,2.5,-3e2,"s\u00e9"] /*c*/, "d":{}, "e":12345678901234567890,)"
      "\n 'f':'q', g : -0}");
  TJsonTextReader reader(source);
  struct TExpected {
    TJsonToken Token;
    std::string Text;
    Integer Depth;
    std::string Path;
  };
  using T = TJsonToken;
  const std::vector<TExpected> expected = {
      {T::StartObject, "", 0, ""},         {T::PropertyName, "a", 1, "a"},   {T::Integer, "1", 1, "a"},
      {T::PropertyName, "b", 1, "b"},      {T::StartArray, "", 1, "b"},      {T::Boolean, "true", 2, "b[0]"},
      {T::Boolean, "false", 2, "b[1]"},    {T::Null, "", 2, "b[2]"},         {T::Float, "2.5", 2, "b[3]"},
      {T::Float, "-300", 2, "b[4]"},       {T::String, "s\xC3\xA9", 2, "b[5]"}, {T::EndArray, "", 1, "b"},
      {T::Comment, "c", 1, "b"},           {T::PropertyName, "d", 1, "d"},   {T::StartObject, "", 1, "d"},
      {T::EndObject, "", 1, "d"},          {T::PropertyName, "e", 1, "e"},
      {T::Integer, "12345678901234567890", 1, "e"},
      {T::PropertyName, "f", 1, "f"},      {T::String, "q", 1, "f"},         {T::PropertyName, "g", 1, "g"},
      {T::Integer, "0", 1, "g"},           {T::EndObject, "", 0, ""},
  };
  for (const TExpected& e : expected) {
    ASSERT_TRUE(reader.Read()) << e.Text;
    EXPECT_EQ(reader.TokenType(), e.Token) << TJsonTokenName(reader.TokenType()) << " for " << e.Text;
    EXPECT_EQ(reader.Value().ToString(), e.Text);
    EXPECT_EQ(reader.Depth(), e.Depth) << e.Text;
    EXPECT_EQ(reader.Path(), e.Path) << e.Text;
  }
  // End tokens carry an Empty value rather than an empty string.
  EXPECT_EQ(reader.Value().Kind(), TJsonTokenValue::TKind::Empty);
  EXPECT_FALSE(reader.Read());
  EXPECT_EQ(reader.TokenType(), TJsonToken::None);
  EXPECT_EQ(reader.LineNumber(), 2);
}

TEST(JsonReaders, TextReaderErrorsCarryPathLineAndPosition) {
  struct TCase {
    std::string Text;
    std::string Message;  // the whole message
  };
  const std::vector<TCase> cases = {
      {"[1,]", "Unexpected character encountered while parsing value: ]. Path '[0]', line 1, position 4."},
      {R"({"a" 1})",
       "Invalid character after parsing property name. Expected ':' but got: 1. Path '', line 1, position 6."},
      {"[1 2]", "After parsing a value an unexpected character was encountered: 2. Path '[0]', line 1, position 4."},
      {"\"abc", "Unterminated string. Expected delimiter: \". Path '', line 1, position 4."},
      {"[1}", "JsonToken EndObject is not valid for closing JsonType Array. Path '[0]', line 1, position 3."},
      {"tru", "Unexpected end when reading JSON. Path '', line 1, position 3."},
      {"trux", "Error parsing boolean value: x. Path '', line 1, position 4."},
      {R"({"a":1} x)",
       "Additional text encountered after finished reading JSON content: x. Path '', line 1, position 9."},
      {"[\r\n  01]", "Input string '01' is not a valid number. Path '', line 2, position 4."},
      {R"(["\x"])", "Bad JSON escape sequence: \\x. Path '', line 1, position 4."},
      {R"(["\u12G4"])", "Invalid Unicode escape sequence: \\u12G. Path '', line 1, position 7."},
      {R"({"a":)", "Unexpected end when reading JSON. Path 'a', line 1, position 5."},
      {R"({"a":1,})", "Invalid property identifier character: }. Path 'a', line 1, position 8."},
      {"[\"a\nb\"]", "Bad control character in string literal: \\u000A. Path '', line 2, position 0."},
      {"/* open", "Unexpected end while parsing comment. Path '', line 1, position 7."},
  };
  for (const TCase& c : cases) {
    EJsonReaderException e = ReadAllExpectingError(c.Text);
    EXPECT_EQ(e.Message(), c.Message) << c.Text;
  }
  EJsonReaderException e = ReadAllExpectingError("{\n\"a\":[1,\n2,x]}");
  EXPECT_EQ(e.Path(), "a[1]");
  EXPECT_EQ(e.LineNumber(), 3);
  EXPECT_EQ(e.LinePosition(), 3);
}

// Strings, names and comments are well-formed UTF-8 or an error at the offending lead byte,
// so nothing written from the tokens is malformed text.
TEST(JsonReaders, MalformedUtf8IsAReaderError) {
  // The message lists the bytes of the bad sequence in hex, and the position is the 1-based byte
  // column of its lead byte. In '["a\xFF"]' the FF is the fourth byte, so position 4. Names and
  // comments report their own kind in the message.
  const struct {
    std::string Text;
    std::string Message;
  } cases[] = {
      {"[\"a\xFF\"]", "Invalid UTF-8 byte sequence in string: FF. Path '', line 1, position 4."},
      {"[\"\xC0\xAF\"]", "Invalid UTF-8 byte sequence in string: C0 AF. Path '', line 1, position 3."},
      {"{\"k\":\"x\xE2\x82\"}", "Invalid UTF-8 byte sequence in string: E2 82. Path 'k', line 1, position 8."},
      {"\"\xE2\x82", "Invalid UTF-8 byte sequence in string: E2 82. Path '', line 1, position 2."},
      {"'\xED\xA0\x80'", "Invalid UTF-8 byte sequence in string: ED A0 80. Path '', line 1, position 2."},
      {"[1,\n\"\xF4\x90\x80\x80\"]",
       "Invalid UTF-8 byte sequence in string: F4 90 80 80. Path '[0]', line 2, position 2."},
      {"{\"\xC3\xA9\xC3\":1}", "Invalid UTF-8 byte sequence in string: C3. Path '', line 1, position 5."},
      {"{n\xC3\xA9\xC3:1}", "Invalid UTF-8 byte sequence in property name: C3. Path '', line 1, position 5."},
      {"[1 /*\x80*/]", "Invalid UTF-8 byte sequence in comment: 80. Path '[0]', line 1, position 6."},
      {"1 //\xFE", "Invalid UTF-8 byte sequence in comment: FE. Path '', line 1, position 5."},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadAllExpectingError(c.Text).Message(), c.Message) << c.Text;

  // A character split between two blocks of the text source is whole; a damaged one is
  // still found there.
  const std::string before(16382, 'a');
  TStringReader split("\"" + before + "\xC3\xA9\"");
  TJsonTextReader reader(split);
  ASSERT_TRUE(reader.Read());
  EXPECT_EQ(reader.Value().AsString(), before + "\xC3\xA9");
  EXPECT_EQ(ReadAllExpectingError("\"" + before + "\xC3" + "x\"").Message(),
            "Invalid UTF-8 byte sequence in string: C3. Path '', line 1, position 16384.");
}

// Numbers keep the kind they were written with, so a document read through tokens writes
// its numbers back as they were: floats stay floats and integers beyond Int64 keep their
// digits instead of turning into rounded doubles.
TEST(JsonReaders, NumbersKeepTheirKindThroughTheTokens) {
  using K = TJsonTokenValue::TKind;
  // A number with a fraction or an exponent is a Float held as a double, even when its value is
  // whole (1.0, 1E+2, -0.0). An integer literal is Int64 when it fits in [-2^63, 2^63-1].
  // Otherwise it keeps its digits as a String value, so 9223372036854775808, one past the maximum,
  // is the first to switch.
  const struct {
    std::string Text;
    TJsonToken Token;
    K Kind;
    std::string Value;
  } cases[] = {
      {"1.0", TJsonToken::Float, K::Double, "1"},
      {"1E+2", TJsonToken::Float, K::Double, "100"},
      {"-0.0", TJsonToken::Float, K::Double, "-0"},
      {"9223372036854775807", TJsonToken::Integer, K::Int64, "9223372036854775807"},
      {"-9223372036854775808", TJsonToken::Integer, K::Int64, "-9223372036854775808"},
      {"9223372036854775808", TJsonToken::Integer, K::String, "9223372036854775808"},
      {"-9223372036854775809", TJsonToken::Integer, K::String, "-9223372036854775809"},
      {"123456789012345678901234567890", TJsonToken::Integer, K::String, "123456789012345678901234567890"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    TStringReader source(c.Text);
    TJsonTextReader reader(source);
    ASSERT_TRUE(reader.Read());
    EXPECT_EQ(reader.TokenType(), c.Token);
    EXPECT_EQ(reader.Value().Kind(), c.Kind);
    EXPECT_EQ(reader.Value().ToString(), c.Value);
  }

  // Built into a document and written, the text reads back with the same kinds and values.
  const std::string text =
      R"({"a":1.0,"b":1E+2,"c":12345678901234567890,"d":-98765432109876543210,"e":2.5,"f":3,"g":-0.0,"h":[1.5E300]})";
  TStringReader source(text);
  TJsonTextReader reader(source);
  TOwned<TJSONValue> document(ReadJSONValueFrom(reader));
  ASSERT_NE(document, nullptr);
  const std::string written = document->ToString();
  // The document writes Float values with a fraction, so 1E+2 comes back as 100.0 and 1.0 stays
  // 1.0, while the out-of-range integers keep their exact digits. Contrast this with the token
  // copy later on, where 1.0000000 becomes 1.
  EXPECT_EQ(written, R"({"a":1.0,"b":100.0,"c":12345678901234567890,"d":-98765432109876543210,"e":2.5,"f":3,)"
                     R"("g":-0.0,"h":[1.5E300]})");
  // The reparsed text must print the same character for character, which shows that the number
  // kinds survived the round trip.
  TOwned<TJSONValue> reread(TJSONObject::ParseJSONValue(written, false, true));
  EXPECT_EQ(reread->ToString(), written);

  // Copied token by token, an integer beyond Int64 is written as its digits.
  EXPECT_EQ(Copy("[12345678901234567890,-9223372036854775809,1]"), "[12345678901234567890,-9223372036854775809,1]");

  // Read as numbers, such an integer is a clear error for Int64 and a double for ReadAsDouble.
  TStringReader big("[12345678901234567890,12345678901234567890,12345678901234567890,1" + std::string(400, '0') + "]");
  // Three copies of the big integer feed ReadAsInt64, ReadAsDouble and ReadAsString in turn. The
  // last element, 1 followed by 400 zeros, is too large for a double.
  TJsonTextReader bigReader(big);
  ASSERT_TRUE(bigReader.Read());
  try {
    bigReader.ReadAsInt64();
    ADD_FAILURE() << "no exception";
  } catch (const EJsonReaderException& e) {
    EXPECT_EQ(e.Message(),
              "JSON integer 12345678901234567890 is too large or small for an Int64. Path '[0]', line 1, position 21.");
  }
  // The failed ReadAsInt64 still consumed element [0], so this call reads the second copy. Its
  // result is the nearest double to the digits, not the exact integer.
  EXPECT_EQ(bigReader.ReadAsDouble(), 12345678901234567890.0);
  EXPECT_EQ(bigReader.ReadAsString(), "12345678901234567890");
  EXPECT_THROW(bigReader.ReadAsDouble(), EJsonReaderException);  // beyond a double
  // A String-kind value is not parsed by AsInt64, unlike the ReadAs calls, which parse the text.
  EXPECT_THROW(TJsonTokenValue("12345678901234567890").AsInt64(), EInvalidCast);

  // Tokens that claim to be integers but hold other text are refused.
  TTextOut out;
  // An Integer token whose string value is '1]' is refused rather than written out as raw text.
  EXPECT_THROW(out.Writer.WriteToken(TJsonToken::Integer, TJsonTokenValue("1]")), EJsonWriterException);
  TScriptedReader scripted({{TJsonToken::Integer, "1.5"}});
  // The same check applies when building a document: '1.5' tagged as an Integer makes
  // ReadJSONValueFrom raise.
  EXPECT_THROW({ TOwned<TJSONValue> value(ReadJSONValueFrom(scripted)); }, EJSONException);
}

TEST(JsonReaders, SkipPassesOverWholeValues) {
  TStringReader source(R"({"a":{"x":[1,{"y":2}]},"b":[3,4],"c":5})");
  TJsonTextReader reader(source);
  ASSERT_TRUE(reader.Read());  // {
  ASSERT_TRUE(reader.Read());  // "a"
  reader.Skip();               // from the property name over its object
  // Skip from a property name stops on the last token of that name's value, here the EndObject
  // that closes 'a', with the path still on 'a'.
  EXPECT_EQ(reader.TokenType(), TJsonToken::EndObject);
  EXPECT_EQ(reader.Path(), "a");
  ASSERT_TRUE(reader.Read());
  EXPECT_EQ(reader.Value().AsString(), "b");
  ASSERT_TRUE(reader.Read());  // [
  // From a StartArray, Skip stops on the matching EndArray, so the next Read gives the following
  // property name.
  reader.Skip();
  EXPECT_EQ(reader.TokenType(), TJsonToken::EndArray);
  ASSERT_TRUE(reader.Read());  // "c"
  ASSERT_TRUE(reader.Read());  // 5
  reader.Skip();               // a scalar: nothing to skip
  EXPECT_EQ(reader.TokenType(), TJsonToken::Integer);
  ASSERT_TRUE(reader.Read());
  EXPECT_EQ(reader.TokenType(), TJsonToken::EndObject);
}

TEST(JsonReaders, CommentsAreTokens) {
  // The leading byte-order mark is skipped and CRLF ends the line comment. Comment text is kept
  // exactly, surrounding spaces included, as ' in ' shows.
  TStringReader source("\xEF\xBB\xBF// first\r\n[1 /* in */, 2] // last");
  TJsonTextReader reader(source);
  std::vector<std::string> seen;
  while (reader.Read()) seen.push_back(std::string(TJsonTokenName(reader.TokenType())) + ":" + reader.Value().ToString());
  EXPECT_EQ(seen, (std::vector<std::string>{"Comment: first", "StartArray:", "Integer:1", "Comment: in ",
                                            "Integer:2", "EndArray:", "Comment: last"}));
}

TEST(JsonReaders, ReadAsConvertsTheNextToken) {
  TStringReader source(R"([ "12", 3, 2.0, null, "", /*c*/ 2.5, "x", true ])");
  TJsonTextReader reader(source);
  ASSERT_TRUE(reader.Read());
  // ReadAsInteger parses the string "12", and the token type then reports Integer, following the
  // converted value.
  EXPECT_EQ(reader.ReadAsInteger(), 12);
  EXPECT_EQ(reader.TokenType(), TJsonToken::Integer);
  EXPECT_EQ(reader.ReadAsInteger(), 3);
  EXPECT_EQ(reader.ReadAsInt64(), 2);
  // null gives nullopt for ReadAsInteger, and the empty string gives nullopt for ReadAsDouble.
  // Whole floats such as 2.0 are accepted by ReadAsInt64.
  EXPECT_EQ(reader.ReadAsInteger(), std::nullopt);
  EXPECT_EQ(reader.ReadAsDouble(), std::nullopt);
  // The comment is passed over, so this call meets 2.5 and raises because of the fraction.
  EXPECT_THROW(reader.ReadAsInteger(), EJsonReaderException);
  EXPECT_EQ(reader.ReadAsString(), "x");
  // ReadAsString returns a boolean token as its text.
  EXPECT_EQ(reader.ReadAsString(), "true");
  EXPECT_EQ(reader.ReadAsBoolean(), std::nullopt);  // the end of the array

  TStringReader numbers("[3000000000, 1, \"1.5\", \"yes\"]");
  TJsonTextReader numbersReader(numbers);
  ASSERT_TRUE(numbersReader.Read());
  // 3000000000 is out of Integer's range, so this call raises. The token is still consumed, so
  // ReadAsBoolean moves on to 1, which reads as true.
  EXPECT_THROW(numbersReader.ReadAsInteger(), EJsonReaderException);
  EXPECT_EQ(numbersReader.ReadAsBoolean(), true);
  // The string "1.5" is parsed into a double, while "yes" is not accepted as a boolean.
  EXPECT_EQ(numbersReader.ReadAsDouble(), 1.5);
  EXPECT_THROW(numbersReader.ReadAsBoolean(), EJsonReaderException);
}

TEST(JsonReaders, CompactWriterOutput) {
  TTextOut out;
  TJsonTextWriter& w = out.Writer;
  w.WriteStartObject();
  w.WritePropertyName("s");
  // By default only the quote and the backslash are escaped. The non-ASCII bytes and the slash are
  // written as they are.
  w.WriteValue("a\"b\\\xC3\xA9/");
  w.WritePropertyName("i");
  w.WriteValue(Integer(-1));
  w.WritePropertyName("u");
  w.WriteValue(UInt64(18446744073709551615ull));
  w.WritePropertyName("c");
  w.WriteValue(Cardinal(4000000000u));
  w.WritePropertyName("b");
  w.WriteValue(Byte(255));
  w.WritePropertyName("d");
  w.WriteValue(0.5);
  w.WritePropertyName("one");
  w.WriteValue(1.0);
  w.WritePropertyName("big");
  // A whole double prints without a fraction: 1.0 gives 1 and 1E20 gives 1E20.
  w.WriteValue(1E20);
  w.WritePropertyName("f");
  // The Single is formatted as 0.1, not as the longer digits of its widened double value.
  w.WriteValue(Single(0.1f));
  w.WritePropertyName("t");
  w.WriteValue(true);
  w.WritePropertyName("n");
  w.WriteNull();
  w.WritePropertyName("ch");
  // A char is written as a one-character string.
  w.WriteValue('x');
  w.WritePropertyName("arr");
  w.WriteStartArray();
  w.WriteEndArray();
  w.WritePropertyName("raw");
  // Raw text goes out untouched, space included, and counts as the property's value.
  w.WriteRawValue("[1, 2]");
  w.WriteEndObject();
  EXPECT_EQ(out.Text(),
            "{\"s\":\"a\\\"b\\\\\xC3\xA9/\",\"i\":-1,\"u\":18446744073709551615,\"c\":4000000000,\"b\":255,"
            "\"d\":0.5,\"one\":1,\"big\":1E20,\"f\":0.1,\"t\":true,\"n\":null,\"ch\":\"x\",\"arr\":[],"
            "\"raw\":[1, 2]}");
  // Once the root closes, the write state returns to Start rather than Closed; closing is a
  // separate call, as a later test shows.
  EXPECT_EQ(w.WriteState(), TJsonWriteState::Start);
}

TEST(JsonReaders, IndentedWriterLayout) {
  TTextOut out(TJsonFormatting::Indented);
  TJsonTextWriter& w = out.Writer;
  w.WriteStartObject();
  w.WritePropertyName("a");
  w.WriteValue(Integer(1));
  w.WritePropertyName("b");
  w.WriteStartArray();
  w.WriteValue(true);
  w.WriteStartObject();
  w.WriteEndObject();
  w.WriteEndArray();
  w.WritePropertyName("c");
  w.WriteStartObject();
  w.WriteEndObject();
  w.WriteEndObject();
  EXPECT_EQ(out.Text(), IndentedExample);

  TTextOut tabs(TJsonFormatting::Indented);
  // Indentation is the number of IndentChar per nesting level, so with 1 and a tab each level adds
  // one tab. Line breaks stay CRLF.
  tabs.Writer.SetIndentation(1);
  tabs.Writer.SetIndentChar('\t');
  tabs.Writer.WriteStartArray();
  tabs.Writer.WriteStartArray();
  tabs.Writer.WriteValue(Integer(1));
  tabs.Writer.WriteEndArray();
  tabs.Writer.WriteEndArray();
  EXPECT_EQ(tabs.Text(), "[\r\n\t[\r\n\t\t1\r\n\t]\r\n]");
  // A negative indentation raises.
  EXPECT_THROW(tabs.Writer.SetIndentation(-1), EArgumentException);
}

TEST(JsonReaders, StringEscapeHandlingAndQuotes) {
  // The value mixes HTML-sensitive characters, both quote characters, the control byte 0x01, a
  // two-byte character and a four-byte character, so each escape mode has something to change.
  const std::string value = "<\xC3\xA9>&'\"\x01\xF0\x9F\x98\x80";
  struct TCase {
    TJsonStringEscapeHandling Handling;
    char Quote;
    std::string Expected;
  };
  using H = TJsonStringEscapeHandling;
  const std::vector<TCase> cases = {
      {H::Default, '"', "\"<\xC3\xA9>&'\\\"\\u0001\xF0\x9F\x98\x80\""},
      {H::EscapeNonAscii, '"', "\"<\\u00E9>&'\\\"\\u0001\\uD83D\\uDE00\""},
      {H::EscapeHtml, '"', "\"\\u003C\xC3\xA9\\u003E\\u0026\\u0027\\u0022\\u0001\xF0\x9F\x98\x80\""},
      {H::Default, '\'', "'<\xC3\xA9>&\\'\"\\u0001\xF0\x9F\x98\x80'"},
  };
  for (const TCase& c : cases) {
    TTextOut out;
    out.Writer.SetStringEscapeHandling(c.Handling);
    out.Writer.SetQuoteChar(c.Quote);
    out.Writer.WriteValue(value);
    EXPECT_EQ(out.Text(), c.Expected);
    // What the writer escapes, the reader undoes.
    TStringReader source(out.Text());
    TJsonTextReader reader(source);
    ASSERT_TRUE(reader.Read());
    EXPECT_EQ(reader.Value().AsString(), value);
  }
  TTextOut bare;
  // With SetQuoteName(false), property names are written without quotes.
  bare.Writer.SetQuoteName(false);
  bare.Writer.WriteStartObject();
  bare.Writer.WritePropertyName("name");
  bare.Writer.WriteValue(Integer(1));
  bare.Writer.WriteEndObject();
  EXPECT_EQ(bare.Text(), "{name:1}");
  // A backtick is refused as a quote character.
  EXPECT_THROW(bare.Writer.SetQuoteChar('`'), EArgumentException);
}

TEST(JsonReaders, FloatsReadBackEqual) {
  // The values include sums and quotients that need many digits, the smallest subnormal 5E-324,
  // the largest double and a large non-round product. Each one must parse back to the identical
  // double.
  const std::vector<double> values = {0.1 + 0.2,  1.0 / 3.0, 1E-300, 5E-324, 1.7976931348623157E308,
                                      -123.456,   1E15,      1E-5,   0.0,    2.0 / 3.0 * 1E22};
  TTextOut out;
  out.Writer.WriteStartArray();
  for (double v : values) out.Writer.WriteValue(v);
  out.Writer.WriteValue(std::numeric_limits<double>::quiet_NaN());
  out.Writer.WriteValue(std::numeric_limits<double>::infinity());
  out.Writer.WriteValue(-std::numeric_limits<double>::infinity());
  out.Writer.WriteEndArray();

  TStringReader source(out.Text());
  TJsonTextReader reader(source);
  ASSERT_TRUE(reader.Read());
  for (double v : values) EXPECT_EQ(reader.ReadAsDouble(), v) << out.Text();
  std::optional<double> nan = reader.ReadAsDouble();
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
  EXPECT_EQ(reader.ReadAsDouble(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(reader.ReadAsDouble(), -std::numeric_limits<double>::infinity());
  // NaN and the infinities are written as the bare words NaN, Infinity and -Infinity, and the
  // reader accepts them back.
  EXPECT_NE(out.Text().find("NaN,Infinity,-Infinity"), std::string::npos) << out.Text();
}

TEST(JsonReaders, WriterStateErrors) {
  using TSteps = void (*)(TJsonWriter&);
  struct TCase {
    const char* Name;
    TSteps Steps;
  };
  // Each lambda leaves the writer in a place where the last call would make invalid JSON. 'write
  // after close' shows that Close ends the document, so later values are refused.
  const std::vector<TCase> cases = {
      {"value without a property name", [](TJsonWriter& w) { w.WriteStartObject(); w.WriteValue(Integer(1)); }},
      {"end without start", [](TJsonWriter& w) { w.WriteEndObject(); }},
      {"end of the wrong container", [](TJsonWriter& w) { w.WriteStartObject(); w.WriteEndArray(); }},
      {"property name in an array", [](TJsonWriter& w) { w.WriteStartArray(); w.WritePropertyName("a"); }},
      {"property name at the root", [](TJsonWriter& w) { w.WritePropertyName("a"); }},
      {"two property names", [](TJsonWriter& w) {
         w.WriteStartObject();
         w.WritePropertyName("a");
         w.WritePropertyName("b");
       }},
      {"second root value", [](TJsonWriter& w) { w.WriteValue(Integer(1)); w.WriteValue(Integer(2)); }},
      {"second root container", [](TJsonWriter& w) {
         w.WriteStartArray();
         w.WriteEndArray();
         w.WriteStartObject();
       }},
      {"write after close", [](TJsonWriter& w) { w.Close(); w.WriteValue(Integer(1)); }},
  };
  for (const TCase& c : cases) {
    TTextOut out;
    EXPECT_THROW(c.Steps(out.Writer), EJsonWriterException) << c.Name;
  }
  TTextOut out;
  out.Writer.WriteStartObject();
  try {
    out.Writer.WriteValue(Integer(1));
    ADD_FAILURE() << "no exception";
  } catch (const EJsonWriterException& e) {
    // The message names the token, the write state it arrived in (ObjectStart, right after '{')
    // and the path, and ends with the path alone.
    EXPECT_EQ(e.Message(), "Token Integer in state ObjectStart would result in an invalid JSON object. Path ''.");
  }
}

TEST(JsonReaders, CloseCompletesWhatIsOpen) {
  TTextOut out;
  TJsonTextWriter& w = out.Writer;
  w.WriteStartObject();
  w.WritePropertyName("a");
  w.WriteStartArray();
  w.WriteValue(Integer(1));
  w.WriteStartObject();
  w.WritePropertyName("p");
  // Top counts the open containers: the object, the array 'a' and the inner object, so 3. The path
  // shows [1] because the integer 1 took index 0.
  EXPECT_EQ(w.Top(), 3);
  EXPECT_EQ(w.Path(), "a[1].p");
  EXPECT_EQ(w.WriteState(), TJsonWriteState::Property);
  // Close ends each open container from the inside out. Because a property name is pending, it
  // writes null for that name first.
  w.Close();
  EXPECT_EQ(out.Text(), R"({"a":[1,{"p":null}]})");
  EXPECT_EQ(w.WriteState(), TJsonWriteState::Closed);
  EXPECT_EQ(w.Top(), 0);

  // Rewind starts a new document on the same output.
  w.Rewind();
  w.WriteStartArray();
  // WriteEnd closes whichever container is innermost.
  w.WriteEnd();
  // Rewind resets the writer's state but not its sink, so the new array is appended directly after
  // the first document.
  EXPECT_EQ(out.Text(), R"({"a":[1,{"p":null}]}[])");
}

TEST(JsonReaders, ReaderToWriterCopyReproducesTheDocument) {
  EXPECT_EQ(Copy(R"( {"a": [1, 2.5, "x\u00e9", true, null, -7], "b": {}, "c": [[]], "d": "\n"} )"),
            "{\"a\":[1,2.5,\"x\xC3\xA9\",true,null,-7],\"b\":{},\"c\":[[]],\"d\":\"\\n\"}");
  // The comment is written straight after 1 and before the comma, since the separator goes out
  // only when the next value starts.
  EXPECT_EQ(Copy("[1,/*note*/2]"), "[1/*note*/,2]");
  // Numbers copied token by token are rewritten from their values: trailing zeros go, a whole
  // float prints without .0, and 1E2 becomes 100.
  EXPECT_EQ(Copy(R"({"x":0.5000000,"y":1.0000000,"z":3,"w":1E2})"), R"({"x":0.5,"y":1,"z":3,"w":100})");
  EXPECT_EQ(Copy("\"root\""), "\"root\"");

  // A document text read back and written indented gives the indented layout.
  TOwned<TJSONValue> document(TJSONObject::ParseJSONValue(R"({"a":1,"b":[true,{}],"c":{}})"));
  EXPECT_EQ(Copy(document->ToString(), TJsonFormatting::Indented), IndentedExample);
  // An empty object stays {} even in the indented layout.
  EXPECT_EQ(Copy("{}", TJsonFormatting::Indented), "{}");
}

TEST(JsonReaders, WriteTokenCopiesOneValue) {
  TStringReader source(R"({"a":[1,{"b":2}],"c":3})");
  TJsonTextReader reader(source);
  ASSERT_TRUE(reader.Read());  // {
  ASSERT_TRUE(reader.Read());  // "a"
  TTextOut property;
  property.Writer.WriteStartObject();
  property.Writer.WriteToken(reader);  // the property with its array
  property.Writer.WriteEndObject();
  EXPECT_EQ(property.Text(), R"({"a":[1,{"b":2}]})");
  // WriteToken leaves the reader on the last token it copied, the EndArray, so the next Read gives
  // the following property.
  EXPECT_EQ(reader.TokenType(), TJsonToken::EndArray);

  ASSERT_TRUE(reader.Read());  // "c"
  TTextOut nameOnly;
  nameOnly.Writer.WriteStartObject();
  // With false, only the current token, the name, is written. The writer then waits for the value
  // supplied next.
  nameOnly.Writer.WriteToken(reader, false);
  nameOnly.Writer.WriteValue(Integer(9));
  nameOnly.Writer.WriteEndObject();
  EXPECT_EQ(nameOnly.Text(), R"({"c":9})");

  // A token stream that ends inside the value being copied.
  TScriptedReader cut({{TJsonToken::StartArray, {}}, {TJsonToken::Integer, Int64(1)}});
  ASSERT_TRUE(cut.Read());
  TTextOut partial;
  // The scripted stream ends after 1 with the array still open, so WriteToken raises instead of
  // leaving half a value.
  EXPECT_THROW(partial.Writer.WriteToken(cut), EJsonWriterException);
}

TEST(JsonReaders, ScriptedReaderUsesTheStateMachineHooks) {
  using T = TJsonToken;
  // The Bytes token counts as an array element like any other value and gets path a[1].
  TScriptedReader reader({{T::StartObject, {}},
                          {T::PropertyName, "a"},
                          {T::StartArray, {}},
                          {T::Integer, Int64(1)},
                          {T::Bytes, TJsonBinary{{1, 2}, TJsonBinaryType::MD5}},
                          {T::EndArray, {}},
                          {T::EndObject, {}}});
  std::vector<std::string> paths;
  std::vector<Integer> depths;
  while (reader.Read()) {
    paths.push_back(reader.Path());
    depths.push_back(reader.Depth());
  }
  // Scripted tokens give the same paths and depths as text input, because the base reader derives
  // both from the tokens alone.
  EXPECT_EQ(paths, (std::vector<std::string>{"", "a", "a", "a[0]", "a[1]", "a", ""}));
  EXPECT_EQ(depths, (std::vector<Integer>{0, 1, 1, 2, 2, 1, 0}));
  EXPECT_EQ(reader.CurrentState(), TJsonReader::TState::Finished);

  // An EndObject against an open array is the same mismatch the text reader raises for '[1}'.
  TScriptedReader mismatched({{T::StartArray, {}}, {T::EndObject, {}}});
  ASSERT_TRUE(mismatched.Read());
  try {
    mismatched.Read();
    ADD_FAILURE() << "no exception";
  } catch (const EJsonReaderException& e) {
    // Without line information the message ends with the path alone.
    EXPECT_EQ(e.Message(), "JsonToken EndObject is not valid for closing JsonType Array. Path ''.");
  }
}

TEST(JsonReaders, DocumentFromAnyTokenReader) {
  TStringReader source(R"(/*c*/ {"i":12,"f":2.5,"big":12345678901234567890,"s":"x","t":true,"n":null,"a":[{}]})");
  TJsonTextReader reader(source);
  // The leading comment is skipped. ReadJSONValueFrom stops on the root's last token, so the
  // reader is left at EndObject.
  TOwned<TJSONValue> value(ReadJSONValueFrom(reader));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->ToString(),
            "{\"i\":12,\"f\":2.5,\"big\":12345678901234567890,\"s\":\"x\",\"t\":true,\"n\":null,\"a\":[{}]}");
  EXPECT_TRUE(value->FindValue("t")->IsKindOf<TJSONTrue>());
  EXPECT_EQ(reader.TokenType(), TJsonToken::EndObject);
  EXPECT_FALSE(reader.Read());
  // With the reader exhausted, ReadJSONValueFrom returns null instead of raising.
  EXPECT_EQ(ReadJSONValueFrom(reader), nullptr);  // nothing left

  using T = TJsonToken;
  // A Raw token's text goes into the document as written, so 1.50 keeps its trailing zero.
  TScriptedReader raw({{T::StartArray, {}}, {T::Raw, "{\"r\":[1.50]}"}, {T::EndArray, {}}});
  TOwned<TJSONValue> rawValue(ReadJSONValueFrom(raw));
  EXPECT_EQ(rawValue->ToString(), R"([{"r":[1.50]}])");

  struct TCase {
    std::vector<std::pair<TJsonToken, TJsonTokenValue>> Tokens;
    std::string MessagePart;
  };
  // Bytes, Oid and Undefined have no document form here and raise an error naming the token kind.
  // A stream that ends inside an object raises an error mentioning the unexpected end.
  const std::vector<TCase> failures = {
      {{{T::StartArray, {}}, {T::Bytes, TJsonBinary{}}}, "Bytes"},
      {{{T::StartObject, {}}, {T::PropertyName, "o"}, {T::Oid, TJsonOid{}}}, "Oid"},
      {{{T::Undefined, {}}}, "Undefined"},
      {{{T::StartObject, {}}, {T::PropertyName, "a"}, {T::Integer, Int64(1)}}, "Unexpected end"},
  };
  for (const TCase& c : failures) {
    TScriptedReader scripted(c.Tokens);
    try {
      TOwned<TJSONValue> v(ReadJSONValueFrom(scripted));
      ADD_FAILURE() << "no exception for " << c.MessagePart;
    } catch (const EJSONException& e) {
      EXPECT_NE(e.Message().find(c.MessagePart), std::string::npos) << e.Message();
    }
  }
}

TEST(JsonReaders, DocumentIntoWriterTypesNumbersByTheirText) {
  TOwned<TJSONValue> document(
      TJSONObject::ParseJSONValue(R"({"i":3,"f":3.0,"e":1e2,"big":123456789012345678901234567890,"s":"t"})"));
  TRecordingWriter writer;
  // Numbers are typed by their text. Digits alone give the Int64 overload, and a fraction or
  // exponent gives the double overload. An integer too large for Int64 also goes to double and is
  // printed rounded. The string value goes through the base WriteValue, so only its name is
  // recorded.
  WriteJSONValueTo(writer, document.get());
  EXPECT_EQ(writer.Calls, (std::vector<std::string>{"name:i", "int64:3", "name:f", "double:3", "name:e",
                                                     "double:100", "name:big", "double:1.23456789012346E29",
                                                     "name:s"}));
  // Ending at Start shows that the overridden calls kept the writer's container state in step.
  EXPECT_EQ(writer.WriteState(), TJsonWriteState::Start);

  TTextOut verbatim;
  // With true as the third argument, numbers are written from their original text, so 3.0, 1e2 and
  // the 30-digit integer come out unchanged.
  WriteJSONValueTo(verbatim.Writer, document.get(), true);
  EXPECT_EQ(verbatim.Text(), R"({"i":3,"f":3.0,"e":1e2,"big":123456789012345678901234567890,"s":"t"})");
}

TEST(JsonReaders, ExtendedValuesAsText) {
  TTextOut out;
  TJsonTextWriter& w = out.Writer;
  w.WriteStartArray();
  // Extended values are written as objects with $-prefixed keys, and the Oid text is lowercased.
  w.WriteValue(TJsonOid::FromString("0123456789ABCDEF01234567"));
  // Bytes without a subtype become a Base64 string. Bytes with a subtype become a $binary object
  // whose $type is the subtype as two hex digits.
  w.WriteValue(TBytes{1, 2, 3});
  w.WriteValue(TBytes{1, 2, 3, 4}, TJsonBinaryType::MD5);
  // Dates are written in ISO 8601 form, with milliseconds only when they are nonzero, as the next
  // value shows.
  w.WriteValue(TDateTime(EncodeDate(2024, 2, 29).Value + EncodeTime(13, 5, 9, 7).Value));
  w.WriteValue(TDateTime(EncodeDate(2000, 1, 1).Value));
  w.WriteValue(StringToGUID("{01234567-89AB-CDEF-0123-456789ABCDEF}"));
  w.WriteValue(TJsonRegEx{"^a.*", "i"});
  // A default Oid is written as 24 zeros.
  w.WriteValue(TJsonDBRef{"coll", TJsonOid{}});
  w.WriteValue(TJsonCodeWScope{"f(x)", {{"x", Int64(1)}, {"y", "z"}}});
  w.WriteMinKey();
  w.WriteMaxKey();
  // Undefined is written as the bare word undefined, and code is written as a plain string.
  w.WriteUndefined();
  w.WriteCode("return 1;");
  w.WriteComment("note");
  w.WriteEndArray();
  EXPECT_EQ(out.Text(),
            "[{\"$oid\":\"0123456789abcdef01234567\"},\"AQID\",{\"$binary\":\"AQIDBA==\",\"$type\":\"05\"},"
            "\"2024-02-29T13:05:09.007\",\"2000-01-01T00:00:00\",\"{01234567-89AB-CDEF-0123-456789ABCDEF}\","
            "{\"$regex\":\"^a.*\",\"$options\":\"i\"},"
            "{\"$ref\":\"coll\",\"$id\":{\"$oid\":\"000000000000000000000000\"}},"
            "{\"$code\":\"f(x)\",\"$scope\":{\"x\":1,\"y\":\"z\"}},{\"$minKey\":1},{\"$maxKey\":1},undefined,"
            "\"return 1;\"/*note*/]");
  // A four-digit Oid string is refused.
  EXPECT_THROW(TJsonOid::FromString("0123"), EConvertError);

  TTextOut empty;
  // With Null handling, an empty string and an empty byte array are both written as null, while
  // "a" is written normally.
  empty.Writer.SetEmptyValueHandling(TJsonEmptyValueHandling::Null);
  empty.Writer.WriteStartArray();
  empty.Writer.WriteValue(std::string());
  empty.Writer.WriteValue(TBytes{});
  empty.Writer.WriteValue("a");
  empty.Writer.WriteEndArray();
  EXPECT_EQ(empty.Text(), R"([null,null,"a"])");
}

TEST(JsonReaders, AdaptersOwningTheirTextObjects) {
  TOwningJsonReader reader(R"({"a":[1,2]})");
  TOwningJsonWriter writer;
  writer.SetFormatting(TJsonFormatting::Indented);
  // The reader and the writer each work on the text object they own, and it is attached in their
  // constructor bodies.
  writer.WriteToken(reader);
  EXPECT_EQ(writer.ToString(), "{\r\n    \"a\": [\r\n        1,\r\n        2\r\n    ]\r\n}");
}

TEST(JsonReaders, AFailedValueLeavesTheWriterAsItWas) {
  TTextOut out;
  out.Writer.SetStringEscapeHandling(TJsonStringEscapeHandling::EscapeNonAscii);
  out.Writer.WriteStartArray();
  out.Writer.WriteValue(Integer(1));
  // The bad value raises before anything is written, including the comma after 1. The later "ok"
  // then gets the only separator.
  EXPECT_THROW(out.Writer.WriteValue("\xC3"), EEncodingError);  // cut-off UTF-8
  out.Writer.WriteValue("ok");
  out.Writer.WriteEndArray();
  EXPECT_EQ(out.Text(), R"([1,"ok"])");
}

TEST(JsonReaders, TokenValues) {
  TJsonTokenValue number(Int64(1) << 40);
  EXPECT_EQ(number.Kind(), TJsonTokenValue::TKind::Int64);
  // 1<<40 is 1099511627776. AsDouble gives it exactly, but AsInteger raises ERangeError because
  // the value is outside Integer's range.
  EXPECT_EQ(number.AsDouble(), 1099511627776.0);
  EXPECT_THROW(number.AsInteger(), ERangeError);
  try {
    (void)number.AsString();
    ADD_FAILURE() << "no exception";
  } catch (const EInvalidCast& e) {
    EXPECT_EQ(e.Message(), "Invalid class typecast");
  }
  EXPECT_THROW(TJsonTokenValue(2.5).AsInt64(), EInvalidCast);
  // An empty value converts to nothing, so AsBoolean raises as well.
  EXPECT_THROW(TJsonTokenValue().AsBoolean(), EInvalidCast);
  EXPECT_EQ(TJsonTokenValue(Integer(-3)).AsInteger(), -3);

  EXPECT_EQ(TJsonTokenValue(TDateTime(1.5)), TJsonTokenValue(TDateTime(1.5)));
  // Equality compares the kind as well as the number, so the TDateTime 1.5 differs from the double
  // 1.5.
  EXPECT_FALSE(TJsonTokenValue(TDateTime(1.5)) == TJsonTokenValue(1.5));
  TJsonCodeWScope scope{"c", {{"k", TJsonTokenValue(true)}}};
  EXPECT_EQ(TJsonTokenValue(scope), TJsonTokenValue(scope));
  // Scope entries are compared deeply, so changing one entry's boolean makes the two values
  // unequal.
  scope.Scope[0].second = TJsonTokenValue(false);
  EXPECT_FALSE(TJsonTokenValue(scope) == TJsonTokenValue(TJsonCodeWScope{"c", {{"k", TJsonTokenValue(true)}}}));
  EXPECT_STREQ(TJsonTokenName(TJsonToken::CodeWScope), "CodeWScope");
  EXPECT_STREQ(TJsonTokenName(TJsonToken::Decimal), "Decimal");
}

TEST(JsonReaders, LargeDocumentRoundTrip) {
  // Many members and elements: reading and writing stay in step over block boundaries.
  std::string text = "{";
  for (int i = 0; i < 20000; ++i) {
    if (i) text += ',';
    text += "\"member" + std::to_string(i) + "\":[" + std::to_string(i) + ",\"v\\u00e9" + std::to_string(i) +
            "\",{\"x\":" + std::to_string(i) + ".25}]";
  }
  text += "}";
  TStringReader source(text);
  TJsonTextReader reader(source);
  TOwned<TJSONValue> document(ReadJSONValueFrom(reader));
  ASSERT_NE(document, nullptr);
  TOwned<TJSONValue> parsed(TJSONObject::ParseJSONValue(text));
  ASSERT_NE(parsed, nullptr);
  // The document built from tokens and the one from the direct parser must print identically, and
  // so must the token-by-token copy.
  EXPECT_EQ(document->ToString(), parsed->ToString());
  EXPECT_EQ(Copy(text), parsed->ToString());
}
