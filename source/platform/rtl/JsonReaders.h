// JSON as a stream of tokens: the abstract token reader and writer, their text forms, and
// the adapters between token streams and the document classes of rtl/Json.h.
//
// A reader hands out one token at a time (Read); a writer takes tokens and checks with a
// state machine that they form a valid document. Binary forms (BSON) derive from the same
// bases: the protected hooks (SetToken, SetPostValueState, ... on the reader;
// InternalWriteStart, InternalWriteValue, AutoComplete, ... on the writer) carry the state
// machines, so a derived class only reads or writes its own bytes.
//
// A derived writer that overrides some WriteValue overloads should add
// "using TJsonWriter::WriteValue;" so that the others stay visible.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/Guid.h"
#include "rtl/Json.h"
#include "rtl/Objects.h"
#include "rtl/TextIO.h"
#include "rtl/Types.h"

namespace rtl {

enum class TJsonToken {
  None,
  StartObject,
  StartArray,
  StartConstructor,
  PropertyName,
  Comment,
  Raw,
  Integer,
  Float,
  String,
  Boolean,
  Null,
  Undefined,
  EndObject,
  EndArray,
  EndConstructor,
  Date,
  Bytes,
  Oid,
  RegEx,
  DBRef,
  CodeWScope,
  MinKey,
  MaxKey,
  Decimal
};

// The token's name for messages ("StartObject", "Integer", ...).
const char* TJsonTokenName(TJsonToken AToken);

enum class TJsonContainerType { None, Object, Array, Constructor };

// Binary subtypes of a Bytes value (BSON's subtype byte).
enum class TJsonBinaryType : Byte {
  Generic = 0x00,
  Function = 0x01,
  BinaryOld = 0x02,
  UUIDOld = 0x03,
  UUID = 0x04,
  MD5 = 0x05,
  UserDefined = 0x80
};

// A 12-byte object identifier.
struct TJsonOid {
  std::array<Byte, 12> Bytes{};

  TJsonOid() = default;
  explicit TJsonOid(const std::array<Byte, 12>& ABytes) : Bytes(ABytes) {}
  // From 24 hex digits (either case); anything else raises EConvertError.
  static TJsonOid FromString(std::string_view AHex);
  // 24 lower-case hex digits.
  std::string AsString() const;
  friend bool operator==(const TJsonOid&, const TJsonOid&) = default;
};

struct TJsonRegEx {
  std::string Expression;
  std::string Options;
  friend bool operator==(const TJsonRegEx&, const TJsonRegEx&) = default;
};

struct TJsonDBRef {
  std::string Ref;
  TJsonOid Id;
  friend bool operator==(const TJsonDBRef&, const TJsonDBRef&) = default;
};

struct TJsonBinary {
  TBytes Bytes;
  TJsonBinaryType SubType = TJsonBinaryType::Generic;
  friend bool operator==(const TJsonBinary&, const TJsonBinary&) = default;
};

class TJsonTokenValue;

// JavaScript code with a scope of named values.
struct TJsonCodeWScope {
  std::string Code;
  std::vector<std::pair<std::string, TJsonTokenValue>> Scope;
  friend bool operator==(const TJsonCodeWScope& A, const TJsonCodeWScope& B);
};

// The value of a token: empty, a string (property names, strings, comments, raw text), an
// Int64, a double, a bool, bytes with their subtype, a date-time, an object identifier, a
// regular expression, a database reference or code with scope. The As* accessors raise
// EInvalidCast "Invalid class typecast" when the value holds another kind (AsDouble also
// takes an Int64; AsInteger raises ERangeError "Range check error" beyond 32 bits).
class TJsonTokenValue {
 public:
  enum class TKind { Empty, String, Int64, Double, Boolean, Bytes, DateTime, Oid, RegEx, DBRef, CodeWScope };

