#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BsonTestSupport.h"
#include "Norvale.JSON.BSON.h"
#include "rtl/JsonReaders.h"

using namespace bsontest;

namespace {

const std::string kGolden = "1a000000 04 6100 12000000 08 3000 01 02 3100 02000000 7800 00 00";

// The message of the reader exception reading ABytes raises ("" when none).
std::string ReadError(const std::string& ABytes) {
  try {
    ReadAllTokens(ABytes);
  } catch (const rtl::EJsonReaderException& e) {
    return e.Message();
  }
  return std::string();
}

bool StartsWith(const std::string& AText, const std::string& APrefix) { return AText.rfind(APrefix, 0) == 0; }

}  // namespace

TEST(BsonReader, ReadsTheGoldenDocument) {
  EXPECT_EQ(ReadAllTokens(Hex(kGolden)),
            "StartObject\nPropertyName:a\nStartArray\nBoolean:true\nString:x\nEndArray\nEndObject\n");
}

TEST(BsonReader, RootAsArray) {
  auto stream = StreamOf(Hex("10000000 08 3000 01 10 3100 05000000 00"));
  Norvale::TBsonReader reader(*stream, true);
  EXPECT_EQ(DumpTokens(reader), "StartArray\nBoolean:true\nInteger:5\nEndArray\n");
}

TEST(BsonReader, EmptyRoot) { EXPECT_EQ(ReadAllTokens(Hex("0500000000")), "StartObject\nEndObject\n"); }

TEST(BsonReader, ConsumedBytesPastTheDeclaredSize) {
  // The string's length runs past the end of the document (more bytes follow in the stream).
  std::string bytes = Hex("0e000000 02 6100 05000000 7800 00 00 00000000");
  EXPECT_TRUE(StartsWith(ReadError(bytes), "Nach Ende des aktuellen Container-Kontexts gelesen")) << ReadError(bytes);
  // The root declares less than its elements take.
  bytes = Hex("0a000000 08 6100 01 08 6200 01 00");
  EXPECT_TRUE(StartsWith(ReadError(bytes), "Nach Ende des aktuellen Container-Kontexts gelesen")) << ReadError(bytes);
}

TEST(BsonReader, NonZeroTerminator) {
  std::string bytes = Hex("09000000 08 6100 01 07");
  EXPECT_TRUE(StartsWith(ReadError(bytes), "Unerwartetes Ende des Objekt-Byte-Wertes")) << ReadError(bytes);
}

