/*
 * Reads JSON text as a stream of tokens and writes tokens back as JSON text, with each step
 * checked against a state machine. TJsonReader keeps the stack of open containers and the current
 * position. Every token passes through SetToken and Advance, so Depth and Path stay correct while
 * TJsonTextReader pulls characters in blocks from a TTextReader and parses them. TJsonWriter
 * checks each token against a transition table in AutoComplete and tracks the same kind of
 * position stack. TJsonTextWriter overrides its hooks to print delimiters, indentation and the
 * value text after that check. ReadJSONValueFrom and WriteJSONValueTo move whole TJSONValue trees
 * through a reader or writer, and JSONValueToText chains the writer to a string.
 */
#include "rtl/JsonReaders.h"

#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>

#include "rtl/Encoding.h"
#include "rtl/Format.h"

namespace rtl {

NV_IMPLEMENT_CLASS(EJsonReaderException, "System.JSON.Readers")
NV_IMPLEMENT_CLASS(EJsonWriterException, "System.JSON.Readers")
NV_IMPLEMENT_CLASS(TJsonReader, "System.JSON.Readers")
NV_IMPLEMENT_CLASS(TJsonTextReader, "System.JSON.Readers")
NV_IMPLEMENT_CLASS(TJsonWriter, "System.JSON.Readers")
NV_IMPLEMENT_CLASS(TJsonTextWriter, "System.JSON.Readers")

namespace {

// A function-local static, built once on first use and then shared by every parse and format call
// in this file that passes settings explicitly.
const TFormatSettings& InvariantSettings() {
  static const TFormatSettings settings = TFormatSettings::Invariant();
  return settings;
}

const char HexDigitsUpper[] = "0123456789ABCDEF";
const char HexDigitsLower[] = "0123456789abcdef";

// Constructors count as containers alongside objects and arrays. Depth, Skip and the writer's
// token copy depend on these two tests to find where a container starts and ends.
bool IsStartToken(TJsonToken AToken) {
  return AToken == TJsonToken::StartObject || AToken == TJsonToken::StartArray ||
         AToken == TJsonToken::StartConstructor;
}

bool IsEndToken(TJsonToken AToken) {
  return AToken == TJsonToken::EndObject || AToken == TJsonToken::EndArray || AToken == TJsonToken::EndConstructor;
}

// Only used to build error messages. Any value outside the three container kinds, including None,
// reads as "None".
const char* ContainerName(TJsonContainerType AType) {
  switch (AType) {
    case TJsonContainerType::Object: return "Object";
    case TJsonContainerType::Array: return "Array";
    case TJsonContainerType::Constructor: return "Constructor";
    default: return "None";
  }
}

// Standard padded Base64: each 3 bytes become 4 characters. Example: the two bytes 0x4D 0x61 give
// v = 0x4D6100, which splits into the indexes 19, 22, 4, and the output is "TWE=".
std::string Base64Encode(const TBytes& AData) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string result;
  // Rounds up to whole 4-character groups: 4 bytes need two groups, so 8 characters are reserved.
  result.reserve((AData.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= AData.size(); i += 3) {
    unsigned v = (unsigned(AData[i]) << 16) | (unsigned(AData[i + 1]) << 8) | AData[i + 2];
    result += alphabet[(v >> 18) & 63];
    result += alphabet[(v >> 12) & 63];
    result += alphabet[(v >> 6) & 63];
    result += alphabet[v & 63];
  }
  // rest is 0, 1 or 2. One leftover byte gives two characters and "=="; two leftover bytes give
  // three characters and one "=".
  std::size_t rest = AData.size() - i;
  if (rest > 0) {
    unsigned v = unsigned(AData[i]) << 16;
    if (rest == 2) v |= unsigned(AData[i + 1]) << 8;
    result += alphabet[(v >> 18) & 63];
    result += alphabet[(v >> 12) & 63];
    result += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    result += '=';
  }
  return result;
}

// ISO 8601 text of a date-time, milliseconds only when there are any.
std::string DateTimeToIso(TDateTime AValue) {
  Word year, month, day, hour, minute, second, msec;
  DecodeDate(AValue, year, month, day);
  DecodeTime(AValue, hour, minute, second, msec);
  // The %.Nd precision pads with zeros, so year 987 gives "0987" and 5 ms later gives ".005". No
  // time zone suffix is ever added.
  std::string text = Format("%.4d-%.2d-%.2dT%.2d:%.2d:%.2d", {year, month, day, hour, minute, second});
  if (msec != 0) text += Format(".%.3d", {msec});
  return text;
}

// Double text for messages and string conversions; unlike JSONFloatToStr it accepts every value.
std::string DoubleText(double AValue) {
  // NaN and the infinities are caught first because JSONFloatToStr is only given finite values
  // here; these bare words are the spellings the text reader accepts back.
  if (std::isnan(AValue)) return "NaN";
  if (std::isinf(AValue)) return AValue > 0 ? "Infinity" : "-Infinity";
  return JSONFloatToStr(AValue);
}

// A JSON number text without fraction or exponent.
bool IsIntegerText(std::string_view AText) {
  // A text with an exponent is a float even when its value is whole: "1e5" fails this test, while
  // "-7" passes.
  return IsJSONNumberText(AText) && AText.find_first_of(".eE") == std::string_view::npos;
}

// An integer token beyond Int64 holds its digits as a string value.
bool IsIntegerDigits(TJsonToken AToken, const TJsonTokenValue& AValue) {
  // The parser stores digits that don't fit Int64 as text under an Integer token. Every reader,
  // writer and tree function here uses this test to tell those digits from an Int64 value.
  return AToken == TJsonToken::Integer && AValue.Kind() == TJsonTokenValue::TKind::String;
}

// The text of a finite double that reads back as a float: JSONFloatToStr, with ".0" behind
// a whole number ("1.0", not "1", which would read back as an integer).
std::string FloatKindText(double AValue) {
  std::string text = JSONFloatToStr(AValue);
  // Exponent forms such as "1e+20" already read back as a float, so only plain digit text gets the
  // suffix.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

const char* TJsonTokenName(TJsonToken AToken) {
  static const char* const names[] = {"None",       "StartObject", "StartArray", "StartConstructor", "PropertyName",
                                      "Comment",    "Raw",         "Integer",    "Float",            "String",
                                      "Boolean",    "Null",        "Undefined",  "EndObject",        "EndArray",
                                      "EndConstructor", "Date",    "Bytes",      "Oid",              "RegEx",
                                      "DBRef",      "CodeWScope",  "MinKey",     "MaxKey",           "Decimal"};
  // The names are matched to the enum by position, so their order must follow TJsonToken's order.
  // Any value past the 25 names reads as "Unknown".
  auto index = static_cast<std::size_t>(AToken);
  return index < sizeof(names) / sizeof(names[0]) ? names[index] : "Unknown";
}

// ---------------------------------------------------------------------------------------
// Token values

TJsonOid TJsonOid::FromString(std::string_view AHex) {
  // Returns -1 for any character that is not a hex digit in either case.
  auto hexValue = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  TJsonOid result;
  // Exactly 24 hex characters, two for each of the 12 bytes. Any other length, or any non-hex
  // character, throws EConvertError. Example: the pair "0A" gives hi 0 and lo 10, which is the
  // byte 10.
  bool ok = AHex.size() == 24;
  for (std::size_t i = 0; ok && i < 12; ++i) {
    int hi = hexValue(AHex[2 * i]);
    int lo = hexValue(AHex[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    if (ok) result.Bytes[i] = static_cast<Byte>(hi * 16 + lo);
  }
  if (!ok) throw EConvertError("'" + std::string(AHex) + "' is not a valid object identifier");
  return result;
}

std::string TJsonOid::AsString() const {
  // Always gives 24 lowercase characters, high nibble first, so FromString(AsString()) returns the
  // same bytes.
  std::string result;
  result.reserve(24);
  for (Byte b : Bytes) {
    result += HexDigitsLower[b >> 4];
    result += HexDigitsLower[b & 15];
  }
  return result;
}

bool operator==(const TJsonCodeWScope& A, const TJsonCodeWScope& B) {
  return A.Code == B.Code && A.Scope == B.Scope;
}

bool operator==(const TJsonTokenValue& A, const TJsonTokenValue& B) {
  // Values of different alternatives are never equal, not even Int64 1 and double 1.0. After this
  // check, std::get inside the visitor cannot fail.
  if (A.FData.index() != B.FData.index()) return false;
  return std::visit(
      [&B](const auto& AItem) {
        using T = std::decay_t<decltype(AItem)>;
        const T& other = std::get<T>(B.FData);
        // TDateTime converts to double as well as comparing as itself: compare its days.
        if constexpr (std::is_same_v<T, TDateTime>)
          return AItem.Value == other.Value;
        else
          return AItem == other;
      },
      A.FData);
}

namespace {
// Every As* accessor reports a value of the wrong kind with this exception, not with
// std::bad_variant_access.
[[noreturn]] void RaiseTokenValueCast() { throw EInvalidCast("Invalid class typecast"); }

template <class T, class V>
const T& GetAs(const V& AData) {
  // get_if returns null when the variant holds another alternative; that null is turned into
  // EInvalidCast.
  const T* p = std::get_if<T>(&AData);
  if (!p) RaiseTokenValueCast();
  return *p;
}
}  // namespace

const std::string& TJsonTokenValue::AsString() const { return GetAs<std::string>(FData); }
Int64 TJsonTokenValue::AsInt64() const { return GetAs<Int64>(FData); }

Integer TJsonTokenValue::AsInteger() const {
  // Narrows with a range check: a stored 3000000000 raises ERangeError instead of wrapping. A
  // non-Int64 value has already raised EInvalidCast inside AsInt64.
  Int64 v = AsInt64();
  if (v < std::numeric_limits<Integer>::min() || v > std::numeric_limits<Integer>::max())
    throw ERangeError("Range check error");
  return static_cast<Integer>(v);
}

double TJsonTokenValue::AsDouble() const {
  // Int64 values widen, so an Integer token can also be read as a double; values above 2^53 may
  // round. Digits stored as a string still raise EInvalidCast.
  if (const Int64* i = std::get_if<Int64>(&FData)) return static_cast<double>(*i);
  return GetAs<double>(FData);
}

bool TJsonTokenValue::AsBoolean() const { return GetAs<bool>(FData); }
const TJsonBinary& TJsonTokenValue::AsBinary() const { return GetAs<TJsonBinary>(FData); }
TDateTime TJsonTokenValue::AsDateTime() const { return GetAs<TDateTime>(FData); }
const TJsonOid& TJsonTokenValue::AsOid() const { return GetAs<TJsonOid>(FData); }
const TJsonRegEx& TJsonTokenValue::AsRegEx() const { return GetAs<TJsonRegEx>(FData); }
const TJsonDBRef& TJsonTokenValue::AsDBRef() const { return GetAs<TJsonDBRef>(FData); }
const TJsonCodeWScope& TJsonTokenValue::AsCodeWScope() const { return GetAs<TJsonCodeWScope>(FData); }

std::string TJsonTokenValue::ToString() const {
  // Renders any kind as text. ReadAsString uses it for scalars, and Advance uses it for property
  // names that are not strings. A regular expression comes out as /expr/options, and a DBRef as
  // ref:hexid.
  switch (Kind()) {
    case TKind::Empty: return std::string();
    case TKind::String: return AsString();
    case TKind::Int64: return IntToStr(AsInt64());
    case TKind::Double: return DoubleText(AsDouble());
    case TKind::Boolean: return AsBoolean() ? "true" : "false";
    case TKind::Bytes: return Base64Encode(AsBytes());
    case TKind::DateTime: return DateTimeToIso(AsDateTime());
    case TKind::Oid: return AsOid().AsString();
    case TKind::RegEx: return "/" + AsRegEx().Expression + "/" + AsRegEx().Options;
    case TKind::DBRef: return AsDBRef().Ref + ":" + AsDBRef().Id.AsString();
    case TKind::CodeWScope: return AsCodeWScope().Code;
  }
  // Reached only if Kind() returns a value outside the listed ones.
  return std::string();
}

// ---------------------------------------------------------------------------------------
// Paths and exceptions

std::string BuildJsonPath(std::span<const TJsonPosition> AStack, const TJsonPosition* ACurrent) {
  std::string result;
  auto append = [&result](const TJsonPosition& APosition) {
    switch (APosition.Type) {
      case TJsonContainerType::Object: {
        const std::string& name = APosition.PropertyName;
        // An object level with no name yet, such as right after '{', adds nothing.
        if (name.empty()) break;
        bool plain = name.find_first_of(".[]()'\" \t\r\n\\") == std::string::npos;
        if (plain) {
          // The first plain name gets no leading dot, and bracketed names never take one.
          if (!result.empty()) result += '.';
          result += name;
        } else {
          result += "['";
          for (char c : name) {
            if (c == '\'' || c == '\\') result += '\\';
            result += c;
          }
          result += "']";
        }
        break;
      }
      case TJsonContainerType::Array:
      case TJsonContainerType::Constructor:
        // Position -1 means the container has no element yet, so no index is added.
        if (APosition.Position >= 0) result += "[" + std::to_string(APosition.Position) + "]";
        break;
      default: break;
    }
  };
  for (const TJsonPosition& p : AStack) append(p);
  if (ACurrent) append(*ACurrent);
  return result;
}

EJsonReaderException::EJsonReaderException(const std::string& AMessage, std::string APath, Integer ALineNumber,
                                           Integer ALinePosition)
    : EJSONException(AMessage), FPath(std::move(APath)), FLineNumber(ALineNumber), FLinePosition(ALinePosition) {}

EJsonReaderException EJsonReaderException::Create(const TJsonReader& AReader, const std::string& AMessage) {
  std::string message = AMessage;
  while (!message.empty() && (message.back() == ' ' || message.back() == '\n' || message.back() == '\r'))
    message.pop_back();
  if (!message.empty() && message.back() != '.') message += '.';
  if (!message.empty()) message += ' ';
  std::string path = AReader.Path();
  message += "Path '" + path + "'";
  Integer line = 0, position = 0;
  if (AReader.HasLineInfo()) {
    line = AReader.LineNumber();
    position = AReader.LinePosition();
    message += ", line " + std::to_string(line) + ", position " + std::to_string(position);
  }
  message += '.';
  return EJsonReaderException(message, path, line, position);
}

EJsonWriterException::EJsonWriterException(const std::string& AMessage, std::string APath)
    : EJSONException(AMessage), FPath(std::move(APath)) {}

EJsonWriterException EJsonWriterException::Create(const TJsonWriter& AWriter, const std::string& AMessage) {
  // Unlike the reader's version, no trimming is done and no line info is added. The message ends
  // with "Path '<path>'."
  std::string message = AMessage;
  if (!message.empty() && message.back() != '.') message += '.';
  if (!message.empty()) message += ' ';
  std::string path = AWriter.Path();
  message += "Path '" + path + "'.";
  return EJsonWriterException(message, path);
}

// ---------------------------------------------------------------------------------------
// TJsonReader

Integer TJsonReader::Depth() const {
  // Each stacked level counts once. The current container adds one more, except while its own
  // start token is current: '{' at root reports 0 and its first property reports 1. With no open
  // container the depth is FStackDepth.
  auto depth = static_cast<Integer>(FStackDepth);
  if (IsStartToken(FTokenType) || FCurrentPosition.Type == TJsonContainerType::None) return depth;
  return depth + 1;
}

void TJsonReader::MakeValue() const {
  // Turns the pending value kind left by the parser into FValue. Because the method is const, the
  // members it writes must be declared mutable. Each call clears the marker, so a second call
  // leaves FValue unchanged.
  switch (FPending) {
    case TPendingValue::Empty: FValue.Clear(); break;
    case TPendingValue::Text: FValue.AssignString(FPendingText); break;
    case TPendingValue::Int64: FValue.AssignScalar(FPendingInt64); break;
    case TPendingValue::Double: FValue.AssignScalar(FPendingDouble); break;
    case TPendingValue::Boolean: FValue.AssignScalar(FPendingBoolean); break;
    case TPendingValue::None: break;
  }
  FPending = TPendingValue::None;
}

void TJsonReader::MakeName() const {
  // Copies the viewed pending name into the current position's own string, after which the source
  // of the view is no longer needed.
  FCurrentPosition.PropertyName.assign(FPendingName);
  FNamePending = false;
}

void TJsonReader::MakeStackNames() const {
  // Turns every stack level that still holds a name as a view into an owned string. A null data
  // pointer marks a level whose name is already owned, or that has none.
  for (std::size_t i = 0; i < FStackDepth; ++i) {
    if (FStackNames[i].data() == nullptr) continue;
    FStack[i].PropertyName.assign(FStackNames[i]);
    FStackNames[i] = std::string_view();
  }
}

std::string TJsonReader::Path() const {
  // A name still held as a view is copied first so the path can show it.
  if (FNamePending) MakeName();
  if (FCurrentPosition.Type == TJsonContainerType::None) return std::string();
  // Right after a container's start token the container has no element yet, so only the outer
  // levels are named. After '[' under property "a" the path is "a", and after its first element it
  // is "a[0]".
  bool insideContainer = FCurrentState != TState::ArrayStart && FCurrentState != TState::ConstructorStart &&
                         FCurrentState != TState::ObjectStart;
  return BuildJsonPath(Stack(), insideContainer ? &FCurrentPosition : nullptr);
}

void TJsonReader::Skip() {
  // On a property name, first move to its value. If that value opens a container, read until Depth
  // falls back to the start's depth, which leaves the reader on the matching end token. A scalar
  // is left where it is.
  if (FTokenType == TJsonToken::PropertyName) Read();
  if (IsStartToken(FTokenType)) {
    Integer depth = Depth();
    while (Read() && depth < Depth()) {
    }
  }
}

void TJsonReader::Close() {
  // Names stop being views: what they point into may go with the reader's input.
  if (FNamePending) MakeName();
  MakeStackNames();
  FPending = TPendingValue::None;
  FCurrentState = TState::Closed;
  FTokenType = TJsonToken::None;
  FValue = TJsonTokenValue();
}

void TJsonReader::Rewind() {
  // Only FStackDepth is zeroed. The FStack entries stay allocated and Push reuses them, together
  // with their string buffers.
  ClearPending();
  FCurrentState = TState::Start;
  FTokenType = TJsonToken::None;
  FValue = TJsonTokenValue();
  FStackDepth = 0;
  FCurrentPosition = TJsonPosition();
}

void TJsonReader::SetToken(TJsonToken AToken) {
  // No value: nothing to move into the stored one.
  FTokenType = AToken;
  // FPending is set to Empty so that the stored value is cleared when it is next made.
  FPending = TPendingValue::Empty;
  Advance(AToken, true);
}

// Tokens from the parser advance the element index of the enclosing array or constructor.
void TJsonReader::SetToken(TJsonToken AToken, TJsonTokenValue AValue) { SetToken(AToken, std::move(AValue), true); }

void TJsonReader::SetToken(TJsonToken AToken, TJsonTokenValue AValue, bool AUpdateIndex) {
  // The ReadAs* conversions pass AUpdateIndex false because they replace a token that Read has
  // already counted; counting it again would move the array index twice.
  FTokenType = AToken;
  FValue = std::move(AValue);
  FPending = TPendingValue::None;
  Advance(AToken, AUpdateIndex);
}

void TJsonReader::Advance(TJsonToken AToken, bool AUpdateIndex) {
  // Updates the reader's state for a token that is already stored. Start tokens push a container,
  // end tokens are checked against the open container and then pop, a property name records its
  // name, and values move the state to PostValue or Finished.
  switch (AToken) {
    case TJsonToken::StartObject:
      FCurrentState = TState::ObjectStart;
      Push(TJsonContainerType::Object);
      break;
    case TJsonToken::StartArray:
      FCurrentState = TState::ArrayStart;
      Push(TJsonContainerType::Array);
      break;
    case TJsonToken::StartConstructor:
      FCurrentState = TState::ConstructorStart;
      Push(TJsonContainerType::Constructor);
      break;
    case TJsonToken::EndObject:
    case TJsonToken::EndArray:
    case TJsonToken::EndConstructor:
      ValidateEnd(AToken);
      break;
    case TJsonToken::PropertyName:
      FCurrentState = TState::Property;
      FNamePending = false;
      // A name value that is not a string, for example a number passed to SetToken, is stored as
      // its text form.
      FCurrentPosition.PropertyName = Value().Kind() == TJsonTokenValue::TKind::String ? Value().AsString() : Value().ToString();
      break;
    case TJsonToken::None:
    case TJsonToken::Comment:
      break;
    default:
      // Every other token is a value.
      SetPostValueState(AUpdateIndex);
      break;
  }
}

void TJsonReader::SetPostValueState(bool AUpdateIndex) {
  // Outside any container a value is the whole document, so the reader becomes Finished.
  if (FCurrentPosition.Type != TJsonContainerType::None)
    FCurrentState = TState::PostValue;
  else
    SetFinished();
  if (AUpdateIndex) UpdateScopeWithFinishedValue();
}

void TJsonReader::SetFinished() { FCurrentState = TState::Finished; }

void TJsonReader::SetStateBasedOnCurrent() {
  // Called after a comma, so the next Read expects an element, or a property of an object.
  switch (FCurrentPosition.Type) {
    case TJsonContainerType::Object: FCurrentState = TState::Object; break;
    case TJsonContainerType::Array: FCurrentState = TState::Array; break;
    case TJsonContainerType::Constructor: FCurrentState = TState::Constructor; break;
    default: SetFinished(); break;
  }
}

void TJsonReader::UpdateScopeWithFinishedValue() {
  // Only arrays and constructors have HasIndex, so object members are not counted. Position starts
  // at -1, which makes the first value 0.
  if (FCurrentPosition.HasIndex) ++FCurrentPosition.Position;
}

void TJsonReader::Push(TJsonContainerType AType) {
  // The new container is itself the next element of an enclosing array, so that array's index
  // moves first. At root the container just becomes current and nothing is stacked. The stack
  // vectors only grow; levels beyond FStackDepth are reused.
  UpdateScopeWithFinishedValue();
  if (FCurrentPosition.Type == TJsonContainerType::None) {
    FNamePending = false;
    FCurrentPosition = TJsonPosition(AType);
  } else {
    if (FStackDepth == FStack.size()) {
      FStack.emplace_back();
      FStackNames.emplace_back();
    }
    // The view is reset on each reuse of a level. An array level may keep an older owned name,
    // which BuildJsonPath never shows.
    std::string_view& outerName = FStackNames[FStackDepth];
    TJsonPosition& outer = FStack[FStackDepth++];
    outer.Type = FCurrentPosition.Type;
    outer.Position = FCurrentPosition.Position;
    outer.HasIndex = FCurrentPosition.HasIndex;
    // The name a container starts under is kept with it: a view ends with the container
    // unless the names stay valid. Paths name no array levels.
    outerName = std::string_view();
    // A name still pending as a view moves to the outer level. It stays a view only when
    // FNamesStayValid says the source outlives the container; otherwise it is copied.
    if (FNamePending) {
      if (FNamesStayValid)
        outerName = FPendingName;
      else
        outer.PropertyName.assign(FPendingName);
      FNamePending = false;
    } else if (!outer.HasIndex) {
      // Otherwise the object's last property name is moved out by swap. FCurrentPosition's name is
      // cleared just below, so the outer level's old buffer gets reused.
      outer.PropertyName.swap(FCurrentPosition.PropertyName);
    }
    FCurrentPosition.Type = AType;
    FCurrentPosition.Position = -1;
    FCurrentPosition.HasIndex = AType == TJsonContainerType::Array || AType == TJsonContainerType::Constructor;
    FCurrentPosition.PropertyName.clear();
    // The check is on the new total depth and skips the root container. With FMaxDepth 2, "[[["
    // raises at the third '[' because 2 + 1 > 2. A value of 0 or less turns the limit off.
    if (FMaxDepth > 0 && static_cast<Integer>(FStackDepth) + 1 > FMaxDepth)
      RaiseError("The reader's MaxDepth of " + std::to_string(FMaxDepth) + " has been exceeded");
  }
}

TJsonContainerType TJsonReader::Pop() {
  // Returns the kind of the container being closed. A level that was saved with a name view gets
  // that name back as a pending view instead of a copy. An object level gets its owned name back
  // by swap. With an empty stack the reader is outside any container again.
  TJsonContainerType old = FCurrentPosition.Type;
  // Clears a pending name of the closed container so it can't attach to the outer level.
  FNamePending = false;
  if (FStackDepth > 0) {
    TJsonPosition& outer = FStack[--FStackDepth];
    FCurrentPosition.Type = outer.Type;
    FCurrentPosition.Position = outer.Position;
    FCurrentPosition.HasIndex = outer.HasIndex;
    if (const std::string_view name = FStackNames[FStackDepth]; name.data() != nullptr) {
      FPendingName = name;
      FNamePending = true;
    } else if (!outer.HasIndex) {
      FCurrentPosition.PropertyName.swap(outer.PropertyName);
    }
  } else {
    FCurrentPosition = TJsonPosition();
  }
  return old;
}

void TJsonReader::ValidateEnd(TJsonToken AEndToken) {
  // Maps the end token to the container kind it must close. A mismatch, such as '}' inside an
  // array, sets Error first, so later Read calls return false.
  TJsonContainerType expected = AEndToken == TJsonToken::EndObject  ? TJsonContainerType::Object
                                : AEndToken == TJsonToken::EndArray ? TJsonContainerType::Array
                                                                    : TJsonContainerType::Constructor;
  if (FCurrentPosition.Type != expected) {
    FCurrentState = TState::Error;
    RaiseError(std::string("JsonToken ") + TJsonTokenName(AEndToken) + " is not valid for closing JsonType " +
               ContainerName(FCurrentPosition.Type));
  }
  Pop();
  if (FCurrentPosition.Type != TJsonContainerType::None)
    FCurrentState = TState::PostValue;
  else
    SetFinished();
}

void TJsonReader::RaiseError(const std::string& AMessage) const {
  throw EJsonReaderException::Create(*this, AMessage);
}

bool TJsonReader::ReadToContent() {
  // Comments are passed over. Returns false when the input ends before any content.
  do {
    if (!Read()) return false;
  } while (FTokenType == TJsonToken::Comment);
  return true;
}

std::optional<std::string> TJsonReader::ReadAsString() {
  // Null and EndArray give no value, so a loop of ReadAs* calls over an array stops at its close.
  // Scalar kinds are converted with ToString, and the token becomes a String in place without
  // moving the array index.
  if (!ReadToContent()) return std::nullopt;
  std::string text;
  switch (FTokenType) {
    case TJsonToken::String:
      // A String token with no stored value reads as empty text.
      return Value().IsEmpty() ? std::string() : Value().AsString();
    case TJsonToken::Null:
    case TJsonToken::EndArray:
      return std::nullopt;
    case TJsonToken::Integer:
    case TJsonToken::Float:
    case TJsonToken::Boolean:
    case TJsonToken::Date:
    case TJsonToken::Bytes:
    case TJsonToken::Oid:
      text = Value().ToString();
      SetToken(TJsonToken::String, text, false);
      return text;
    default:
      RaiseError(std::string("Error reading string. Unexpected token: ") + TJsonTokenName(FTokenType));
  }
}

std::optional<Int64> TJsonReader::ReadAsInt64() {
  // Integers pass through unchanged. A whole Float inside the Int64 range converts, and non-empty
  // strings are parsed. An empty string turns the token into Null and gives no value. Every
  // successful conversion leaves an Integer token.
  if (!ReadToContent()) return std::nullopt;
  Int64 value = 0;
  switch (FTokenType) {
    case TJsonToken::Integer:
      // The parser kept these digits as text because they don't fit Int64, so they can't be
      // returned here.
      if (IsIntegerDigits(FTokenType, Value()))
        RaiseError("JSON integer " + Value().AsString() + " is too large or small for an Int64");
      return Value().AsInt64();
    case TJsonToken::Null:
    case TJsonToken::EndArray:
      return std::nullopt;
    case TJsonToken::Float: {
      double d = Value().AsDouble();
      // 2^63 is exact as a double; integral values inside the range convert exactly.
      if (!(d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        RaiseError("Input string '" + DoubleText(d) + "' is not a valid integer");
      value = static_cast<Int64>(d);
      break;
    }
    case TJsonToken::String: {
      const std::string text = Value().IsEmpty() ? std::string() : Value().AsString();
      if (text.empty()) {
        SetToken(TJsonToken::Null, TJsonTokenValue(), false);
        return std::nullopt;
      }
      if (!TryStrToInt64(text, value)) RaiseError("Could not convert string to integer: " + text);
      break;
    }
    default:
      RaiseError(std::string("Error reading integer. Unexpected token: ") + TJsonTokenName(FTokenType));
  }
  SetToken(TJsonToken::Integer, value, false);
  return value;
}

std::optional<Integer> TJsonReader::ReadAsInteger() {
  // Narrows after ReadAsInt64 has already turned the token into an Integer. So a value outside the
  // Int32 range, for example 2147483648, raises while the token is an Integer.
  std::optional<Int64> value = ReadAsInt64();
  if (!value) return std::nullopt;
  if (*value < std::numeric_limits<Integer>::min() || *value > std::numeric_limits<Integer>::max())
    RaiseError("JSON integer " + IntToStr(*value) + " is too large or small for an Int32");
  return static_cast<Integer>(*value);
}

std::optional<double> TJsonReader::ReadAsDouble() {
  // Int64 values widen, and digits beyond Int64 are parsed as a double that must stay finite.
  // Strings are parsed with the invariant settings. Each conversion leaves a Float token in place.
  if (!ReadToContent()) return std::nullopt;
  double value = 0;
  switch (FTokenType) {
    case TJsonToken::Float:
      return Value().AsDouble();
    case TJsonToken::Integer:
      if (IsIntegerDigits(FTokenType, Value())) {
        if (!TryStrToFloat(Value().AsString(), value, InvariantSettings()) || !std::isfinite(value))
          RaiseError("JSON number " + Value().AsString() + " is out of the range of a double");
      } else {
        value = static_cast<double>(Value().AsInt64());
      }
      break;
    case TJsonToken::Null:
    case TJsonToken::EndArray:
      return std::nullopt;
    case TJsonToken::String: {
      const std::string text = Value().IsEmpty() ? std::string() : Value().AsString();
      if (text.empty()) {
        SetToken(TJsonToken::Null, TJsonTokenValue(), false);
        return std::nullopt;
      }
      if (!TryStrToFloat(text, value, InvariantSettings())) RaiseError("Could not convert string to double: " + text);
      break;
    }
    default:
      RaiseError(std::string("Error reading double. Unexpected token: ") + TJsonTokenName(FTokenType));
  }
  SetToken(TJsonToken::Float, value, false);
  return value;
}

std::optional<bool> TJsonReader::ReadAsBoolean() {
  // A non-zero integer is true. Only the four spellings true, True, false and False convert from a
  // string, and anything else raises.
  if (!ReadToContent()) return std::nullopt;
  bool value = false;
  switch (FTokenType) {
    case TJsonToken::Boolean:
      return Value().AsBoolean();
    case TJsonToken::Null:
    case TJsonToken::EndArray:
      return std::nullopt;
    case TJsonToken::Integer:
      // Digits beyond Int64 are never zero.
      value = IsIntegerDigits(FTokenType, Value()) || Value().AsInt64() != 0;
      break;
    case TJsonToken::String: {
      const std::string text = Value().IsEmpty() ? std::string() : Value().AsString();
      if (text.empty()) {
        SetToken(TJsonToken::Null, TJsonTokenValue(), false);
        return std::nullopt;
      }
      if (text == "true" || text == "True")
        value = true;
      else if (text == "false" || text == "False")
        value = false;
      else
        RaiseError("Could not convert string to boolean: " + text);
      break;
    }
    default:
      RaiseError(std::string("Error reading boolean. Unexpected token: ") + TJsonTokenName(FTokenType));
  }
  SetToken(TJsonToken::Boolean, value, false);
  return value;
}

// ---------------------------------------------------------------------------------------
// TJsonTextReader

namespace {
// Characters are requested in blocks of this size, and FBuffer holds one block at a time.
constexpr std::size_t ReadBlockSize = 16384;

bool IsDelimiter(int c) {
  // The characters that may follow a literal or a number directly. -1 counts, so a document may
  // end right after one, and '/' lets a comment follow.
  return c < 0 || c == ',' || c == ']' || c == '}' || c == ')' || c == '/' || c == ' ' || c == '\t' || c == '\r' ||
         c == '\n';
}

bool IsIdentifierChar(int c) {
  // Bytes from 0x80 up are accepted so bare names can be UTF-8; ReadUtf8Rest checks them.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c >= 0x80;
}

std::string DescribeChar(int c) {
  if (c < 0) return "end of input";
  if (c < 0x20 || c == 0x7F) return std::string("\\u00") + HexDigitsUpper[c >> 4] + HexDigitsUpper[c & 15];
  return std::string(1, static_cast<char>(c));
}
}  // namespace

// Only a pointer is kept, so the text reader must outlive this reader.
TJsonTextReader::TJsonTextReader(TTextReader& AReader) : FReader(&AReader) {}

bool TJsonTextReader::FillBuffer() {
  // Once the text reader has returned no characters, later calls return false without asking it
  // again.
  if (FEndOfInput) return false;
  if (!FReader) throw EInvalidOperation("The JSON text reader has no text reader to read from");
  // The buffer is replaced, not appended to, so callers must have used the previous block's
  // characters; ParseString copies its runs before it refills.
  FBuffer.resize(ReadBlockSize);
  int count = FReader->Read(FBuffer.data(), static_cast<int>(ReadBlockSize));
  if (count <= 0) {
    FBuffer.clear();
    FBufferPos = 0;
    FEndOfInput = true;
    return false;
  }
  FBuffer.resize(static_cast<std::size_t>(count));
  FBufferPos = 0;
  // A byte order mark at the very start is not part of the document.
  if (!FStarted) {
    FStarted = true;
    if (FBuffer.size() >= 3 && FBuffer.compare(0, 3, "\xEF\xBB\xBF") == 0) {
      FBufferPos = 3;
      // A block holding nothing but the mark would leave an empty buffer, so the next block is
      // read at once.
      if (FBufferPos >= FBuffer.size()) return FillBuffer();
    }
  }
  return true;
}

inline int TJsonTextReader::PeekChar() {
  if (FBufferPos >= FBuffer.size() && !FillBuffer()) return -1;
  // Returns the byte as 0..255, so bytes from 0x80 are never negative and never confused with -1
  // for end of input.
  return static_cast<unsigned char>(FBuffer[FBufferPos]);
}

inline int TJsonTextReader::NextChar() {
  int c = PeekChar();
  if (c < 0) return c;
  ++FBufferPos;
  if (c == '\n') {
    if (!FAfterCR) ++FLineNumber;
    FLinePosition = 0;
    FAfterCR = false;
  } else if (c == '\r') {
    ++FLineNumber;
    FLinePosition = 0;
    FAfterCR = true;
  } else {
    ++FLinePosition;
    FAfterCR = false;
  }
  return c;
}

void TJsonTextReader::SkipWhitespace() {
  // Skips only the four JSON whitespace characters.
  for (;;) {
    int c = PeekChar();
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return;
    NextChar();
  }
}

void TJsonTextReader::RaiseUnexpected(const char* AWhere, int AChar) {
  // The offending character counts as read, so the position points at it.
  std::string text = DescribeChar(AChar);
  if (AChar >= 0) {
    NextChar();
    // The rest of a multi-byte character, for a readable message.
    if (AChar >= 0xC0) {
      text.assign(1, static_cast<char>(AChar));
      while ((PeekChar() & 0xC0) == 0x80 && PeekChar() >= 0) text += static_cast<char>(NextChar());
    }
  }
  RaiseError(std::string(AWhere) + ": " + text);
}

void TJsonTextReader::RaiseUnexpectedEnd() {
  SetCurrentState(TState::Error);
  RaiseError("Unexpected end when reading JSON");
}

bool TJsonTextReader::Read() {
  // Dispatches on the current state. Only PostValue can loop, after a comma has been consumed and
  // the state set to the container's element state. Closed and Error return false.
  for (;;) {
    switch (CurrentState()) {
      case TState::Start:
      case TState::Property:
      case TState::ArrayStart:
      case TState::Array:
      case TState::ConstructorStart:
      case TState::Constructor:
        return ParseValue();
      case TState::ObjectStart:
      case TState::Object:
        return ParseObject();
      case TState::PostValue:
        if (ParsePostValue()) return true;
        break;
      case TState::Finished:
        return ParseFinished();
      default:
        return false;
    }
  }
}

bool TJsonTextReader::ParseValue() {
  // Parses one value, or the close of an empty array or constructor. End of input is allowed only
  // before any token at the root: an empty document reads as None and returns false.
  for (;;) {
    int c = PeekChar();
    switch (c) {
      case -1:
        if (CurrentState() == TState::Start && PeekContainer() == TJsonContainerType::None) {
          SetToken(TJsonToken::None);
          return false;
        }
        // RaiseUnexpectedEnd throws, so control never falls through into the next case; the same
        // holds for every RaiseUnexpected call below.
        RaiseUnexpectedEnd();
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        NextChar();
        continue;
      case '"':
      case '\'':
        NextChar();
        // The string is decoded into the reused FScratch buffer.
        ParseString(static_cast<char>(c), FScratch);
        SetToken(TJsonToken::String, FScratch);
        return true;
      case '{':
        NextChar();
        SetToken(TJsonToken::StartObject);
        return true;
      case '[':
        NextChar();
        SetToken(TJsonToken::StartArray);
        return true;
      case ']':
        // ']' right after '[' closes an empty array. After a comma the state is Array, so a
        // trailing comma is rejected.
        if (CurrentState() == TState::ArrayStart) {
          NextChar();
          SetToken(TJsonToken::EndArray);
          return true;
        }
        RaiseUnexpected("Unexpected character encountered while parsing value", c);
      case ')':
        if (CurrentState() == TState::ConstructorStart) {
          NextChar();
          SetToken(TJsonToken::EndConstructor);
          return true;
        }
        RaiseUnexpected("Unexpected character encountered while parsing value", c);
      case 't':
        // Literals are chosen by their first letter. ParseLiteral checks the rest and the
        // delimiter after it, so "trueX" fails.
        ParseLiteral("true", TJsonToken::Boolean, true, "boolean");
        return true;
      case 'f':
        ParseLiteral("false", TJsonToken::Boolean, false, "boolean");
        return true;
      case 'n':
        ParseLiteral("null", TJsonToken::Null, TJsonTokenValue(), "null");
        return true;
      case 'u':
        ParseLiteral("undefined", TJsonToken::Undefined, TJsonTokenValue(), "undefined");
        return true;
      case 'N':
        ParseLiteral("NaN", TJsonToken::Float, std::numeric_limits<double>::quiet_NaN(), "NaN");
        return true;
      case 'I':
        ParseLiteral("Infinity", TJsonToken::Float, std::numeric_limits<double>::infinity(), "Infinity");
        return true;
      case '/':
        // A comment is a token of its own. Advance leaves the state unchanged for it, so the next
        // Read still parses the value.
        ParseComment();
        return true;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          ParseNumber();
          return true;
        }
        RaiseUnexpected("Unexpected character encountered while parsing value", c);
    }
  }
}

bool TJsonTextReader::ParseObject() {
  // Expects a property name, or '}' only right after '{', so a trailing comma before '}' is
  // rejected here as well.
  for (;;) {
    int c = PeekChar();
    switch (c) {
      case -1:
        RaiseUnexpectedEnd();
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        NextChar();
        continue;
      case '}':
        if (CurrentState() == TState::ObjectStart) {
          NextChar();
          SetToken(TJsonToken::EndObject);
          return true;
        }
        RaiseUnexpected("Invalid property identifier character", c);
      case '/':
        ParseComment();
        return true;
      default:
        // ParseProperty raises for any character that can't start a name.
        ParseProperty();
        return true;
    }
  }
}

void TJsonTextReader::ParseProperty() {
  // A name is quoted with either quote character, or written bare from identifier characters such
  // as a1 or $x. The colon after optional whitespace is consumed here, so the next Read starts at
  // the value.
  int c = PeekChar();
  std::string name;
  if (c == '"' || c == '\'') {
    NextChar();
    ParseString(static_cast<char>(c), name);
  } else if (IsIdentifierChar(c)) {
    for (int ch; IsIdentifierChar(ch = PeekChar());) {
      NextChar();
      if (ch >= 0x80)
        ReadUtf8Rest(ch, name, "property name");
      else
        name += static_cast<char>(ch);
    }
  } else {
    RaiseUnexpected("Invalid property identifier character", c);
  }
  SkipWhitespace();
  c = PeekChar();
  if (c != ':') {
    // End of input gets the end message rather than a message about a character.
    if (c < 0) RaiseUnexpectedEnd();
    RaiseUnexpected("Invalid character after parsing property name. Expected ':' but got", c);
  }
  NextChar();
  SetToken(TJsonToken::PropertyName, std::move(name));
}

bool TJsonTextReader::ParsePostValue() {
  // After a value, a close token of any kind is accepted here; ValidateEnd in Advance then checks
  // it against the open container. A comma returns false so Read loops to parse the next element.
  for (;;) {
    int c = PeekChar();
    switch (c) {
      case -1:
        RaiseUnexpectedEnd();
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        NextChar();
        continue;
      case '}':
        NextChar();
        SetToken(TJsonToken::EndObject);
        return true;
      case ']':
        NextChar();
        SetToken(TJsonToken::EndArray);
        return true;
      case ')':
        NextChar();
        SetToken(TJsonToken::EndConstructor);
        return true;
      case '/':
        ParseComment();
        return true;
      case ',':
        NextChar();
        SetStateBasedOnCurrent();
        return false;
      default:
        RaiseUnexpected("After parsing a value an unexpected character was encountered", c);
    }
  }
}

bool TJsonTextReader::ParseFinished() {
  // After the root value only whitespace and comments may follow. End of input then gives a None
  // token and false.
  for (;;) {
    int c = PeekChar();
    if (c < 0) {
      SetToken(TJsonToken::None);
      return false;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      NextChar();
      continue;
    }
    if (c == '/') {
      ParseComment();
      return true;
    }
    RaiseUnexpected("Additional text encountered after finished reading JSON content", c);
  }
}

void TJsonTextReader::ParseComment() {
  NextChar();  // "/"
  int c = NextChar();
  std::string text;
  if (c == '*') {
    for (;;) {
      c = NextChar();
      if (c < 0) RaiseError("Unexpected end while parsing comment");
      if (c == '*' && PeekChar() == '/') {
        NextChar();
        break;
      }
      if (c >= 0x80)
        ReadUtf8Rest(c, text, "comment");
      else
        text += static_cast<char>(c);
    }
  } else if (c == '/') {
    for (;;) {
      c = PeekChar();
      if (c < 0 || c == '\r' || c == '\n') break;
      NextChar();
      if (c >= 0x80)
        ReadUtf8Rest(c, text, "comment");
      else
        text += static_cast<char>(c);
    }
  } else {
    // A '/' followed by anything else, including end of input, raises.
    RaiseError("Error parsing comment. Expected: *, got " + DescribeChar(c));
  }
  SetToken(TJsonToken::Comment, std::move(text));
}

void TJsonTextReader::ParseString(char AQuote, std::string& AResult) {
  // Decodes a string body after its opening quote into AResult. The other quote character needs no
  // escape inside it. ASCII runs are copied straight from the buffer, and every other byte goes
  // through NextChar.
  AResult.clear();
  // Reads exactly four hex digits as one UTF-16 unit; "00e9" gives 0xE9. The digits read so far
  // appear in the error message.
  auto readHex4 = [this]() -> char32_t {
    char32_t value = 0;
    std::string digits;
    for (int k = 0; k < 4; ++k) {
      int c = NextChar();
      if (c < 0) RaiseError("Unexpected end while parsing Unicode escape sequence");
      digits += static_cast<char>(c);
      int h = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (h < 0) RaiseError("Invalid Unicode escape sequence: \\u" + digits);
      value = value * 16 + static_cast<char32_t>(h);
    }
    return value;
  };
  auto simpleEscape = [&](int e) {
    switch (e) {
      case '"': AResult += '"'; break;
      case '\'': AResult += '\''; break;
      case '\\': AResult += '\\'; break;
      case '/': AResult += '/'; break;
      case 'b': AResult += '\b'; break;
      case 'f': AResult += '\f'; break;
      case 'n': AResult += '\n'; break;
      case 'r': AResult += '\r'; break;
      case 't': AResult += '\t'; break;
      default:
        // A backslash at end of input (-1) is reported as an unterminated string.
        if (e < 0) RaiseError("Unterminated string. Expected delimiter: " + std::string(1, AQuote));
        RaiseError("Bad JSON escape sequence: \\" + DescribeChar(e));
    }
  };
  for (;;) {
    if (FBufferPos >= FBuffer.size() && !FillBuffer())
      RaiseError("Unterminated string. Expected delimiter: " + std::string(1, AQuote));
    // Plain characters are copied in runs straight from the buffer.
    std::size_t start = FBufferPos;
    const std::size_t end = FBuffer.size();
    std::size_t p = start;
    while (p < end) {
      auto c = static_cast<unsigned char>(FBuffer[p]);
      if (c == static_cast<unsigned char>(AQuote) || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p;
    }
    if (p > start) {
      AResult.append(FBuffer, start, p - start);
      // A run holds no '\r' or '\n', because both are below 0x20, so only the position moves.
      FLinePosition += static_cast<Integer>(p - start);
      FAfterCR = false;
      FBufferPos = p;
    }
    // The run reached the end of the buffer: the loop refills, so a string may span blocks.
    if (p >= end) continue;
    int c = NextChar();
    if (c == AQuote) return;
    if (c >= 0x80) {
      ReadUtf8Rest(c, AResult, "string");
      continue;
    }
    if (c < 0x20) RaiseError("Bad control character in string literal: " + DescribeChar(c));
    // A backslash.
    int e = NextChar();
    if (e != 'u') {
      simpleEscape(e);
      continue;
    }
    char32_t cp = readHex4();
    bool pending = true;
    while (pending && cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate needs a low one right behind it; alone it becomes U+FFFD.
      if (PeekChar() != '\\') {
        cp = 0xFFFD;
        break;
      }
      NextChar();
      int e2 = NextChar();
      // A different escape after a high surrogate: U+FFFD stands for the high one, and that escape
      // is then decoded as usual.
      if (e2 != 'u') {
        AppendUtf8(AResult, 0xFFFD);
        simpleEscape(e2);
        pending = false;
        break;
      }
      char32_t low = readHex4();
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        break;
      }
      AppendUtf8(AResult, 0xFFFD);
      // Otherwise the high surrogate becomes U+FFFD, and the loop retries with the next unit,
      // which may itself be a high surrogate.
      cp = low;
    }
    if (!pending) continue;
    // A lone low surrogate also becomes U+FFFD, so AResult never holds an encoded surrogate.
    if (cp >= 0xDC00 && cp <= 0xDFFF) cp = 0xFFFD;
    AppendUtf8(AResult, cp);
  }
}

void TJsonTextReader::ReadUtf8Rest(int ALead, std::string& AResult, const char* AWhere) {
  // Only well-formed UTF-8 leaves the reader, so whatever is written from its tokens is
  // valid text. The error points at the lead byte.
  const Integer leadPosition = FLinePosition;
  // The lead byte gives the length: 0xC0-0xDF gives 2, 0xE0-0xEF gives 3, 0xF0 and up gives 4,
  // anything else 1. Only continuation bytes are taken, so a short sequence stops before the first
  // other byte and leaves it unread.
  const std::size_t expected = ALead >= 0xF0 ? 4 : ALead >= 0xE0 ? 3 : ALead >= 0xC0 ? 2 : 1;
  char bytes[4] = {static_cast<char>(ALead)};
  std::size_t count = 1;
  // End of input (-1) is no continuation byte.
  while (count < expected && (PeekChar() & 0xC0) == 0x80) bytes[count++] = static_cast<char>(NextChar());
  const std::string_view sequence(bytes, count);
  if (Utf8CharLength(sequence, 0) == count) {
    AResult.append(sequence);
    return;
  }
  std::string hex;
  for (char b : sequence) {
    if (!hex.empty()) hex += ' ';
    hex += HexDigitsUpper[static_cast<unsigned char>(b) >> 4];
    hex += HexDigitsUpper[static_cast<unsigned char>(b) & 15];
  }
  FLinePosition = leadPosition;
  RaiseError(std::string("Invalid UTF-8 byte sequence in ") + AWhere + ": " + hex);
}

bool TJsonTextReader::AtDelimiter() { return IsDelimiter(PeekChar()); }

void TJsonTextReader::ParseLiteral(const char* ALiteral, TJsonToken AToken, TJsonTokenValue AValue, const char* AWhat) {
  // Matches the literal byte by byte and then requires a delimiter. "nul" at end of input raises
  // the end message, while "nulx" reports 'x' in "Error parsing null value".
  for (const char* p = ALiteral; *p; ++p) {
    int c = PeekChar();
    if (c < 0) RaiseUnexpectedEnd();
    if (c != static_cast<unsigned char>(*p)) RaiseUnexpected((std::string("Error parsing ") + AWhat + " value").c_str(), c);
    NextChar();
  }
  if (!AtDelimiter()) RaiseUnexpected((std::string("Error parsing ") + AWhat + " value").c_str(), PeekChar());
  SetToken(AToken, std::move(AValue));
}

void TJsonTextReader::ParseNumber() {
  std::string& text = FScratch;
  text.clear();
  // A '-' is kept as part of the number text. If 'I' follows, only "Infinity" is left to match,
  // giving -Infinity.
  if (PeekChar() == '-') {
    text += static_cast<char>(NextChar());
    if (PeekChar() == 'I') {
      ParseLiteral("Infinity", TJsonToken::Float, -std::numeric_limits<double>::infinity(), "-Infinity");
      return;
    }
  }
  for (;;) {
    int c = PeekChar();
    // Collects digits, '.', exponent letters and signs greedily. IsJSONNumberText then checks the
    // whole text, instead of stopping at the first misplaced character.
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) break;
    text += static_cast<char>(NextChar());
  }
  if (!AtDelimiter()) RaiseUnexpected("Unexpected character encountered while parsing number", PeekChar());
  if (!IsJSONNumberText(text)) RaiseError("Input string '" + text + "' is not a valid number");
  // Integer text that fits Int64 becomes an Int64 value. "9223372036854775808" (2^63) doesn't fit,
  // so it keeps its digits.
  if (IsIntegerText(text)) {
    Int64 value = 0;
    if (TryStrToInt64(text, value))
      SetToken(TJsonToken::Integer, value);
    else
      SetToken(TJsonToken::Integer, text);  // beyond Int64: a double would change the number
    return;
  }
  // Text with '.' or an exponent always becomes a Float token, even a whole value such as "2.0".
  double value = 0;
  if (!TryStrToFloat(text, value, InvariantSettings()))
    RaiseError("JSON number '" + text + "' is out of the range of a double");
  SetToken(TJsonToken::Float, value);
}

// Only the base cleanup runs; the text reader is neither closed nor released here.
void TJsonTextReader::Close() { TJsonReader::Close(); }

void TJsonTextReader::Rewind() {
  // The text reader is not rewound, so reading restarts wherever it now is. FStarted is cleared,
  // so the check for a leading mark applies again to the next block.
  TJsonReader::Rewind();
  FBuffer.clear();
  FBufferPos = 0;
  FEndOfInput = false;
  FStarted = false;
  FLineNumber = 1;
  FLinePosition = 0;
  FAfterCR = false;
}

// ---------------------------------------------------------------------------------------
// String escaping

void JSONEscapeString(std::string& ADest, std::string_view AValue, char AQuote, TJsonStringEscapeHandling AHandling) {
  const bool html = AHandling == TJsonStringEscapeHandling::EscapeHtml;
  const bool ascii = AHandling == TJsonStringEscapeHandling::EscapeNonAscii;
  const char quote = AQuote ? AQuote : '"';
  auto unicode = [&ADest](unsigned AUnit) {
    ADest += "\\u";
    ADest += HexDigitsUpper[(AUnit >> 12) & 15];
    ADest += HexDigitsUpper[(AUnit >> 8) & 15];
    ADest += HexDigitsUpper[(AUnit >> 4) & 15];
    ADest += HexDigitsUpper[AUnit & 15];
  };
  ADest.reserve(ADest.size() + AValue.size() + 2);
  if (AQuote) ADest += AQuote;
  std::size_t i = 0;
  const std::size_t n = AValue.size();
  while (i < n) {
    std::size_t runStart = i;
    while (i < n) {
      auto c = static_cast<unsigned char>(AValue[i]);
      if (c < 0x20 || c == '\\' || c == static_cast<unsigned char>(quote)) break;
      if (c >= 0x80 && ascii) break;
      if (html && (c == '<' || c == '>' || c == '&' || c == '\'' || c == '"')) break;
      ++i;
    }
    ADest.append(AValue.data() + runStart, i - runStart);
    if (i >= n) break;
    auto c = static_cast<unsigned char>(AValue[i]);
    if (c >= 0x80) {
      char32_t cp = NextCodePoint(AValue, i);
      if (cp >= 0x10000) {
        cp -= 0x10000;
        unicode(0xD800 + static_cast<unsigned>(cp >> 10));
        unicode(0xDC00 + static_cast<unsigned>(cp & 0x3FF));
      } else {
        unicode(static_cast<unsigned>(cp));
      }
      continue;
    }
    ++i;
    if (html && (c == '<' || c == '>' || c == '&' || c == '\'' || c == '"')) {
      unicode(c);
      continue;
    }
    switch (c) {
      case '\\': ADest += "\\\\"; break;
      case '\b': ADest += "\\b"; break;
      case '\f': ADest += "\\f"; break;
      case '\n': ADest += "\\n"; break;
      case '\r': ADest += "\\r"; break;
      case '\t': ADest += "\\t"; break;
      default:
        if (c == static_cast<unsigned char>(quote)) {
          ADest += '\\';
          ADest += static_cast<char>(c);
        } else {
          unicode(c);
        }
    }
  }
  if (AQuote) ADest += AQuote;
}

// ---------------------------------------------------------------------------------------
// TJsonWriter

namespace {
using TWState = int;  // index into the transition table

// The first six values name the rows of AutoComplete's table, in the same order. Invalid marks
// tokens that must not reach that table; end tokens go through AutoCompleteClose.
enum class TTokenClass { StartObject, StartArray, StartConstructor, Property, Comment, Value, Invalid };

TTokenClass ClassOf(TJsonToken AToken) {
  switch (AToken) {
    case TJsonToken::StartObject: return TTokenClass::StartObject;
    case TJsonToken::StartArray: return TTokenClass::StartArray;
    case TJsonToken::StartConstructor: return TTokenClass::StartConstructor;
    case TJsonToken::PropertyName: return TTokenClass::Property;
    case TJsonToken::Comment: return TTokenClass::Comment;
    case TJsonToken::None:
    case TJsonToken::EndObject:
    case TJsonToken::EndArray:
    case TJsonToken::EndConstructor: return TTokenClass::Invalid;
    default: return TTokenClass::Value;
  }
}

const char* WriterStateName(int AState) {
  // The names follow TState's order, which is also the order of the table's columns.
  static const char* const names[] = {"Start", "Property", "ObjectStart", "Object", "ArrayStart",
                                      "Array", "ConstructorStart", "Constructor", "Closed", "Error"};
  return names[AState];
}
}  // namespace

TJsonWriteState TJsonWriter::WriteState() const {
  // Folds the Start states into their container kind, so callers see only Object, Array or
  // Constructor.
  switch (FCurrentState) {
    case TState::Error: return TJsonWriteState::Error;
    case TState::Closed: return TJsonWriteState::Closed;
    case TState::Object:
    case TState::ObjectStart: return TJsonWriteState::Object;
    case TState::Array:
    case TState::ArrayStart: return TJsonWriteState::Array;
    case TState::Constructor:
    case TState::ConstructorStart: return TJsonWriteState::Constructor;
    case TState::Property: return TJsonWriteState::Property;
    case TState::Start: return TJsonWriteState::Start;
  }
  return TJsonWriteState::Error;
}

Integer TJsonWriter::Top() const {
  // The number of open containers: stacked levels plus the current one, or 0 at root. Indentation
  // width and AutoCompleteAll both depend on it.
  auto depth = static_cast<Integer>(FStack.size());
  if (FCurrentPosition.Type != TJsonContainerType::None) ++depth;
  return depth;
}

std::string TJsonWriter::Path() const {
  // The same rule as the reader: just after a start token the new container is not named in the
  // path yet.
  if (FCurrentPosition.Type == TJsonContainerType::None) return std::string();
  bool insideContainer = FCurrentState != TState::ArrayStart && FCurrentState != TState::ConstructorStart &&
                         FCurrentState != TState::ObjectStart;
  return BuildJsonPath(FStack, insideContainer ? &FCurrentPosition : nullptr);
}

void TJsonWriter::RaiseError(const std::string& AMessage) const {
  throw EJsonWriterException::Create(*this, AMessage);
}

void TJsonWriter::Push(TJsonContainerType AType) {
  // Unlike the reader, whole positions, names included, move onto a vector that grows and shrinks.
  // The first container just becomes current.
  if (FCurrentPosition.Type != TJsonContainerType::None) FStack.push_back(std::move(FCurrentPosition));
  FCurrentPosition = TJsonPosition(AType);
}

TJsonContainerType TJsonWriter::Pop() {
  TJsonContainerType old = FCurrentPosition.Type;
  if (!FStack.empty()) {
    FCurrentPosition = std::move(FStack.back());
    FStack.pop_back();
  } else {
    FCurrentPosition = TJsonPosition();
  }
  return old;
}

void TJsonWriter::UpdateScopeWithFinishedValue() {
  if (FCurrentPosition.HasIndex) ++FCurrentPosition.Position;
}

void TJsonWriter::UpdateCurrentState() {
  // After a close, the state returns to the outer container's element state. At root the document
  // is complete, so the state goes back to Start with FRootDone set, and only comments may follow.
  switch (FCurrentPosition.Type) {
    case TJsonContainerType::Object: FCurrentState = TState::Object; break;
    case TJsonContainerType::Array: FCurrentState = TState::Array; break;
    case TJsonContainerType::Constructor: FCurrentState = TState::Constructor; break;
    default:
      FCurrentState = TState::Start;
      FRootDone = true;
      break;
  }
}

void TJsonWriter::AutoComplete(TJsonToken AToken) {
  using S = TState;
  constexpr S E = S::Error;
  // Rows: token class; columns: Start, Property, ObjectStart, Object, ArrayStart, Array,
  // ConstructorStart, Constructor, Closed, Error. A property name needs an open object, a
  // value an open array or a pending property name (or nothing yet: the root value).
  static const S table[6][10] = {
      /* StartObject      */ {S::ObjectStart, S::ObjectStart, E, E, S::ObjectStart, S::ObjectStart, S::ObjectStart, S::ObjectStart, E, E},
      /* StartArray       */ {S::ArrayStart, S::ArrayStart, E, E, S::ArrayStart, S::ArrayStart, S::ArrayStart, S::ArrayStart, E, E},
      /* StartConstructor */ {S::ConstructorStart, S::ConstructorStart, E, E, S::ConstructorStart, S::ConstructorStart, S::ConstructorStart, S::ConstructorStart, E, E},
      /* Property         */ {E, E, S::Property, S::Property, E, E, E, E, E, E},
      /* Comment          */ {S::Start, S::Property, S::ObjectStart, S::Object, S::ArrayStart, S::Array, S::Constructor, S::Constructor, E, E},
      /* Value            */ {S::Start, S::Object, E, E, S::Array, S::Array, S::Constructor, S::Constructor, E, E},
  };
  TTokenClass tokenClass = ClassOf(AToken);
  const auto current = static_cast<int>(FCurrentState);
  // Invalid tokens never index the table, since it has only the six other rows.
  S next = tokenClass == TTokenClass::Invalid ? E : table[static_cast<int>(tokenClass)][current];
  if (next == E)
    RaiseError(std::string("Token ") + TJsonTokenName(AToken) + " in state " + WriterStateName(current) +
               " would result in an invalid JSON object");
  // The table lets Start take a value again, so a second root value is caught here through
  // FRootDone.
  if (FCurrentState == S::Start && FRootDone && tokenClass != TTokenClass::Comment)
    RaiseError(std::string("Token ") + TJsonTokenName(AToken) +
               " would start a second root value: the JSON document is already complete");

  // A comma goes before the token only once the container has an element, so the Start states skip
  // it. Comments never get one, and the value after a comment still gets its comma.
  if ((FCurrentState == S::Object || FCurrentState == S::Array || FCurrentState == S::Constructor) &&
      tokenClass != TTokenClass::Comment)
    WriteValueDelimiter();
  if (FFormatting == TJsonFormatting::Indented) {
    // In Property state the value follows "name:" after a space. Elements of arrays and
    // constructors, and the properties of an object, each start on a new line.
    if (FCurrentState == S::Property) WriteIndentSpace();
    if (FCurrentState == S::Array || FCurrentState == S::ArrayStart || FCurrentState == S::Constructor ||
        FCurrentState == S::ConstructorStart || (tokenClass == TTokenClass::Property && FCurrentState != S::Start))
      WriteIndent();
  }
  // A scalar at root completes the document; a root container completes it in UpdateCurrentState
  // when it closes.
  if (FCurrentState == S::Start && tokenClass == TTokenClass::Value) FRootDone = true;
  FCurrentState = next;
}

void TJsonWriter::AutoCompleteClose(TJsonContainerType AContainer) {
  // Closes only the innermost container and raises on any mismatch, for example WriteEndArray
  // while an object is open.
  if (FCurrentPosition.Type == TJsonContainerType::None) RaiseError("No token to close");
  if (FCurrentPosition.Type != AContainer)
    RaiseError(std::string("Cannot close ") + ContainerName(AContainer) + ": the innermost open container is " +
               ContainerName(FCurrentPosition.Type));
  // A property name without its value gets null.
  if (FCurrentState == TState::Property) WriteNull();
  Pop();
  TJsonToken token = AContainer == TJsonContainerType::Object  ? TJsonToken::EndObject
                     : AContainer == TJsonContainerType::Array ? TJsonToken::EndArray
                                                               : TJsonToken::EndConstructor;
  // Pop changes only the position, so the state is still the closed container's own. An empty
  // container closes on the same line, as "{}". Others close on a new line at the outer indent.
  if (FFormatting == TJsonFormatting::Indented && FCurrentState != TState::ObjectStart &&
      FCurrentState != TState::ArrayStart && FCurrentState != TState::ConstructorStart)
    WriteIndent();
  WriteEndToken(token);
  UpdateCurrentState();
}

void TJsonWriter::AutoCompleteAll() {
  while (Top() > 0) WriteEnd();
}

void TJsonWriter::InternalWriteStart(TJsonToken AToken, TJsonContainerType AContainer) {
  // The index moves before AutoComplete, so the new container counts as the next element of its
  // array and Path shows it.
  UpdateScopeWithFinishedValue();
  AutoComplete(AToken);
  Push(AContainer);
}

void TJsonWriter::InternalWriteEnd(TJsonContainerType AContainer) { AutoCompleteClose(AContainer); }

void TJsonWriter::InternalWritePropertyName(const std::string& AName) {
  // The stored name is what Path shows for this object until the next name is written.
  FCurrentPosition.PropertyName = AName;
  AutoComplete(TJsonToken::PropertyName);
}

void TJsonWriter::InternalWriteValue(TJsonToken AToken) {
  UpdateScopeWithFinishedValue();
  AutoComplete(AToken);
}

void TJsonWriter::InternalWriteComment() { AutoComplete(TJsonToken::Comment); }

void TJsonWriter::WriteStartObject() { InternalWriteStart(TJsonToken::StartObject, TJsonContainerType::Object); }
void TJsonWriter::WriteEndObject() { InternalWriteEnd(TJsonContainerType::Object); }
void TJsonWriter::WriteStartArray() { InternalWriteStart(TJsonToken::StartArray, TJsonContainerType::Array); }
void TJsonWriter::WriteEndArray() { InternalWriteEnd(TJsonContainerType::Array); }
void TJsonWriter::WriteStartConstructor(const std::string&) {
  // The base writer ignores the name; TJsonTextWriter prints it.
  InternalWriteStart(TJsonToken::StartConstructor, TJsonContainerType::Constructor);
}
void TJsonWriter::WriteEndConstructor() { InternalWriteEnd(TJsonContainerType::Constructor); }
void TJsonWriter::WritePropertyName(const std::string& AName) { InternalWritePropertyName(AName); }

void TJsonWriter::WriteEnd() {
  // Any container that is not an object or an array is closed as a constructor.
  if (FCurrentPosition.Type == TJsonContainerType::None) RaiseError("No token to close");
  switch (FCurrentPosition.Type) {
    case TJsonContainerType::Object: WriteEndObject(); break;
    case TJsonContainerType::Array: WriteEndArray(); break;
    default: WriteEndConstructor(); break;
  }
}

// These base versions only run the state and index updates and print nothing. TJsonTextWriter's
// overrides below print the text.
void TJsonWriter::WriteNull() { InternalWriteValue(TJsonToken::Null); }
void TJsonWriter::WriteUndefined() { InternalWriteValue(TJsonToken::Undefined); }
void TJsonWriter::WriteMinKey() { InternalWriteValue(TJsonToken::MinKey); }
void TJsonWriter::WriteMaxKey() { InternalWriteValue(TJsonToken::MaxKey); }
void TJsonWriter::WriteCode(const std::string&) { InternalWriteValue(TJsonToken::String); }
void TJsonWriter::WriteComment(const std::string&) { InternalWriteComment(); }
// The base version changes no state at all: raw text stands outside the token checks.
void TJsonWriter::WriteRaw(const std::string&) {}
void TJsonWriter::WriteRawValue(const std::string&) { InternalWriteValue(TJsonToken::Raw); }

void TJsonWriter::WriteValue(const std::string&) { InternalWriteValue(TJsonToken::String); }
void TJsonWriter::WriteValue(char) { InternalWriteValue(TJsonToken::String); }
void TJsonWriter::WriteValue(Integer) { InternalWriteValue(TJsonToken::Integer); }
void TJsonWriter::WriteValue(Cardinal) { InternalWriteValue(TJsonToken::Integer); }
void TJsonWriter::WriteValue(Int64) { InternalWriteValue(TJsonToken::Integer); }
void TJsonWriter::WriteValue(UInt64) { InternalWriteValue(TJsonToken::Integer); }
void TJsonWriter::WriteValue(Single) { InternalWriteValue(TJsonToken::Float); }
void TJsonWriter::WriteValue(double) { InternalWriteValue(TJsonToken::Float); }
void TJsonWriter::WriteValue(bool) { InternalWriteValue(TJsonToken::Boolean); }
void TJsonWriter::WriteValue(Byte) { InternalWriteValue(TJsonToken::Integer); }
void TJsonWriter::WriteValue(TDateTime) { InternalWriteValue(TJsonToken::Date); }
void TJsonWriter::WriteValue(const TGUID&) { InternalWriteValue(TJsonToken::String); }
void TJsonWriter::WriteValue(const TBytes&, TJsonBinaryType) { InternalWriteValue(TJsonToken::Bytes); }
void TJsonWriter::WriteValue(const TJsonOid&) { InternalWriteValue(TJsonToken::Oid); }
void TJsonWriter::WriteValue(const TJsonRegEx&) { InternalWriteValue(TJsonToken::RegEx); }
void TJsonWriter::WriteValue(const TJsonDBRef&) { InternalWriteValue(TJsonToken::DBRef); }
void TJsonWriter::WriteValue(const TJsonCodeWScope&) { InternalWriteValue(TJsonToken::CodeWScope); }

void TJsonWriter::WriteTokenValue(const TJsonTokenValue& AValue) {
  using K = TJsonTokenValue::TKind;
  switch (AValue.Kind()) {
    case K::Empty: WriteNull(); break;
    case K::String: WriteValue(AValue.AsString()); break;
    case K::Int64: WriteValue(AValue.AsInt64()); break;
    case K::Double: WriteValue(AValue.AsDouble()); break;
    case K::Boolean: WriteValue(AValue.AsBoolean()); break;
    case K::Bytes: WriteValue(AValue.AsBinary().Bytes, AValue.AsBinary().SubType); break;
    case K::DateTime: WriteValue(AValue.AsDateTime()); break;
    case K::Oid: WriteValue(AValue.AsOid()); break;
    case K::RegEx: WriteValue(AValue.AsRegEx()); break;
    case K::DBRef: WriteValue(AValue.AsDBRef()); break;
    case K::CodeWScope: WriteValue(AValue.AsCodeWScope()); break;
  }
}

void TJsonWriter::WriteToken(TJsonToken AToken, const TJsonTokenValue& AValue) {
  // The token kind picks the writer call, and the value must hold the matching alternative,
  // otherwise an As* accessor raises EInvalidCast. For text tokens an empty value is written as an
  // empty string.
  auto text = [&AValue]() { return AValue.IsEmpty() ? std::string() : AValue.AsString(); };
  switch (AToken) {
    case TJsonToken::None: break;
    case TJsonToken::StartObject: WriteStartObject(); break;
    case TJsonToken::StartArray: WriteStartArray(); break;
    case TJsonToken::StartConstructor: WriteStartConstructor(text()); break;
    case TJsonToken::PropertyName: WritePropertyName(text()); break;
    case TJsonToken::Comment: WriteComment(text()); break;
    case TJsonToken::Raw: WriteRawValue(text()); break;
    case TJsonToken::Integer:
      // Stored digits are checked as integer text before being written raw, so only digits and a
      // sign can pass through an Integer token.
      if (IsIntegerDigits(AToken, AValue)) {
        // An integer beyond Int64 is written as its digits.
        if (!IsIntegerText(AValue.AsString()))
          RaiseError("An Integer token cannot hold the text '" + AValue.AsString() + "'");
        WriteRawValue(AValue.AsString());
      } else {
        WriteValue(AValue.AsInt64());
      }
      break;
    case TJsonToken::Float: WriteValue(AValue.AsDouble()); break;
    case TJsonToken::String: WriteValue(text()); break;
    case TJsonToken::Boolean: WriteValue(AValue.AsBoolean()); break;
    case TJsonToken::Null: WriteNull(); break;
    case TJsonToken::Undefined: WriteUndefined(); break;
    case TJsonToken::EndObject: WriteEndObject(); break;
    case TJsonToken::EndArray: WriteEndArray(); break;
    case TJsonToken::EndConstructor: WriteEndConstructor(); break;
    case TJsonToken::Date: WriteValue(AValue.AsDateTime()); break;
    case TJsonToken::Bytes:
      if (AValue.IsEmpty())
        WriteValue(TBytes());
      else
        WriteValue(AValue.AsBinary().Bytes, AValue.AsBinary().SubType);
      break;
    case TJsonToken::Oid: WriteValue(AValue.AsOid()); break;
    case TJsonToken::RegEx: WriteValue(AValue.AsRegEx()); break;
    case TJsonToken::DBRef: WriteValue(AValue.AsDBRef()); break;
    case TJsonToken::CodeWScope: WriteValue(AValue.AsCodeWScope()); break;
    case TJsonToken::MinKey: WriteMinKey(); break;
    case TJsonToken::MaxKey: WriteMaxKey(); break;
    case TJsonToken::Decimal:
      // A numeric Decimal value is written through the double overload; other Decimal values
      // raise.
      if (AValue.Kind() == TJsonTokenValue::TKind::Double || AValue.Kind() == TJsonTokenValue::TKind::Int64)
        WriteValue(AValue.AsDouble());
      else
        RaiseError("A Decimal token without a numeric value cannot be written");
      break;
  }
}

void TJsonWriter::WriteToken(TJsonReader& AReader, bool AWriteChildren) {
  // Copies the reader's current token and, with AWriteChildren, everything up to its matching end,
  // reading the reader forward. A property is copied with its value, and a None token copies the
  // rest of the document.
  TJsonToken token = AReader.TokenType();
  if (token == TJsonToken::PropertyName && AWriteChildren) {
    // A property is copied with its value.
    WritePropertyName(AReader.Value().IsEmpty() ? std::string() : AReader.Value().AsString());
    if (!AReader.Read()) RaiseError("Unexpected end when reading token");
    WriteToken(AReader, true);
    return;
  }
  // The depth of the token's own level: a start token reports its outer depth, so a scalar is
  // taken one deeper. Example: at a root '[' of [1,2], initialDepth is 0. '[', 1, 2 keep the loop
  // going, and ']' (depth 0, minus 1) stops it. A scalar stops after one token.
  const Integer initialDepth = token == TJsonToken::None ? -1
                               : IsStartToken(token)     ? AReader.Depth()
                                                         : AReader.Depth() + 1;
  bool ended = false;
  for (;;) {
    WriteToken(AReader.TokenType(), AReader.Value());
    if (!(AWriteChildren &&
          initialDepth - 1 < AReader.Depth() - (IsEndToken(AReader.TokenType()) ? 1 : 0)))
      break;
    if (!AReader.Read()) {
      ended = true;
      break;
    }
  }
  // Running out of tokens inside the copied value (or, for a whole document, with
  // containers still open) means the source was cut short.
  if (ended && (initialDepth >= 0 || AReader.Depth() > 0)) RaiseError("Unexpected end when reading token");
}

void TJsonWriter::Close() {
  // Closes every open container first. The Closed column of the table then rejects any further
  // token.
  AutoCompleteAll();
  FCurrentState = TState::Closed;
}

void TJsonWriter::Rewind() {
  // Resets the token state only; whatever was already written stays in the output.
  FCurrentState = TState::Start;
  FStack.clear();
  FCurrentPosition = TJsonPosition();
  FRootDone = false;
}

// ---------------------------------------------------------------------------------------
// TJsonTextWriter

TJsonTextWriter::TJsonTextWriter(TTextWriter& AWriter, bool AOwnsWriter)
    : FWriter(&AWriter), FOwnsWriter(AOwnsWriter) {}

TJsonTextWriter::~TJsonTextWriter() {
  // Frees the text writer only when this object owns it.
  if (FOwnsWriter) rtl::Free(FWriter);
}

void TJsonTextWriter::SetTextWriter(TTextWriter& AWriter, bool AOwnsWriter) {
  // The old writer is freed only when it is owned and different, so setting the same writer again
  // never frees it.
  if (FOwnsWriter && FWriter != &AWriter) rtl::Free(FWriter);
  FWriter = &AWriter;
  FOwnsWriter = AOwnsWriter;
}

TTextWriter& TJsonTextWriter::Writer() const {
  if (!FWriter) throw EInvalidOperation("The JSON text writer has no text writer to write to");
  return *FWriter;
}

void TJsonTextWriter::SetIndentation(Integer AValue) {
  // Zero is allowed: indented output then has line breaks but no indent characters.
  if (AValue < 0) throw EArgumentException("Indentation value must be greater than 0");
  FIndentation = AValue;
}

void TJsonTextWriter::SetQuoteChar(char AValue) {
  if (AValue != '"' && AValue != '\'')
    throw EArgumentException("Invalid JavaScript string quote character. Valid quote characters are ' and \"");
  FQuoteChar = AValue;
}

void TJsonTextWriter::Put(std::string_view AText) {
  // The view is copied into the reused FScratch buffer before being passed to Write.
  FScratch.assign(AText);
  Writer().Write(FScratch);
}

const std::string& TJsonTextWriter::Quote(std::string_view AText) {
  // Returns FQuoted, which stays valid until the next Quote call or WritePropertyName.
  FQuoted.clear();
  JSONEscapeString(FQuoted, AText, FQuoteChar, FStringEscapeHandling);
  return FQuoted;
}

void TJsonTextWriter::WriteQuoted(TJsonToken AToken, std::string_view AText) {
  // The text is escaped before the state step. That step writes its comma and indent through
  // FScratch, so FQuoted is intact when the value is written after them.
  const std::string& quoted = Quote(AText);
  InternalWriteValue(AToken);
  Writer().Write(quoted);
}

void TJsonTextWriter::WriteScalar(TJsonToken AToken, std::string_view AText) {
  InternalWriteValue(AToken);
  Put(AText);
}

void TJsonTextWriter::WriteEndToken(TJsonToken AToken) {
  switch (AToken) {
    case TJsonToken::EndObject: Put("}"); break;
    case TJsonToken::EndArray: Put("]"); break;
    case TJsonToken::EndConstructor: Put(")"); break;
    default: RaiseError(std::string("Invalid end token: ") + TJsonTokenName(AToken));
  }
}

void TJsonTextWriter::WriteIndent() {
  // Always CRLF, then Top() times FIndentation indent characters. With Top 2 and indentation 2
  // that is four characters after the line break.
  FScratch.assign("\r\n");
  FScratch.append(static_cast<std::size_t>(Top()) * static_cast<std::size_t>(FIndentation), FIndentChar);
  Writer().Write(FScratch);
}

void TJsonTextWriter::WriteValueDelimiter() { Put(","); }
void TJsonTextWriter::WriteIndentSpace() { Put(" "); }

void TJsonTextWriter::WriteStartObject() {
  TJsonWriter::WriteStartObject();
  Put("{");
}

void TJsonTextWriter::WriteStartArray() {
  TJsonWriter::WriteStartArray();
  Put("[");
}

void TJsonTextWriter::WriteStartConstructor(const std::string& AName) {
  TJsonWriter::WriteStartConstructor(AName);
  Put("new " + AName + "(");
}

void TJsonTextWriter::WritePropertyName(const std::string& AName) {
  // The name text is built in FQuoted before the state step and written after it, so the comma and
  // indent come first. An unquoted name is written exactly as given.
  if (FQuoteName) {
    Quote(AName);
    FQuoted += ':';
  } else {
    FQuoted = AName + ":";
  }
  InternalWritePropertyName(AName);
  Writer().Write(FQuoted);
}

void TJsonTextWriter::WriteNull() { WriteScalar(TJsonToken::Null, "null"); }
void TJsonTextWriter::WriteUndefined() { WriteScalar(TJsonToken::Undefined, "undefined"); }

void TJsonTextWriter::WriteMinKey() {
  // Written as the object {"$minKey":1} through the public calls, so each part goes through the
  // state checks; WriteMaxKey does the same with "$maxKey".
  WriteStartObject();
  WritePropertyName("$minKey");
  WriteValue(Integer(1));
  WriteEndObject();
}

void TJsonTextWriter::WriteMaxKey() {
  WriteStartObject();
  WritePropertyName("$maxKey");
  WriteValue(Integer(1));
  WriteEndObject();
}

void TJsonTextWriter::WriteCode(const std::string& ACode) { WriteQuoted(TJsonToken::String, ACode); }

void TJsonTextWriter::WriteComment(const std::string& AText) {
  // Always written as a block comment; text holding the terminator would end it early, so it
  // raises.
  if (AText.find("*/") != std::string::npos) RaiseError("A comment cannot contain \"*/\"");
  InternalWriteComment();
  Put("/*" + AText + "*/");
}

// No comma, indent or state change is written, so the caller must keep the output valid JSON.
void TJsonTextWriter::WriteRaw(const std::string& AJson) { Put(AJson); }

void TJsonTextWriter::WriteRawValue(const std::string& AJson) { WriteScalar(TJsonToken::Raw, AJson); }

void TJsonTextWriter::WriteValue(const std::string& AValue) {
  // With EmptyValueHandling set to Null, an empty string is written as null instead of "".
  if (AValue.empty() && EmptyValueHandling() == TJsonEmptyValueHandling::Null) {
    WriteNull();
    return;
  }
  WriteQuoted(TJsonToken::String, AValue);
}

void TJsonTextWriter::WriteValue(char AValue) { WriteValue(std::string(1, AValue)); }
void TJsonTextWriter::WriteValue(Integer AValue) { WriteScalar(TJsonToken::Integer, IntToStr(AValue)); }
void TJsonTextWriter::WriteValue(Cardinal AValue) { WriteScalar(TJsonToken::Integer, UIntToStr(AValue)); }
void TJsonTextWriter::WriteValue(Int64 AValue) { WriteScalar(TJsonToken::Integer, IntToStr(AValue)); }
void TJsonTextWriter::WriteValue(UInt64 AValue) { WriteScalar(TJsonToken::Integer, UIntToStr(AValue)); }
void TJsonTextWriter::WriteValue(Byte AValue) { WriteScalar(TJsonToken::Integer, UIntToStr(AValue)); }
void TJsonTextWriter::WriteValue(bool AValue) { WriteScalar(TJsonToken::Boolean, AValue ? "true" : "false"); }
// NaN and the infinities come out as the bare words NaN, Infinity and -Infinity, which this file's
// reader parses back.
void TJsonTextWriter::WriteValue(double AValue) { WriteScalar(TJsonToken::Float, DoubleText(AValue)); }

void TJsonTextWriter::WriteValue(Single AValue) {
  if (!std::isfinite(AValue)) {
    WriteValue(static_cast<double>(AValue));
    return;
  }
  // The fewest digits that read back as the same Single: 0.1f is written "0.1".
  const TFormatSettings& fs = InvariantSettings();
  std::string text;
  // Tries 7, 8 and then 9 significant digits. Nine is enough for any finite float, so the last
  // pass serves as the fallback.
  for (int precision = 7; precision <= 9; ++precision) {
    text = FloatToStrF(static_cast<double>(AValue), TFloatFormat::ffGeneral, precision, 0, fs);
    float back = 0;
    if (TryStrToFloat(text, back, fs) && back == AValue) break;
  }
  // General-format text that is not valid JSON number syntax is replaced by the double's
  // JSONFloatToStr text.
  if (!IsJSONNumberText(text)) text = JSONFloatToStr(static_cast<double>(AValue));
  WriteScalar(TJsonToken::Float, text);
}

// Dates are written as quoted ISO text; this file's reader reads them back as String tokens.
void TJsonTextWriter::WriteValue(TDateTime AValue) { WriteQuoted(TJsonToken::Date, DateTimeToIso(AValue)); }

void TJsonTextWriter::WriteValue(const TGUID& AValue) { WriteQuoted(TJsonToken::String, GUIDToString(AValue)); }

void TJsonTextWriter::WriteValue(const TBytes& AValue, TJsonBinaryType ABinaryType) {
  // Generic binary data is written as a Base64 string. Any other subtype becomes
  // {"$binary":...,"$type":"xx"} with two lowercase hex digits, so subtype 5 gives "05".
  if (AValue.empty() && EmptyValueHandling() == TJsonEmptyValueHandling::Null) {
    WriteNull();
    return;
  }
  if (ABinaryType == TJsonBinaryType::Generic) {
    WriteQuoted(TJsonToken::Bytes, Base64Encode(AValue));
    return;
  }
  auto subtype = static_cast<unsigned>(ABinaryType);
  WriteStartObject();
  WritePropertyName("$binary");
  WriteValue(Base64Encode(AValue));
  WritePropertyName("$type");
  WriteValue(std::string{HexDigitsLower[subtype >> 4], HexDigitsLower[subtype & 15]});
  WriteEndObject();
}

void TJsonTextWriter::WriteValue(const TJsonOid& AValue) {
  // The identifier becomes {"$oid":"<24 hex>"}; the DBRef writer below nests this same object for
  // its $id.
  WriteStartObject();
  WritePropertyName("$oid");
  WriteValue(AValue.AsString());
  WriteEndObject();
}

void TJsonTextWriter::WriteValue(const TJsonRegEx& AValue) {
  WriteStartObject();
  WritePropertyName("$regex");
  WriteValue(AValue.Expression);
  WritePropertyName("$options");
  WriteValue(AValue.Options);
  WriteEndObject();
}

void TJsonTextWriter::WriteValue(const TJsonDBRef& AValue) {
  WriteStartObject();
  WritePropertyName("$ref");
  WriteValue(AValue.Ref);
  WritePropertyName("$id");
  WriteValue(AValue.Id);
  WriteEndObject();
}

void TJsonTextWriter::WriteValue(const TJsonCodeWScope& AValue) {
  WriteStartObject();
  WritePropertyName("$code");
  WriteValue(AValue.Code);
  WritePropertyName("$scope");
  WriteStartObject();
  // Scope members are written by their value kind through WriteTokenValue, inside a nested $scope
  // object.
  for (const auto& [name, value] : AValue.Scope) {
    WritePropertyName(name);
    WriteTokenValue(value);
  }
  WriteEndObject();
  WriteEndObject();
}

void TJsonTextWriter::Flush() { Writer().Flush(); }

void TJsonTextWriter::Close() {
  // Completes all containers, then flushes; the text writer itself is not freed here.
  TJsonWriter::Close();
  Writer().Flush();
}

// ---------------------------------------------------------------------------------------
// Document adapters

TJSONValue* ReadJSONValueFrom(TJsonReader& AReader) {
  // Builds one TJSONValue tree starting at the reader's current token and returns it; the caller
  // takes ownership, and nullptr means no content was left. Leading None, comment and
  // property-name tokens are skipped. The reader is left on the value's last token.
  auto skipToContent = [&AReader]() {
    while (AReader.TokenType() == TJsonToken::None || AReader.TokenType() == TJsonToken::Comment ||
           AReader.TokenType() == TJsonToken::PropertyName) {
      if (!AReader.Read()) return false;
    }
    return true;
  };
  if (!skipToContent()) return nullptr;

  TOwned<TJSONValue> root;
  std::vector<TJSONValue*> stack;  // open containers, owned through root
  std::string name;
  // The first value becomes the root. Later values go to the innermost open container, under the
  // last property name if that container is an object. Only objects and arrays are ever pushed, so
  // anything that is not an object is an array.
  auto attach = [&](TJSONValue* AValue) {
    TOwned<TJSONValue> value(AValue);
    if (stack.empty()) {
      root = std::move(value);
      return;
    }
    if (auto* object = dynamic_cast<TJSONObject*>(stack.back()))
      object->AddPair(name, value.release());
    else
      static_cast<TJSONArray*>(stack.back())->AddElement(value.release());
  };
  auto fail = [&AReader](const std::string& AMessage) {
    throw EJSONException(AMessage + " Path '" + AReader.Path() + "'.");
  };

  for (;;) {
    TJsonToken token = AReader.TokenType();
    bool completed = false;
    switch (token) {
      case TJsonToken::Comment:
        break;
      case TJsonToken::PropertyName:
        // The name is kept until the next attached value uses it.
        name = AReader.StringValue();
        break;
      case TJsonToken::StartObject:
      case TJsonToken::StartArray: {
        TJSONValue* container =
            token == TJsonToken::StartObject ? static_cast<TJSONValue*>(new TJSONObject()) : new TJSONArray();
        attach(container);
        stack.push_back(container);
        break;
      }
      case TJsonToken::EndObject:
      case TJsonToken::EndArray:
        if (stack.empty()) fail(std::string("Unexpected token ") + TJsonTokenName(token) + " while building a JSON value.");
        stack.pop_back();
        // completed is true only for the root's own end token, or for a root scalar, so the build
        // ends without reading past the value.
        completed = stack.empty();
        break;
      case TJsonToken::Integer: {
        const TJsonTokenValue& value = AReader.Value();
        if (IsIntegerDigits(token, value)) {
          if (!IsIntegerText(value.AsString())) fail("The Integer token '" + value.AsString() + "' is no integer.");
          // Digits beyond Int64 are kept as the number's text, so no precision is lost.
          attach(new TJSONNumber(value.AsString()));
        } else {
          attach(new TJSONNumber(value.AsInt64()));
        }
        completed = stack.empty();
        break;
      }
      case TJsonToken::Float: {
        double d = AReader.DoubleValue();
        // NaN and the infinities can't be stored in the tree, so they raise.
        if (!std::isfinite(d)) fail("The number " + DoubleText(d) + " has no JSON document value.");
        // A float stays a float in the document's text: 1.0 must not come back as the integer 1.
        attach(new TJSONNumber(FloatKindText(d)));
        completed = stack.empty();
        break;
      }
      case TJsonToken::String:
        attach(new TJSONString(std::string(AReader.StringValue())));
        completed = stack.empty();
        break;
      case TJsonToken::Boolean:
        attach(AReader.BooleanValue() ? static_cast<TJSONValue*>(new TJSONTrue()) : new TJSONFalse());
        completed = stack.empty();
        break;
      case TJsonToken::Null:
        attach(new TJSONNull());
        completed = stack.empty();
        break;
      case TJsonToken::Raw:
        // Raw JSON text is parsed into a value of its own and attached like any other value.
        attach(TJSONObject::ParseJSONValue(std::string(AReader.StringValue()), true, true));
        completed = stack.empty();
        break;
      default:
        // Undefined, constructors and the extended kinds such as Date, Bytes or Oid have no tree
        // value and raise.
        fail(std::string("The token ") + TJsonTokenName(token) + " cannot be converted to a JSON document value.");
    }
    if (completed) return root.release();
    // Running out of tokens before the value is complete raises with the reader's path.
    if (!AReader.Read()) fail("Unexpected end of the tokens while building a JSON value.");
  }
}

void WriteJSONValueTo(TJsonWriter& AWriter, const TJSONValue* AValue, bool AKeepNumberText) {
  // Writes a tree through an explicit stack of frames instead of recursion. Each frame holds an
  // array or object and the index of its next item; a finished frame pops and writes its end. With
  // AKeepNumberText, number texts are written raw. Otherwise integer text that fits Int64 is
  // written as Int64 and everything else as a double.
  if (!AValue) throw EArgumentNilException("A JSON value must not be nil");
  struct TFrame {
    const TJSONArray* Array;
    const TJSONObject* Object;
    std::size_t Index;
  };
  std::vector<TFrame> stack;
  auto emit = [&](const TJSONValue* AItem) {
    if (auto* object = dynamic_cast<const TJSONObject*>(AItem)) {
      AWriter.WriteStartObject();
      stack.push_back({nullptr, object, 0});
    } else if (auto* array = dynamic_cast<const TJSONArray*>(AItem)) {
      AWriter.WriteStartArray();
      stack.push_back({array, nullptr, 0});
    } else if (auto* number = dynamic_cast<const TJSONNumber*>(AItem)) {
      const std::string& text = number->Text();
      if (AKeepNumberText) {
        AWriter.WriteRawValue(text);
      } else {
        Int64 i = 0;
        if (text.find_first_of(".eE") == std::string::npos && TryStrToInt64(text, i))
          AWriter.WriteValue(i);
        else
          AWriter.WriteValue(number->AsDouble());
      }
    } else if (auto* string = dynamic_cast<const TJSONString*>(AItem)) {
      AWriter.WriteValue(string->Text());
    } else if (auto* boolean = dynamic_cast<const TJSONBool*>(AItem)) {
      AWriter.WriteValue(boolean->AsBoolean());
    } else if (AItem->Null()) {
      AWriter.WriteNull();
    } else {
      throw EJSONException("Unexpected JSON value class " + AItem->ClassName());
    }
  };
  emit(AValue);
  while (!stack.empty()) {
    // top refers into the vector, and emit may reallocate it, so each branch uses top only before
    // calling emit.
    TFrame& top = stack.back();
    if (top.Array) {
      if (top.Index < static_cast<std::size_t>(top.Array->Count())) {
        const TJSONValue* item = top.Array->Items(static_cast<Integer>(top.Index++));
        emit(item);  // may grow the stack: top is not used after this
      } else {
        stack.pop_back();
        AWriter.WriteEndArray();
      }
    } else {
      if (top.Index < static_cast<std::size_t>(top.Object->Count())) {
        const TJSONPair* pair = top.Object->Pairs(static_cast<Integer>(top.Index++));
        AWriter.WritePropertyName(pair->Name());
        emit(pair->JsonValue());
      } else {
        stack.pop_back();
        AWriter.WriteEndObject();
      }
    }
  }
}

namespace {

// A text writer that appends to a string.
class TJSONTextSink : public TTextWriter {
  NV_CLASS(TJSONTextSink, TTextWriter)
 public:
  explicit TJSONTextSink(std::string& AOutput) : FOutput(AOutput) {}
  using TTextWriter::Write;
  void Write(const std::string& AText) override { FOutput += AText; }

 private:
  // A reference: the target string must outlive the sink.
  std::string& FOutput;
};

NV_IMPLEMENT_CLASS(TJSONTextSink, "System.JSON.Readers")

}  // namespace

std::string JSONValueToText(const TJSONValue* AValue, TJsonFormatting AFormatting,
                            TJsonStringEscapeHandling AEscapeHandling, Integer AIndentation) {
  std::string result;
  TJSONTextSink sink(result);
  TJsonTextWriter writer(sink);
  writer.SetFormatting(AFormatting);
  writer.SetIndentation(AIndentation);
  writer.SetStringEscapeHandling(AEscapeHandling);
  WriteJSONValueTo(writer, AValue, true);
  return result;
}

}  // namespace rtl