  TJsonTokenValue() = default;
  TJsonTokenValue(std::string AValue) : FData(std::move(AValue)) {}
  TJsonTokenValue(const char* AValue) : FData(std::string(AValue ? AValue : "")) {}
  TJsonTokenValue(Integer AValue) : FData(static_cast<Int64>(AValue)) {}
  TJsonTokenValue(Int64 AValue) : FData(AValue) {}
  TJsonTokenValue(double AValue) : FData(AValue) {}
  TJsonTokenValue(bool AValue) : FData(AValue) {}
  TJsonTokenValue(TJsonBinary AValue) : FData(std::move(AValue)) {}
  TJsonTokenValue(TDateTime AValue) : FData(AValue) {}
  TJsonTokenValue(const TJsonOid& AValue) : FData(AValue) {}
  TJsonTokenValue(TJsonRegEx AValue) : FData(std::move(AValue)) {}
  TJsonTokenValue(TJsonDBRef AValue) : FData(std::move(AValue)) {}
  TJsonTokenValue(TJsonCodeWScope AValue) : FData(std::move(AValue)) {}

  TKind Kind() const { return static_cast<TKind>(FData.index()); }
  bool IsEmpty() const { return FData.index() == 0; }
  // Makes the value the string AText, reusing the storage of a string it holds already.
  void AssignString(std::string_view AText) {
    if (auto* text = std::get_if<std::string>(&FData))
      text->assign(AText);
    else
      FData.emplace<std::string>(AText);
  }
  // Makes the value AValue: an Int64, a double or a bool (for readers that set one per token).
  template <typename T>
  void AssignScalar(T AValue) {
    static_assert(std::is_same_v<T, Int64> || std::is_same_v<T, double> || std::is_same_v<T, bool>);
    if (auto* value = std::get_if<T>(&FData))
      *value = AValue;
    else
      FData.emplace<T>(AValue);
  }
  // Makes the value empty.
  void Clear() {
    if (FData.index() != 0) FData.emplace<std::monostate>();
  }

  const std::string& AsString() const;
  Int64 AsInt64() const;
  Integer AsInteger() const;
  double AsDouble() const;
  bool AsBoolean() const;
  const TJsonBinary& AsBinary() const;
  const TBytes& AsBytes() const { return AsBinary().Bytes; }
  TDateTime AsDateTime() const;
  const TJsonOid& AsOid() const;
  const TJsonRegEx& AsRegEx() const;
  const TJsonDBRef& AsDBRef() const;
  const TJsonCodeWScope& AsCodeWScope() const;

  // A readable text of the value, for messages.
  std::string ToString() const;

  friend bool operator==(const TJsonTokenValue& A, const TJsonTokenValue& B);

 private:
  std::variant<std::monostate, std::string, Int64, double, bool, TJsonBinary, TDateTime, TJsonOid, TJsonRegEx,
               TJsonDBRef, TJsonCodeWScope>
      FData;
};

// One level of the container stack of a reader or writer, for Path and Depth.
struct TJsonPosition {
  TJsonContainerType Type = TJsonContainerType::None;
  Integer Position = -1;  // index of the current element in an array or constructor
  std::string PropertyName;
  bool HasIndex = false;

  TJsonPosition() = default;
  explicit TJsonPosition(TJsonContainerType AType)
      : Type(AType), HasIndex(AType == TJsonContainerType::Array || AType == TJsonContainerType::Constructor) {}
};

// "a.b[2]['odd name']" from the stack and the current position (nullptr: left out).
std::string BuildJsonPath(std::span<const TJsonPosition> AStack, const TJsonPosition* ACurrent);

class TJsonReader;

// A reader error. The message ends with "Path '<path>', line <n>, position <m>." (the line
// part only when the reader knows lines).
class EJsonReaderException : public EJSONException {
  NV_CLASS(EJsonReaderException, EJSONException)
 public:
  EJsonReaderException() = default;
  EJsonReaderException(const std::string& AMessage, std::string APath, Integer ALineNumber, Integer ALinePosition);
  // The exception for AReader's current position.
  static EJsonReaderException Create(const TJsonReader& AReader, const std::string& AMessage);
  const std::string& Path() const { return FPath; }
  Integer LineNumber() const { return FLineNumber; }
  Integer LinePosition() const { return FLinePosition; }

 private:
  std::string FPath;
  Integer FLineNumber = 0;
  Integer FLinePosition = 0;
};

class TJsonWriter;

// A writer error; the message ends with "Path '<path>'.".
class EJsonWriterException : public EJSONException {
  NV_CLASS(EJsonWriterException, EJSONException)
 public:
  EJsonWriterException() = default;
  EJsonWriterException(const std::string& AMessage, std::string APath);
  static EJsonWriterException Create(const TJsonWriter& AWriter, const std::string& AMessage);
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

class TJsonReader : public TObject {
  NV_CLASS(TJsonReader, TObject)
 public:
  enum class TState {
    Start,
    Complete,
    Property,
    ObjectStart,
    Object,
    ArrayStart,
    Array,
    Closed,
    PostValue,
    ConstructorStart,
    Constructor,
    Error,
    Finished
  };

