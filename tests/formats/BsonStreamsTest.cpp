// The BSON writer and reader on documents larger than the writer's blocks, on every kind of
// stream, with flushes in the middle and with bytes written past the writer.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BsonTestSupport.h"
#include "Norvale.JSON.BSON.h"
#include "rtl/BinaryIO.h"
#include "rtl/JsonReaders.h"
#include "rtl/Streams.h"

using namespace bsontest;

namespace {

// A growable stream that is not a memory stream: written and read through Write and Read only.
class TPlainStream : public rtl::TStream {
  NV_CLASS(TPlainStream, rtl::TStream)
 public:
  TPlainStream() = default;
  explicit TPlainStream(std::string AData) : FData(std::move(AData)) {}
  rtl::Int64 Read(void* ABuffer, rtl::Int64 ACount) override {
    const auto left = static_cast<rtl::Int64>(FData.size()) - FPos;
    const rtl::Int64 count = std::max<rtl::Int64>(0, std::min(ACount, left));
    if (count > 0) std::memcpy(ABuffer, FData.data() + FPos, static_cast<std::size_t>(count));
    FPos += count;
    return count;
  }
  rtl::Int64 Write(const void* ABuffer, rtl::Int64 ACount) override {
    if (ACount <= 0) return 0;
    const auto end = static_cast<std::size_t>(FPos + ACount);
    if (end > FData.size()) FData.resize(end);
    std::memcpy(FData.data() + FPos, ABuffer, static_cast<std::size_t>(ACount));
    FPos += ACount;
    return ACount;
  }
  rtl::Int64 Seek(rtl::Int64 AOffset, rtl::TSeekOrigin AOrigin) override {
    const rtl::Int64 base = AOrigin == rtl::TSeekOrigin::soBeginning ? 0
                            : AOrigin == rtl::TSeekOrigin::soCurrent ? FPos
                                                                     : static_cast<rtl::Int64>(FData.size());
    FPos = base + AOffset;
    return FPos;
  }
  const std::string& Data() const { return FData; }

 private:
  std::string FData;
  rtl::Int64 FPos = 0;
};
NV_IMPLEMENT_CLASS(TPlainStream, "BsonStreamsTest")

// Writes an Int64 element's payload past the token interface, as a derived writer may.
class TDirectWriter : public Norvale::TBsonWriter {
 public:
  using TBsonWriter::TBsonWriter;
  void WriteDirectInt64(rtl::Int64 AValue) {
    BeginElement(rtl::TJsonToken::Integer, 0x12);
    Writer().Write(AValue);
    AddPayload(8);
  }
};

constexpr int kRecords = 30000;

// About 3 MB of nested records with a 5 MB binary value in the middle: many blocks, one value
// larger than any block. AFlush is called between tokens now and then.
void WriteLarge(Norvale::TBsonWriter& W, const std::function<void()>& AFlush = {}) {
  W.WriteStartObject();
  W.WritePropertyName("items");
  W.WriteStartArray();
  for (int i = 0; i < kRecords; ++i) {
    if (AFlush && i % 7919 == 0) AFlush();
    W.WriteStartObject();
    W.WritePropertyName("id");
    W.WriteValue(static_cast<double>(i));
    W.WritePropertyName("name");
    if (AFlush && i % 7919 == 1) AFlush();  // with a name waiting for its value
    W.WriteValue("item " + std::string(static_cast<std::size_t>(i % 40), 'x'));
    W.WritePropertyName("pos");
    W.WriteStartArray();
    for (int k = 0; k < i % 4; ++k) W.WriteValue(rtl::Integer{k});
    W.WriteEndArray();
    if (i == kRecords / 2) {
      W.WritePropertyName("blob");
      W.WriteValue(rtl::TBytes(5 << 20, rtl::Byte{0xAB}));
    }
    W.WriteEndObject();
  }
  W.WriteEndArray();
  W.WritePropertyName("end");
  W.WriteValue(true);
  W.WriteEndObject();
}

std::string LargeDocument() {
  rtl::TMemoryStream stream;
  {
    Norvale::TBsonWriter writer(stream);
    WriteLarge(writer);
  }
  return StreamBytes(stream);
}

// Token types only (the blob's value would make the text huge), and the reader's position
// after each Read; at the end the stream stands there too.
struct TReadTrace {
  std::string Tokens;
  std::vector<rtl::Int64> Positions;
};

TReadTrace Trace(rtl::TStream& AStream) {
  TReadTrace trace;
  Norvale::TBsonReader reader(AStream);
  while (reader.Read()) {
    trace.Tokens += rtl::TJsonTokenName(reader.TokenType());
    if (reader.TokenType() == rtl::TJsonToken::Bytes)
      trace.Tokens += ":" + std::to_string(reader.Value().AsBytes().size());
    else if (!reader.Value().IsEmpty())
      trace.Tokens += ":" + DumpValue(reader.Value());
    trace.Tokens += "\n";
    trace.Positions.push_back(reader.Position());
  }
  EXPECT_EQ(AStream.Position(), reader.Position());
  return trace;
}

}  // namespace