TEST(BsonReader, SkipPassesOverValues) {
  // {"b": binary 3 bytes, "s": "xy", "o": {"n": null}, "c": code with scope, "t": true}
  std::string bytes = Hex(
      "42000000"
      " 05 6200 03000000 00 010203"
      " 02 7300 03000000 7879 00"
      " 03 6f00 08000000 0a 6e00 00"
      " 0f 6300 16000000 02000000 6600 0c000000 10 7800 01000000 00"
      " 08 7400 01"
      " 00");
  ASSERT_EQ(static_cast<int>(bytes.size()), 0x42);
  auto stream = StreamOf(bytes);
  Norvale::TBsonReader reader(*stream);
  ASSERT_TRUE(reader.Read());  // StartObject
  std::vector<std::string> seen;
  for (const char* key : {"b", "s", "o", "c"}) {
    ASSERT_TRUE(reader.Read());
    ASSERT_EQ(reader.TokenType(), rtl::TJsonToken::PropertyName);
    EXPECT_EQ(reader.Value().AsString(), key);
    reader.Skip();
    seen.push_back(rtl::TJsonTokenName(reader.TokenType()));
    EXPECT_TRUE(reader.Value().IsEmpty()) << key;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Bytes", "String", "EndObject", "CodeWScope"}));
  EXPECT_EQ(DumpTokens(reader), "PropertyName:t\nBoolean:true\nEndObject\n");
}

TEST(BsonReader, SkipOverBinaryLeavesTheReaderAtTheNextElement) {
  std::string bytes = Hex("17000000 05 6200 03000000 80 010203 10 6900 07000000 00");
  auto stream = StreamOf(bytes);
  Norvale::TBsonReader reader(*stream);
  ASSERT_TRUE(reader.Read());
  ASSERT_TRUE(reader.Read());
  reader.Skip();
  EXPECT_EQ(reader.TokenType(), rtl::TJsonToken::Bytes);
  EXPECT_EQ(reader.Position(), 15);
  EXPECT_EQ(DumpTokens(reader), "PropertyName:i\nInteger:7\nEndObject\n");
}

TEST(BsonReader, SkipOnAContainerStartMovesToItsEnd) {
  auto stream = StreamOf(Hex(kGolden));
  Norvale::TBsonReader reader(*stream);
  ASSERT_TRUE(reader.Read());
  ASSERT_TRUE(reader.Read());
  ASSERT_TRUE(reader.Read());
  ASSERT_EQ(reader.TokenType(), rtl::TJsonToken::StartArray);
  reader.Skip();
  EXPECT_EQ(reader.TokenType(), rtl::TJsonToken::EndArray);
  EXPECT_EQ(DumpTokens(reader), "EndObject\n");
}

TEST(BsonReader, CodeWithScopeAcceptsOnlyNamedPrimitives) {
  EXPECT_EQ(ReadAllTokens(Hex("1e000000 0f 6300 16000000 02000000 6600 0c000000 10 7800 01000000 00 00")),
            "StartObject\nPropertyName:c\nCodeWScope:f{x=1;}\nEndObject\n");
  // A scope holding a document.
  std::string bytes = Hex("1f000000 0f 6300 17000000 02000000 6600 0d000000 03 7800 05000000 00 00 00");
  EXPECT_TRUE(StartsWith(ReadError(bytes), "Fehler beim Lesen von Code mit G\xC3\xBCltigkeitsbereich. Unerwartetes "
                                           "Token: StartObject"))
      << ReadError(bytes);
}

TEST(BsonReader, DamagedInputRaises) {
  struct TCase {
    const char* Name;
    const char* Bytes;
    const char* Message;
  };
  const std::vector<TCase> cases = {
      {"root size 0", "00000000 00",
       "Invalid BSON size 0"},
      {"root size negative", "ffffffff 00",
       "Invalid BSON size -1"},
      {"root size 4", "04000000 00",
       "Invalid BSON size 4"},
      {"root size past the data", "20000000 08 6100 01 00",
       "Unexpected end of BSON data"},
      {"nested size 0", "0d000000 03 6100 00000000 00 00",
       "Invalid BSON size 0"},
      {"nested size negative", "0d000000 03 6100 fbffffff 00 00",
       "Invalid BSON size -5"},
      {"nested size past the parent", "0d000000 03 6100 09000000 00 00",
       "Nach Ende des aktuellen Container-Kontexts gelesen"},
      {"string length 0", "0d000000 02 6100 00000000 00 00",
       "Invalid BSON string length 0"},
      {"string length negative", "0d000000 02 6100 f0ffffff 00 00",
       "Invalid BSON string length -16"},
      {"string length past the end", "0d000000 02 6100 40000000 00 00",
       "Nach Ende des aktuellen Container-Kontexts gelesen"},
      {"string without zero byte", "0e000000 02 6100 02000000 7878 00",
       "BSON string without its terminating zero byte"},
      {"binary length negative", "0e000000 05 6100 ffffffff 00 00 00",
       "Invalid BSON binary length -1"},
      {"binary length past the end", "0e000000 05 6100 30000000 00 00 00",
       "Nach Ende des aktuellen Container-Kontexts gelesen"},
      {"old binary inner length wrong", "12000000 05 6100 05000000 02 09000000 01 00",
       "Invalid BSON binary length 9"},
      {"code with scope size 0", "0d000000 0f 6100 00000000 00 00",
       "Invalid BSON size 0"},
      {"code with scope size past the end", "17000000 0f 6100 40000000 02000000 6600 05000000 00 00",
       "Nach Ende des aktuellen Container-Kontexts gelesen"},
      {"code with scope size too small", "17000000 0f 6100 0e000000 02000000 6600 05000000 00 00",
       "Nach Ende des aktuellen Container-Kontexts gelesen"},
      {"unknown type 0x13", "18000000 13 6100 00000000000000000000000000000000 00",
       "Unknown BSON element type 0x13"},
      {"unknown type 0x00", "0a000000 00 6100 0000 00",
       "Unknown BSON element type 0x00"},
      {"unknown type 0x20", "0a000000 20 6100 0000 00",
       "Unknown BSON element type 0x20"},
      {"date before year 1", "10000000 09 6400 c9c9c9c9c9c9c9c9 00",
       "BSON date out of range: -3906369333256140343 ms"},
      {"date after year 9999", "10000000 09 6400 0000000000000040 00",
       "BSON date out of range: 4611686018427387904 ms"},
      {"old binary count below 4", "10000000 05 6100 03000000 02 010203 00",
       "Invalid BSON binary length 3"},
      {"key runs past the end", "08000000 0a 616100",
       "Nach Ende des aktuellen Container-Kontexts gelesen"},
      {"double past the end", "0d000000 01 6100 0000000000 00",
       "Nach Ende des aktuellen Container-Kontexts gelesen"},
  };
  for (const auto& c : cases) {
    const std::string message = ReadError(Hex(c.Bytes));
    EXPECT_TRUE(StartsWith(message, std::string(c.Message) + ". Path")) << c.Name << ": " << message;
  }
}

TEST(BsonReader, TruncationAtEveryByteRaises) {
  // A small document with every kind of length in it.
  std::string full = Hex(
      "42000000"
      " 05 6200 03000000 00 010203"
      " 02 7300 03000000 7879 00"
      " 03 6f00 08000000 0a 6e00 00"
      " 0f 6300 16000000 02000000 6600 0c000000 10 7800 01000000 00"
      " 08 7400 01"
      " 00");
  ASSERT_NE(ReadAllTokens(full), "");
  for (std::size_t length = 0; length < full.size(); ++length)
    EXPECT_NE(ReadError(full.substr(0, length)), "") << length;
}

TEST(BsonReader, NothingAfterAnError) {
  auto stream = StreamOf(Hex("0a000000 13 6100 0000 00"));
  Norvale::TBsonReader reader(*stream);
  ASSERT_TRUE(reader.Read());
  EXPECT_THROW(reader.Read(), rtl::EJsonReaderException);
  EXPECT_FALSE(reader.Read());
}

TEST(BsonReader, RewindStartsAgain) {
  auto stream = StreamOf(Hex(kGolden));
  Norvale::TBsonReader reader(*stream);
  ASSERT_TRUE(reader.Read());
  ASSERT_TRUE(reader.Read());
  reader.Rewind();
  stream->SetPosition(0);
  EXPECT_EQ(DumpTokens(reader),
            "StartObject\nPropertyName:a\nStartArray\nBoolean:true\nString:x\nEndArray\nEndObject\n");
}

// A memory stream is read in place: the reader tells its position at every token, and the
// stream's own position catches up when the root ends, on an error, on Close, Rewind and
// when the reader goes. Names and strings read in place are the same after a nested
// container has been read past them.
TEST(BsonReader, AMemoryStreamCatchesUpAtTheEnd) {
  // "pre" 3 bytes, {"a": {"b": "xy"}, "c": true}, "post".
  const std::string document = Hex("1b000000 03 6100 0f000000 02 6200 03000000 7879 00 00 08 6300 01 00");
  const std::string bytes = "pre" + document + "post";
  struct TCase {
    const char* Name;
    int Reads;  // then the action
    int Action;  // 0 none, 1 Close, 2 Rewind, 3 destruction
    rtl::Int64 ReaderAt;
    rtl::Int64 StreamAt;
  };
  const rtl::Int64 end = 3 + static_cast<rtl::Int64>(document.size());
  const TCase cases[] = {
      {"start only", 1, 0, 7, 3},
      {"inside the nested object", 4, 0, 17, 3},
      {"whole document", 9, 0, end, end},
      {"closed inside", 4, 1, 17, 17},
      {"rewound inside", 4, 2, 17, 17},
      {"freed inside", 4, 3, 17, 17},
  };
  for (const TCase& c : cases) {
    auto stream = StreamOf(bytes);
    stream->SetPosition(3);
    {
      auto reader = std::make_unique<Norvale::TBsonReader>(*stream);
      for (int i = 0; i < c.Reads; ++i) ASSERT_TRUE(reader->Read()) << c.Name;
      if (c.Reads == 9) {
        EXPECT_EQ(reader->TokenType(), rtl::TJsonToken::EndObject) << c.Name;
      }
      if (c.Reads == 4) {
        EXPECT_EQ(reader->StringValue(), "b") << c.Name;
      }
      EXPECT_EQ(reader->Position(), c.ReaderAt) << c.Name;
      if (c.Action == 1) reader->Close();
      if (c.Action == 2) reader->Rewind();
      if (c.Action == 3) reader.reset();
      if (c.Action == 0) {
        EXPECT_EQ(stream->Position(), c.StreamAt) << c.Name;
      }
    }
    if (c.Action != 0) {
      EXPECT_EQ(stream->Position(), c.StreamAt) << c.Name;
    }
  }
  // An error hands the position back too (where it stands is left open).
  auto damaged = StreamOf(Hex("09000000 08 6100 01 07"));
  Norvale::TBsonReader reader(*damaged);
  EXPECT_THROW(
      {
        while (reader.Read()) {
        }
      },
      rtl::EJsonReaderException);
  EXPECT_EQ(damaged->Position(), reader.Position());
}

TEST(BsonReader, NamesAndValuesInPlaceMatchTheirMadeValues) {
  // {"a": {"b": "xy", "n": 1.5}, "c": true, "i": int32 7, "z": null}: the paths name the
  // outer key after the nested object, the views and the made values agree.
  auto stream = StreamOf(Hex("30000000 03 6100 1a000000 02 6200 03000000 7879 00 01 6e00 000000000000f83f 00"
                             " 08 6300 01 10 6900 07000000 0a 7a00 00"));
  Norvale::TBsonReader reader(*stream);
  std::string trace;
  while (reader.Read()) {
    const rtl::TJsonToken token = reader.TokenType();
    trace += rtl::TJsonTokenName(token);
    trace += "@" + reader.Path();
    switch (token) {
      case rtl::TJsonToken::PropertyName:
      case rtl::TJsonToken::String:
        EXPECT_EQ(reader.StringValue(), reader.Value().AsString());
        trace += ":" + std::string(reader.StringValue());
        break;
      case rtl::TJsonToken::Float:
        EXPECT_EQ(reader.DoubleValue(), reader.Value().AsDouble());
        trace += ":" + std::to_string(reader.DoubleValue());
        break;
      case rtl::TJsonToken::Integer:
        EXPECT_EQ(reader.Int64Value(), reader.Value().AsInt64());
        EXPECT_EQ(reader.DoubleValue(), 7.0);
        trace += ":" + std::to_string(reader.Int64Value());
        break;
      case rtl::TJsonToken::Boolean:
        EXPECT_EQ(reader.BooleanValue(), reader.Value().AsBoolean());
        EXPECT_THROW(reader.StringValue(), rtl::EInvalidCast);
        break;
      case rtl::TJsonToken::Null: EXPECT_TRUE(reader.Value().IsEmpty()); break;
      default: break;
    }
    trace += " ";
  }
  EXPECT_EQ(trace,
            "StartObject@ PropertyName@a:a StartObject@a PropertyName@a.b:b String@a.b:xy PropertyName@a.n:n "
            "Float@a.n:1.500000 EndObject@a PropertyName@c:c Boolean@c PropertyName@i:i Integer@i:7 "
            "PropertyName@z:z Null@z EndObject@ ");
}