  // Moves to the next token; false at the end of the data.
  virtual bool Read() = 0;
  TJsonToken TokenType() const { return FTokenType; }
  // The current token's value. A binary reader hands out its frequent values as they lie in
  // its input (see the accessors below); this makes the value on first use.
  const TJsonTokenValue& Value() const {
    if (FPending != TPendingValue::None) MakeValue();
    return FValue;
  }
  // The value without making it first. StringValue: the text of a string value (a property
  // name, string, comment or raw text; an empty value gives ""), valid until the next Read.
  // Int64Value, DoubleValue (also of an Int64) and BooleanValue: the scalars. Another kind
  // raises EInvalidCast as the As* accessors do.
  std::string_view StringValue() const {
    if (FPending == TPendingValue::Text) return FPendingText;
    const TJsonTokenValue& value = Value();
    return value.IsEmpty() ? std::string_view() : std::string_view(value.AsString());
  }
  Int64 Int64Value() const { return FPending == TPendingValue::Int64 ? FPendingInt64 : Value().AsInt64(); }
  double DoubleValue() const {
    if (FPending == TPendingValue::Double) return FPendingDouble;
    if (FPending == TPendingValue::Int64) return static_cast<double>(FPendingInt64);
    return Value().AsDouble();
  }
  bool BooleanValue() const { return FPending == TPendingValue::Boolean ? FPendingBoolean : Value().AsBoolean(); }
  TState CurrentState() const { return FCurrentState; }
  // Nesting depth of the current token: 0 for the root container's start and end, 1 for
  // its members, and so on.
  virtual Integer Depth() const;
  // The path of the current token ("", "a", "a.b[2]").
  std::string Path() const;
  // On a property name or a container start: moves to the end of that value (the
  // container's end token). Elsewhere it does nothing.
  virtual void Skip();
  virtual void Close();
  // Back to the start state (no token, empty container stack).
  virtual void Rewind();

  // Line information for messages; readers without lines report none.
  virtual bool HasLineInfo() const { return false; }
  virtual Integer LineNumber() const { return 0; }
  virtual Integer LinePosition() const { return 0; }

  // Containers nested deeper raise EJsonReaderException; 0 means no limit.
  Integer MaxDepth() const { return FMaxDepth; }
  void SetMaxDepth(Integer AValue) { FMaxDepth = AValue; }

  // Read and convert the next content token (comments are passed over). JSON null and the
  // end of an array give nullopt; a token that does not convert raises EJsonReaderException.
  std::optional<std::string> ReadAsString();
  std::optional<Integer> ReadAsInteger();
  std::optional<Int64> ReadAsInt64();
  std::optional<double> ReadAsDouble();
  std::optional<bool> ReadAsBoolean();

 protected:
  TJsonReader() = default;