TEST(BsonStreams, LargeDocumentIsTheSameOnEveryStream) {
  const std::string expected = LargeDocument();
  ASSERT_GT(expected.size(), std::size_t{6} << 20);

  TPlainStream plain;
  {
    Norvale::TBsonWriter writer(plain);
    WriteLarge(writer);
  }
  EXPECT_TRUE(plain.Data() == expected);

  // After bytes of its own on the stream, through a binary writer that is not the writer's.
  rtl::TMemoryStream prefixed;
  rtl::TBinaryWriter binary(prefixed);
  binary.Write("header", 6);
  {
    Norvale::TBsonWriter writer(binary);
    WriteLarge(writer);
  }
  binary.Write(rtl::Byte{0x5A});
  const std::string bytes = StreamBytes(prefixed);
  EXPECT_EQ(bytes.substr(0, 6), "header");
  EXPECT_TRUE(bytes.substr(6, expected.size()) == expected);
  EXPECT_EQ(bytes.substr(6 + expected.size()), "\x5A");
}

TEST(BsonStreams, FlushInTheMiddleChangesNothing) {
  const std::string expected = LargeDocument();
  rtl::TMemoryStream stream;
  {
    Norvale::TBsonWriter writer(stream);
    int flushes = 0;
    WriteLarge(writer, [&] {
      writer.Flush();
      ++flushes;
      // Every flush leaves a document that reads to its end.
      rtl::TBytesStream copy(rtl::TBytes(stream.Memory(), stream.Memory() + stream.Size()));
      EXPECT_FALSE(Trace(copy).Tokens.empty());
    });
    EXPECT_GT(flushes, 4);
  }
  EXPECT_TRUE(StreamBytes(stream) == expected);
}

TEST(BsonStreams, ReaderGivesTheSameTokensAndPositionsOnEveryStream) {
  const std::string document = LargeDocument();
  const TReadTrace expected = [&] {
    auto stream = StreamOf(document);
    return Trace(*stream);
  }();
  ASSERT_EQ(expected.Positions.back(), static_cast<rtl::Int64>(document.size()));
  EXPECT_EQ(expected.Tokens.substr(0, 60), "StartObject\nPropertyName:items\nStartArray\nStartObject\nProper");

  struct TCase {
    const char* Name;
    std::function<std::unique_ptr<rtl::TStream>()> Make;
  };
  const std::vector<TCase> cases = {
      {"memory stream",
       [&] {
         auto stream = std::make_unique<rtl::TMemoryStream>();
         stream->Write(document.data(), static_cast<rtl::Int64>(document.size()));
         stream->SetPosition(0);
         return std::unique_ptr<rtl::TStream>(std::move(stream));
       }},
      {"string stream",
       [&] {
         return std::unique_ptr<rtl::TStream>(
             std::make_unique<rtl::TStringStream>(rtl::TBytes(document.begin(), document.end())));
       }},
      {"plain stream", [&] { return std::unique_ptr<rtl::TStream>(std::make_unique<TPlainStream>(document)); }},
  };
  for (const auto& c : cases) {
    auto stream = c.Make();
    const TReadTrace trace = Trace(*stream);
    EXPECT_TRUE(trace.Tokens == expected.Tokens) << c.Name;
    EXPECT_TRUE(trace.Positions == expected.Positions) << c.Name;
  }
}

TEST(BsonStreams, BytesWrittenPastTheWriterCountInTheSizes) {
  rtl::TMemoryStream stream;
  {
    TDirectWriter writer(stream);
    writer.WriteStartObject();
    writer.WritePropertyName("a");
    writer.WriteStartArray();
    writer.WriteValue(true);
    writer.WriteDirectInt64(-2);
    writer.WriteEndArray();
    writer.WritePropertyName("b");
    writer.WriteDirectInt64(7);
    writer.WriteEndObject();
  }
  EXPECT_EQ(ToHex(StreamBytes(stream)),
            ToHex(Hex("27000000 04 6100 14000000 08 3000 01 12 3100 feffffffffffffff 00"
                      " 12 6200 0700000000000000 00")));
  EXPECT_EQ(ReadAllTokens(StreamBytes(stream)),
            "StartObject\nPropertyName:a\nStartArray\nBoolean:true\nInteger:-2\nEndArray\nPropertyName:b\n"
            "Integer:7\nEndObject\n");
}

// Bytes read in place from memory and bytes read through Read give the same tokens with the
// same positions and the same messages, also for damaged data: every truncation, and every
// byte of a small document replaced by a few telling values.
TEST(BsonStreams, DamagedInputReadsTheSameOnEveryStream) {
  const std::string full = Hex(
      "67000000"
      " 05 6200 03000000 00 010203"
      " 02 7300 03000000 7879 00"
      " 03 6f00 08000000 0a 6e00 00"
      " 04 6100 1b000000 01 3000 000000000000f03f 10 3100 07000000 08 3200 01 00"
      " 0f 6300 16000000 02000000 6600 0c000000 10 7800 01000000 00"
      " 12 6900 0100000000000000"
      " 00");
  ASSERT_EQ(static_cast<int>(full.size()), 0x67);
  auto outcome = [](rtl::TStream& AStream) {
    std::string out;
    Norvale::TBsonReader reader(AStream);
    try {
      while (reader.Read()) out += rtl::TJsonTokenName(reader.TokenType()) + std::to_string(reader.Position()) + " ";
    } catch (const rtl::EJsonReaderException& e) {
      // Where the stream stands after an error is left open: a stream read may have
      // consumed part of what failed.
      out += "error: " + e.Message();
    }
    return out;
  };
  std::vector<std::string> inputs;
  for (std::size_t length = 0; length <= full.size(); ++length) inputs.push_back(full.substr(0, length));
  for (std::size_t i = 0; i < full.size(); ++i)
    for (const char value : {'\x00', '\x01', '\x05', '\x7f', '\xff'}) {
      std::string damaged = full;
      damaged[i] = value;
      inputs.push_back(damaged);
    }
  for (const std::string& input : inputs) {
    auto memory = StreamOf(input);
    TPlainStream plain(input);
    EXPECT_EQ(outcome(*memory), outcome(plain)) << ToHex(input);
  }
}

// Keys and strings must be well-formed UTF-8, on the in-place path and through a plain
// stream alike; text beyond ASCII that is well-formed reads as it is.
TEST(BsonStreams, KeysAndStringsAreUtf8OnEveryStream) {
  struct TCase {
    const char* Name;
    std::string Bytes;
    std::string Tokens;  // "" when the read raises
  };
  const TCase cases[] = {
      {"ascii", Hex("11000000 02 6b00 05000000 76616c75 00 00"), "StartObject\nPropertyName:k\nString:valu\nEndObject\n"},
      {"well-formed", Hex("12000000 02 c3bc00 05000000 c3a4c3b6 00 00"),
       "StartObject\nPropertyName:\xc3\xbc\nString:\xc3\xa4\xc3\xb6\nEndObject\n"},
      {"bad key", Hex("11000000 02 ff00 05000000 76616c75 00 00"), ""},
      {"truncated key sequence", Hex("12000000 02 c36b00 05000000 76616c75 00 00"), ""},
      {"bad string", Hex("11000000 02 6b00 05000000 768b9a75 00 00"), ""},
      {"surrogate in a string", Hex("11000000 02 6b00 05000000 eda08061 00 00"), ""},
      {"bad key in an array", Hex("11000000 04 6100 09000000 08 ff00 01 00 00"), ""},
  };
  for (const TCase& c : cases) {
    for (const bool plain : {false, true}) {
      std::string tokens;
      try {
        if (plain) {
          TPlainStream stream(c.Bytes);
          Norvale::TBsonReader reader(stream);
          tokens = DumpTokens(reader);
        } else {
          tokens = ReadAllTokens(c.Bytes);
        }
      } catch (const rtl::EJsonReaderException& e) {
        EXPECT_EQ(e.Message().rfind("BSON text that is not well-formed UTF-8", 0), 0u) << c.Name << ": " << e.Message();
        tokens.clear();
      }
      EXPECT_EQ(tokens, c.Tokens) << c.Name << (plain ? " (plain stream)" : "");
    }
  }
}

namespace {

// {AKey: AValue} with one string element.
std::string OneStringDocument(const std::string& AKey, const std::string& AValue) {
  std::string element = "\x02" + AKey + std::string(1, '\0');
  const auto length = static_cast<rtl::Integer>(AValue.size() + 1);
  element.append(reinterpret_cast<const char*>(&length), 4);
  element += AValue + std::string(1, '\0');
  const auto size = static_cast<rtl::Integer>(4 + element.size() + 1);
  return std::string(reinterpret_cast<const char*>(&size), 4) + element + std::string(1, '\0');
}

}  // namespace