  // Sets the current token and moves the state machine: container starts push, ends pop
  // (a mismatching end raises), values move to the post-value state. AUpdateIndex false
  // leaves the array index alone (a value read in two steps).
  void SetToken(TJsonToken AToken);
  void SetToken(TJsonToken AToken, TJsonTokenValue AValue);
  void SetToken(TJsonToken AToken, TJsonTokenValue AValue, bool AUpdateIndex);
  void SetStateBasedOnCurrent();
  void SetPostValueState(bool AUpdateIndex);
  void SetFinished();
  void SetCurrentState(TState AState) { FCurrentState = AState; }
  // Inline forms of SetToken for the tokens a binary reader sets most: a property name,
  // a value token (no container start or end, no comment) with its value, and container
  // starts and ends (objects and arrays). Nothing is copied: the value is made only when
  // Value() is asked for, and the name only when a path needs it or a container starts
  // under it. So AName must stay valid until the reader sets another name or starts a
  // container (with SetNamesStayValid: until the reader is closed or rewound), and a string
  // AValue until the next Read.
  void SetPropertyNameToken(std::string_view AName) {
    FTokenType = TJsonToken::PropertyName;
    FPending = TPendingValue::Text;
    FPendingText = AName;
    FCurrentState = TState::Property;
    FPendingName = AName;
    FNamePending = true;
  }
  template <typename T>
  void SetScalarValueToken(TJsonToken AToken, T AValue) {
    static_assert(std::is_same_v<T, Int64> || std::is_same_v<T, double> || std::is_same_v<T, bool>);
    FTokenType = AToken;
    if constexpr (std::is_same_v<T, Int64>) {
      FPending = TPendingValue::Int64;
      FPendingInt64 = AValue;
    } else if constexpr (std::is_same_v<T, double>) {
      FPending = TPendingValue::Double;
      FPendingDouble = AValue;
    } else {
      FPending = TPendingValue::Boolean;
      FPendingBoolean = AValue;
    }
    SetPostValueStateInline();
  }
  void SetEmptyValueToken(TJsonToken AToken) {
    FTokenType = AToken;
    FPending = TPendingValue::Empty;
    SetPostValueStateInline();
  }
  void SetStringValueToken(TJsonToken AToken, std::string_view AValue) {
    FTokenType = AToken;
    FPending = TPendingValue::Text;
    FPendingText = AValue;
    SetPostValueStateInline();
  }
  void SetContainerStartToken(TJsonToken AToken) {
    FTokenType = AToken;
    FPending = TPendingValue::Empty;
    if (AToken == TJsonToken::StartArray) {
      FCurrentState = TState::ArrayStart;
      Push(TJsonContainerType::Array);
    } else {
      FCurrentState = TState::ObjectStart;
      Push(TJsonContainerType::Object);
    }
  }
  void SetContainerEndToken(TJsonToken AToken) {
    FTokenType = AToken;
    FPending = TPendingValue::Empty;
    const TJsonContainerType closing =
        AToken == TJsonToken::EndArray ? TJsonContainerType::Array : TJsonContainerType::Object;
    if (FCurrentPosition.Type != closing) {
      ValidateEnd(AToken);  // raises
      return;
    }
    Pop();
    FCurrentState = FCurrentPosition.Type != TJsonContainerType::None ? TState::PostValue : TState::Finished;
  }
  // For readers whose property names lie in input that stays in place while they read:
  // the container levels then keep the names as views and copy them only for a path.
  void SetNamesStayValid(bool AValue) { FNamesStayValid = AValue; }

  // The container stack.
  TJsonContainerType PeekContainer() const { return FCurrentPosition.Type; }
  void Push(TJsonContainerType AType);
  TJsonContainerType Pop();
  std::span<const TJsonPosition> Stack() const {
    MakeStackNames();
    return {FStack.data(), FStackDepth};
  }
  const TJsonPosition& CurrentPosition() const {
    if (FNamePending) MakeName();
    return FCurrentPosition;
  }

  [[noreturn]] void RaiseError(const std::string& AMessage) const;

 private:
  void ValidateEnd(TJsonToken AEndToken);
  void UpdateScopeWithFinishedValue();
  // SetPostValueState(true).
  void SetPostValueStateInline() {
    FCurrentState = FCurrentPosition.Type != TJsonContainerType::None ? TState::PostValue : TState::Finished;
    if (FCurrentPosition.HasIndex) ++FCurrentPosition.Position;
  }
  // Reads to the next token that is not a comment; false at the end.
  bool ReadToContent();
  // Turn the value or the name an inline setter left pending into their stored forms.
  void MakeValue() const;
  void MakeName() const;
  void MakeStackNames() const;
  // The state machine step of SetToken for AToken, its value set.
  void Advance(TJsonToken AToken, bool AUpdateIndex);
  // Drops what is pending (a token set through SetToken, or a reset).
  void ClearPending() {
    FPending = TPendingValue::None;
    FNamePending = false;
  }

  enum class TPendingValue : Byte { None, Empty, Text, Int64, Double, Boolean };

  TJsonToken FTokenType = TJsonToken::None;
  mutable TJsonTokenValue FValue;
  mutable TPendingValue FPending = TPendingValue::None;
  std::string_view FPendingText;
  union {
    Int64 FPendingInt64 = 0;
    double FPendingDouble;
    bool FPendingBoolean;
  };
  TState FCurrentState = TState::Start;
  // The outer levels are FStack's first FStackDepth entries; the ones above are kept for
  // their storage. FStackNames[i] is level i's property name while it is only a view (a
  // null view: the level's string holds it, or the level is an array, whose name is unused).
  mutable std::vector<TJsonPosition> FStack;
  mutable std::vector<std::string_view> FStackNames;
  std::size_t FStackDepth = 0;
  bool FNamesStayValid = false;
  mutable TJsonPosition FCurrentPosition;
  // The current position's property name while it is only a view.
  mutable bool FNamePending = false;
  std::string_view FPendingName;
  Integer FMaxDepth = 0;
};

// Tokenises JSON text. Numbers keep the kind they are written with: a number without
// fraction or exponent gives an Integer token (an Int64; beyond Int64 its exact digits as a
// string value, which ReadAsInt64 reports as out of range), any other a Float token (a
// double: 1.0 and 1E2 are floats); NaN, Infinity and -Infinity are read as Float. Strings (in
// double or single quotes) are unescaped; property names may also be unquoted identifiers.
// Strings, names and comments must be well-formed UTF-8 (else EJsonReaderException pointing
// at the offending lead byte).
// Comments (/* */ and //) come out as Comment tokens. Dates are not recognised (strings stay
// strings). A UTF-8 byte order mark at the start is passed over. Errors raise
// EJsonReaderException with the line and the position (bytes of the line consumed so far).
class TJsonTextReader : public TJsonReader {
  NV_CLASS(TJsonTextReader, TJsonReader)
 public:
  // The text reader is not owned and is read through in blocks.
  explicit TJsonTextReader(TTextReader& AReader);

  bool Read() override;
  void Close() override;
  // Resets the token state and the line count; the text source is not repositioned.
  void Rewind() override;
  bool HasLineInfo() const override { return true; }
  Integer LineNumber() const override { return FLineNumber; }
  Integer LinePosition() const override { return FLinePosition; }

 protected:
  // For derived readers that own their text reader and make it after this part: they
  // attach it with SetTextReader before the first Read (reading without one raises
  // EInvalidOperation).
  TJsonTextReader() = default;
  void SetTextReader(TTextReader& AReader) { FReader = &AReader; }

 private:
  int PeekChar();
  int NextChar();  // consumes and counts lines
  bool FillBuffer();
  void SkipWhitespace();
  bool ParseValue();
  bool ParseObject();
  bool ParsePostValue();
  bool ParseFinished();
  void ParseProperty();
  void ParseComment();
  void ParseString(char AQuote, std::string& AResult);
  // Appends the character whose lead byte ALead was just read, or raises when the bytes are
  // not well-formed UTF-8 (AWhere names the token for the message).
  void ReadUtf8Rest(int ALead, std::string& AResult, const char* AWhere);
  void ParseNumber();
  void ParseLiteral(const char* ALiteral, TJsonToken AToken, TJsonTokenValue AValue, const char* AWhat);
  bool AtDelimiter();
  [[noreturn]] void RaiseUnexpected(const char* AWhere, int AChar);
  [[noreturn]] void RaiseUnexpectedEnd();

  TTextReader* FReader = nullptr;
  std::string FBuffer;
  std::size_t FBufferPos = 0;
  bool FEndOfInput = false;
  bool FStarted = false;  // the first block has been read
  Integer FLineNumber = 1;
  Integer FLinePosition = 0;
  bool FAfterCR = false;
  std::string FScratch;
};

enum class TJsonFormatting { None, Indented };
enum class TJsonEmptyValueHandling { Empty, Null };
enum class TJsonStringEscapeHandling { Default, EscapeNonAscii, EscapeHtml };

// The public view of a writer's state.
enum class TJsonWriteState { Error, Closed, Object, Array, Constructor, Property, Start };

// Appends AValue as a quoted JSON string: \" (or \' for a single-quote AQuote), \\, \b, \f,
// \n, \r, \t, other characters below 32 as \u00XX; "/" stays. EscapeNonAscii also writes
// characters above 127 as \uXXXX (UTF-16 code units, upper-case hex; malformed UTF-8 raises
// EEncodingError); EscapeHtml also escapes < > & ' ". With AQuote 0 no quotes are added.
void JSONEscapeString(std::string& ADest, std::string_view AValue, char AQuote = '"',
                      TJsonStringEscapeHandling AHandling = TJsonStringEscapeHandling::Default);

class TJsonWriter : public TObject {
  NV_CLASS(TJsonWriter, TObject)
 public:
  TJsonWriteState WriteState() const;
  // Open containers.
  Integer Top() const;
  std::string Path() const;
  TJsonContainerType CurrentContainer() const { return FCurrentPosition.Type; }