// Text is checked eight bytes at a time: a byte beyond ASCII is found wherever it lies in a
// word or in the tail of a key or string, and well-formed text of any length reads as it is.
TEST(BsonStreams, TextOfEveryLengthIsCheckedOnEveryStream) {
  const std::string ascii = "abcdefghijklmnopqrstu";
  const std::string umlaut = "\xc3\xbc";
  std::vector<std::pair<std::string, std::string>> good;  // key, value
  std::vector<std::pair<std::string, std::string>> bad;
  for (std::size_t length = 0; length <= 18; ++length) {
    good.emplace_back(ascii.substr(0, length), ascii.substr(0, length));
    good.emplace_back(ascii.substr(0, length) + umlaut, umlaut + ascii.substr(0, length));
    for (std::size_t at = 0; at <= length; ++at) {
      std::string text = ascii.substr(0, length);
      text.insert(at, "\xff");
      bad.emplace_back(text, "v");
      bad.emplace_back("k", text);
    }
  }
  auto read = [](rtl::TStream& AStream) {
    Norvale::TBsonReader reader(AStream);
    return DumpTokens(reader);
  };
  for (const auto& [key, value] : good) {
    const std::string document = OneStringDocument(key, value);
    const std::string expected = "StartObject\nPropertyName:" + key + "\nString:" + value + "\nEndObject\n";
    auto memory = StreamOf(document);
    TPlainStream plain(document);
    EXPECT_EQ(read(*memory), expected) << ToHex(document);
    EXPECT_EQ(read(plain), expected) << ToHex(document);
  }
  for (const auto& [key, value] : bad) {
    const std::string document = OneStringDocument(key, value);
    auto memory = StreamOf(document);
    TPlainStream plain(document);
    EXPECT_THROW(read(*memory), rtl::EJsonReaderException) << ToHex(document);
    EXPECT_THROW(read(plain), rtl::EJsonReaderException) << ToHex(document);
  }
}

// Container levels keep the names of a memory stream as views: a path asked for at any one
// token (after nested containers have come and gone under those names) is the one a plain
// stream gives, and so is a path asked for after Close, when the memory has changed since.
TEST(BsonStreams, PathsAtAnyTokenReadTheSameOnEveryStream) {
  rtl::TMemoryStream written;
  {
    Norvale::TBsonWriter writer(written);
    writer.WriteStartObject();
    writer.WritePropertyName("outer");
    writer.WriteStartObject();
    writer.WritePropertyName("list");
    writer.WriteStartArray();
    writer.WriteStartObject();
    writer.WritePropertyName("x");
    writer.WriteValue(rtl::Integer{1});
    writer.WriteEndObject();
    writer.WriteStartArray();
    writer.WriteValue(true);
    writer.WriteEndArray();
    writer.WriteEndArray();
    writer.WritePropertyName("odd name");
    writer.WriteStartObject();
    writer.WritePropertyName("y");
    writer.WriteNull();
    writer.WriteEndObject();
    writer.WritePropertyName("last");
    writer.WriteValue(2.5);
    writer.WriteEndObject();
    writer.WritePropertyName("z");
    writer.WriteStartArray();
    writer.WriteEndArray();
    writer.WriteEndObject();
  }
  const std::string document = StreamBytes(written);
  // The path after ATokens tokens, or (AAfterClose) only after Close. Asking for a path
  // copies the names, so each reader asks once.
  auto paths = [](rtl::TStream& AStream, int ATokens, std::function<void()> AAfterClose) {
    Norvale::TBsonReader reader(AStream);
    for (int i = 0; i < ATokens; ++i)
      if (!reader.Read()) return std::string("(end)");
    if (!AAfterClose) return reader.Path();
    reader.Close();
    AAfterClose();
    return reader.Path();
  };
  int tokens = 0;
  {
    auto stream = StreamOf(document);
    Norvale::TBsonReader reader(*stream);
    while (reader.Read()) ++tokens;
  }
  ASSERT_EQ(tokens, 25);
  for (int count = 1; count <= tokens; ++count) {
    TPlainStream plain(document);
    auto memory = StreamOf(document);
    EXPECT_EQ(paths(*memory, count, nullptr), paths(plain, count, nullptr)) << count;
    TPlainStream plainClosed(document);
    auto memoryClosed = StreamOf(document);
    const std::string expected = paths(plainClosed, count, [] {});
    const std::string inPlace = paths(*memoryClosed, count, [&] {
      const std::string zeros(document.size(), '\0');
      memoryClosed->SetPosition(0);
      memoryClosed->Write(zeros.data(), static_cast<rtl::Int64>(zeros.size()));
    });
    EXPECT_EQ(inPlace, expected) << count << " (closed)";
  }
  TPlainStream plain(document);
  EXPECT_EQ(paths(plain, 16, nullptr), "outer['odd name'].y");
}