  TJsonFormatting Formatting() const { return FFormatting; }
  void SetFormatting(TJsonFormatting AValue) { FFormatting = AValue; }
  // Null: an empty string or byte array is written as null by the text writer (and left
  // out by binary writers). Empty: written as it is.
  TJsonEmptyValueHandling EmptyValueHandling() const { return FEmptyValueHandling; }
  void SetEmptyValueHandling(TJsonEmptyValueHandling AValue) { FEmptyValueHandling = AValue; }

  virtual void WriteStartObject();
  virtual void WriteEndObject();
  virtual void WriteStartArray();
  virtual void WriteEndArray();
  virtual void WriteStartConstructor(const std::string& AName);
  virtual void WriteEndConstructor();
  virtual void WritePropertyName(const std::string& AName);
  // Closes the innermost open container.
  virtual void WriteEnd();

  virtual void WriteNull();
  virtual void WriteUndefined();
  virtual void WriteMinKey();
  virtual void WriteMaxKey();
  virtual void WriteCode(const std::string& ACode);
  virtual void WriteComment(const std::string& AText);
  // Text written as it is, with no effect on the state.
  virtual void WriteRaw(const std::string& AJson);
  // Text written as it is, in the place of one value.
  virtual void WriteRawValue(const std::string& AJson);

  virtual void WriteValue(const std::string& AValue);
  void WriteValue(const char* AValue) { WriteValue(std::string(AValue ? AValue : "")); }
  virtual void WriteValue(char AValue);
  virtual void WriteValue(Integer AValue);
  virtual void WriteValue(Cardinal AValue);
  virtual void WriteValue(Int64 AValue);
  virtual void WriteValue(UInt64 AValue);
  virtual void WriteValue(Single AValue);
  virtual void WriteValue(double AValue);
  virtual void WriteValue(bool AValue);
  virtual void WriteValue(Byte AValue);
  virtual void WriteValue(TDateTime AValue);
  virtual void WriteValue(const TGUID& AValue);
  virtual void WriteValue(const TBytes& AValue, TJsonBinaryType ABinaryType = TJsonBinaryType::Generic);
  virtual void WriteValue(const TJsonOid& AValue);
  virtual void WriteValue(const TJsonRegEx& AValue);
  virtual void WriteValue(const TJsonDBRef& AValue);
  virtual void WriteValue(const TJsonCodeWScope& AValue);
  // Writes a token value by its kind (empty: null).
  void WriteTokenValue(const TJsonTokenValue& AValue);

  // Writes the reader's current token; on a container start (or a property name) the whole
  // container (or property) up to its end, with AWriteChildren. On a fresh reader, the
  // whole document: this copies a reader into a writer.
  void WriteToken(TJsonReader& AReader, bool AWriteChildren = true);
  // Writes one token with its value (an Integer token holding the digits of a number beyond
  // Int64 is written as those digits, through WriteRawValue).
  void WriteToken(TJsonToken AToken, const TJsonTokenValue& AValue = TJsonTokenValue());

  virtual void Flush() {}
  // Closes every open container (a pending property name gets null), then the writer.
  virtual void Close();
  // Back to the start state, nothing open; what was written stays written.
  virtual void Rewind();

 protected:
  enum class TState { Start, Property, ObjectStart, Object, ArrayStart, Array, ConstructorStart, Constructor, Closed, Error };

  TJsonWriter() = default;

  // The state machine steps each Write* runs before it writes its own output.
  void InternalWriteStart(TJsonToken AToken, TJsonContainerType AContainer);
  void InternalWriteEnd(TJsonContainerType AContainer);
  void InternalWritePropertyName(const std::string& AName);
  void InternalWriteValue(TJsonToken AToken);
  void InternalWriteComment();
  // The same steps as InternalWriteValue and InternalWritePropertyName, inline in the
  // common states, for writers whose delimiter and indentation hooks write nothing
  // (binary forms): those hooks are not called on the inline path.
  void InternalWriteBinaryValue(TJsonToken AToken) {
    switch (FCurrentState) {
      case TState::Property:
        FCurrentState = TState::Object;
        return;
      case TState::Array:
      case TState::ArrayStart:
        ++FCurrentPosition.Position;
        FCurrentState = TState::Array;
        return;
      default:
        InternalWriteValue(AToken);
        return;
    }
  }
  void InternalWriteBinaryPropertyName(const std::string& AName) {
    if (FCurrentState != TState::Object && FCurrentState != TState::ObjectStart) {
      InternalWritePropertyName(AName);
      return;
    }
    FCurrentPosition.PropertyName = AName;
    FCurrentState = TState::Property;
  }
  // Checks that AToken may come now and runs the formatting hooks (delimiter, indent).
  void AutoComplete(TJsonToken AToken);
  void AutoCompleteClose(TJsonContainerType AContainer);
  void AutoCompleteAll();

  // Output hooks for text forms: the closing character of a container, the line break and
  // indentation before a member or element, the "," between them and the blank after ":".
  virtual void WriteEndToken(TJsonToken AToken) { (void)AToken; }
  virtual void WriteIndent() {}
  virtual void WriteValueDelimiter() {}
  virtual void WriteIndentSpace() {}

  TState State() const { return FCurrentState; }
  void SetState(TState AState) { FCurrentState = AState; }
  const std::vector<TJsonPosition>& Stack() const { return FStack; }
  const TJsonPosition& CurrentPosition() const { return FCurrentPosition; }

  [[noreturn]] void RaiseError(const std::string& AMessage) const;

 private:
  void Push(TJsonContainerType AType);
  TJsonContainerType Pop();
  void UpdateScopeWithFinishedValue();
  void UpdateCurrentState();

  TState FCurrentState = TState::Start;
  std::vector<TJsonPosition> FStack;
  TJsonPosition FCurrentPosition;
  bool FRootDone = false;
  TJsonFormatting FFormatting = TJsonFormatting::None;
  TJsonEmptyValueHandling FEmptyValueHandling = TJsonEmptyValueHandling::Empty;
};

// Writes JSON text. Compact by default (no blanks at all); Indented puts every member and
// element on its own line (Indentation IndentChar characters per level, CR LF line ends,
// a blank after ":", closing brackets on their own line, "{}" and "[]" for empty
// containers, no line break at the end). Integers are written as decimal digits, doubles by
// JSONFloatToStr (NaN and the infinities as the symbols NaN, Infinity and -Infinity, which
// TJsonTextReader reads back), Single values with the fewest digits that read back as the
// same Single. Dates are ISO 8601 strings, GUIDs their braced text, bytes base64 strings
// ({"$binary":...,"$type":"hh"} for subtypes other than Generic), object identifiers,
// regular expressions, database references, code with scope and the min/max keys the
// objects of the extended JSON form ({"$oid":...}, {"$regex":...,"$options":...}, ...).
class TJsonTextWriter : public TJsonWriter {
  NV_CLASS(TJsonTextWriter, TJsonWriter)
 public:
  // With AOwnsWriter the text writer (made with new) is freed with this writer. Nothing is
  // written on destruction: Close completes an unfinished document.
  explicit TJsonTextWriter(TTextWriter& AWriter, bool AOwnsWriter = false);
  ~TJsonTextWriter() override;
  TJsonTextWriter(const TJsonTextWriter&) = delete;
  TJsonTextWriter& operator=(const TJsonTextWriter&) = delete;

  // The text writer (EInvalidOperation when none is attached yet).
  TTextWriter& Writer() const;
  Integer Indentation() const { return FIndentation; }
  // Negative: EArgumentException.
  void SetIndentation(Integer AValue);
  char IndentChar() const { return FIndentChar; }
  void SetIndentChar(char AValue) { FIndentChar = AValue; }
  char QuoteChar() const { return FQuoteChar; }
  // Only '"' and '\'' (else EArgumentException).
  void SetQuoteChar(char AValue);
  bool QuoteName() const { return FQuoteName; }
  void SetQuoteName(bool AValue) { FQuoteName = AValue; }
  TJsonStringEscapeHandling StringEscapeHandling() const { return FStringEscapeHandling; }
  void SetStringEscapeHandling(TJsonStringEscapeHandling AValue) { FStringEscapeHandling = AValue; }

  using TJsonWriter::WriteValue;
  void WriteStartObject() override;
  void WriteStartArray() override;
  void WriteStartConstructor(const std::string& AName) override;
  void WritePropertyName(const std::string& AName) override;
  void WriteNull() override;
  void WriteUndefined() override;
  void WriteMinKey() override;
  void WriteMaxKey() override;
  void WriteCode(const std::string& ACode) override;
  void WriteComment(const std::string& AText) override;
  void WriteRaw(const std::string& AJson) override;
  void WriteRawValue(const std::string& AJson) override;
  void WriteValue(const std::string& AValue) override;
  void WriteValue(char AValue) override;
  void WriteValue(Integer AValue) override;
  void WriteValue(Cardinal AValue) override;
  void WriteValue(Int64 AValue) override;
  void WriteValue(UInt64 AValue) override;
  void WriteValue(Single AValue) override;
  void WriteValue(double AValue) override;
  void WriteValue(bool AValue) override;
  void WriteValue(Byte AValue) override;
  void WriteValue(TDateTime AValue) override;
  void WriteValue(const TGUID& AValue) override;
  void WriteValue(const TBytes& AValue, TJsonBinaryType ABinaryType = TJsonBinaryType::Generic) override;
  void WriteValue(const TJsonOid& AValue) override;
  void WriteValue(const TJsonRegEx& AValue) override;
  void WriteValue(const TJsonDBRef& AValue) override;
  void WriteValue(const TJsonCodeWScope& AValue) override;
  void Flush() override;
  void Close() override;

 protected:
  // For derived writers that own their text writer and make it after this part: they
  // attach it with SetTextWriter before writing (writing without one raises
  // EInvalidOperation).
  TJsonTextWriter() = default;
  void SetTextWriter(TTextWriter& AWriter, bool AOwnsWriter = false);

  void WriteEndToken(TJsonToken AToken) override;
  void WriteIndent() override;
  void WriteValueDelimiter() override;
  void WriteIndentSpace() override;

 private:
  void Put(std::string_view AText);
  // Escapes into FQuoted first, so that a text that cannot be escaped leaves the state alone.
  const std::string& Quote(std::string_view AText);
  void WriteQuoted(TJsonToken AToken, std::string_view AText);
  void WriteScalar(TJsonToken AToken, std::string_view AText);

  TTextWriter* FWriter = nullptr;
  bool FOwnsWriter = false;
  Integer FIndentation = 4;
  char FIndentChar = ' ';
  char FQuoteChar = '"';
  bool FQuoteName = true;
  TJsonStringEscapeHandling FStringEscapeHandling = TJsonStringEscapeHandling::Default;
  std::string FScratch;
  std::string FQuoted;
};

// Builds a document value from a token reader (any reader: text or binary). Reading starts
// at the current token (after a first Read on a fresh reader; a property name is passed
// over to its value) and ends on the value's last token. Numbers keep their kind, so the
// document writes them back as it read them: Integer tokens become TJSONNumber(Int64) (or
// the exact digits of one beyond Int64), Float tokens a number whose text reads back as a
// float (1.0 gives "1.0", not "1"), strings, booleans and null their classes, Raw tokens
// the parsed JSON text; comments are passed over. Other tokens (dates, bytes, object
// identifiers, undefined, ...) raise EJSONException naming the token. Returns nullptr when
// the reader has no token left; the caller owns the result.
TJSONValue* ReadJSONValueFrom(TJsonReader& AReader);

// Walks a document value into a writer. Numbers whose text holds ".", "e" or "E" are written
// as doubles, the others as Int64 when they fit (else as doubles); with AKeepNumberText
// every number is written as its stored text (WriteRawValue).
void WriteJSONValueTo(TJsonWriter& AWriter, const TJSONValue* AValue, bool AKeepNumberText = false);

// The JSON text of a document value through a TJsonTextWriter with these settings, numbers
// as their stored text (ToString, ToJSON and Format use it).
std::string JSONValueToText(const TJSONValue* AValue, TJsonFormatting AFormatting,
                            TJsonStringEscapeHandling AEscapeHandling, Integer AIndentation = 4);

}  // namespace rtl
