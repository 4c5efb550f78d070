/*
 * Implements a JSON value tree and its parser. Nodes own their children through raw pointers.
 * Destructors hand descendants to FreeNodes through DetachChildren, and TJSONTree clones with an
 * explicit frame stack, so freeing and copying never recurse however deep the tree is. Numbers are
 * kept as their JSON text and converted on demand with invariant format settings. TJSONParser
 * reads the text in one pass, keeping a stack of open containers and a parallel path stack used
 * only in error messages. It attaches each finished value to the innermost container.
 * ParseJSONValue and Parse wrap the parser for strings and byte ranges; on a parse error they
 * either raise EJSONParseException with offset, line and position, or they report failure through
 * nil or a negative result.
 */
#include "rtl/Json.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "rtl/Encoding.h"
#include "rtl/Format.h"
#include "rtl/JsonReaders.h"

namespace rtl {

NV_IMPLEMENT_CLASS(EJSONException, "System.JSON")
NV_IMPLEMENT_CLASS(EJSONPathException, "System.JSON")
NV_IMPLEMENT_CLASS(EJSONParseException, "System.JSON")
NV_IMPLEMENT_CLASS(TJSONAncestor, "System.JSON")
NV_IMPLEMENT_CLASS(TJSONValue, "System.JSON")
NV_IMPLEMENT_CLASS(TJSONString, "System.JSON")
NV_IMPLEMENT_CLASS(TJSONNumber, "System.JSON")
NV_IMPLEMENT_CLASS(TJSONBool, "System.JSON")
NV_IMPLEMENT_CLASS(TJSONTrue, "System.JSON")
NV_IMPLEMENT_CLASS(TJSONFalse, "System.JSON")
NV_IMPLEMENT_CLASS(TJSONNull, "System.JSON")
NV_IMPLEMENT_CLASS(TJSONArray, "System.JSON")
NV_IMPLEMENT_CLASS(TJSONPair, "System.JSON")
NV_IMPLEMENT_CLASS(TJSONObject, "System.JSON")

EJSONParseException::EJSONParseException(const std::string& AMessage, Integer AOffset, Integer ALine,
                                         Integer APosition, std::string APath)
    : EJSONException(AMessage), FOffset(AOffset), FLine(ALine), FPosition(APosition), FPath(std::move(APath)) {}

namespace {

// Numbers are always written and read with a point, whatever the process's settings say.
const TFormatSettings& InvariantSettings() {
  // A function-local static is initialized once, on first use, and then shared by every caller.
  static const TFormatSettings settings = TFormatSettings::Invariant();
  return settings;
}

using TOwnedValue = TOwned<TJSONValue>;

}  // namespace

// ---------------------------------------------------------------------------------------
// Numbers as text

bool IsJSONNumberText(std::string_view AText) {
  // Follows the JSON number grammar: an optional minus, then either a single 0 or digits, an
  // optional fraction with at least one digit, and an optional signed exponent. "-0.5e+3" passes;
  // "1.", "+1", ".5" and the empty text fail.
  std::size_t i = 0;
  const std::size_t n = AText.size();
  auto digit = [&](std::size_t k) { return k < n && AText[k] >= '0' && AText[k] <= '9'; };
  if (i < n && AText[i] == '-') ++i;
  if (!digit(i)) return false;
  // Only one leading zero is consumed, so "012" stops at index 1 and fails the final check.
  if (AText[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && AText[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (AText[i] == 'e' || AText[i] == 'E')) {
    ++i;
    if (i < n && (AText[i] == '+' || AText[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  // The whole text must be consumed, so trailing spaces or letters fail.
  return i == n;
}

std::string JSONFloatToStr(double AValue) {
  // NaN and the infinities have no JSON form, so they raise instead of producing text.
  if (!std::isfinite(AValue))
    throw EJSONException("The value " + FloatToStr(AValue, InvariantSettings()) + " has no JSON number text");
  const TFormatSettings& fs = InvariantSettings();
  // 15 digits give the short texts people expect (0.1, not 0.10000000000000001); the
  // longer forms are only taken for values that 15 digits would change.
  std::string text = FloatToStr(AValue, fs);
  double back = 0;
  // Tries 16 and then 17 digits only while the current text does not parse back to exactly AValue.
  // For example, 0.1 round-trips at once, so the loop body never runs.
  for (int precision = 16; !(TryStrToFloat(text, back, fs) && back == AValue) && precision <= 17; ++precision)
    text = FloatToStrF(AValue, TFloatFormat::ffGeneral, precision, 0, fs);
  // Checked after formatting, so that a formatted text outside the JSON grammar raises instead of
  // being written out.
  if (!IsJSONNumberText(text)) throw EJSONException("Number text '" + text + "' is not valid JSON");
  return text;
}

// ---------------------------------------------------------------------------------------
// Tree helpers: copying and freeing without recursion, so that a deep tree built by code
// cannot exhaust the stack.

namespace detail {

// CloneValue copies depth-first. Each frame holds a source container, its still-empty copy and the
// index of the next child to copy. Scalars are copied whole, while containers are created empty
// and pushed so that their children are filled in later.
class TJSONTree {
 public:
  static TJSONValue* CloneValue(const TJSONValue* ASource) {
    if (!ASource) return nullptr;
    struct TFrame {
      const TJSONValue* Source;
      TJSONValue* Target;
      std::size_t Index;
    };
    // The root stays owned until the end, and every copy is attached under it before the next
    // step, so an exception midway frees the partial tree.
    TOwnedValue root(ShallowCopy(ASource));
    std::vector<TFrame> stack;
    if (IsContainer(ASource)) stack.push_back({ASource, root.get(), 0});
    while (!stack.empty()) {
      // top refers into the stack and is used only before the push_back at the end of each branch,
      // which may reallocate the stack.
      TFrame& top = stack.back();
      const TJSONValue* child = nullptr;
      if (auto* srcArray = dynamic_cast<const TJSONArray*>(top.Source)) {
        if (top.Index >= srcArray->FItems.size()) {
          stack.pop_back();
          continue;
        }
        // The index advances before the copy, so a frame that is popped and resumed continues at
        // the next child.
        child = srcArray->FItems[top.Index++];
        TOwnedValue copy(ShallowCopy(child));
        TJSONValue* raw = copy.get();
        static_cast<TJSONArray*>(top.Target)->FItems.push_back(raw);
        // Ownership is released only after push_back succeeded; if push_back throws, copy still
        // frees the value.
        copy.release();
        if (IsContainer(child)) stack.push_back({child, raw, 0});
      } else {
        // Only arrays and objects are ever pushed, so anything that is not an array is an object.
        auto* srcObject = static_cast<const TJSONObject*>(top.Source);
        if (top.Index >= srcObject->FPairs.size()) {
          stack.pop_back();
          continue;
        }
        const TJSONPair* pair = srcObject->FPairs[top.Index++];
        child = pair->FValue;
        auto* target = static_cast<TJSONObject*>(top.Target);
        TOwnedValue valueCopy(ShallowCopy(child));
        TJSONValue* raw = valueCopy.get();
        // The pair's memory is allocated before its arguments are evaluated, so the
        // value is never lost between the two.
        auto* copy = new TJSONPair(pair->Name(), valueCopy.release());
        // The new pair owns the value copy, so freeing it on a failed push_back frees both.
        try {
          target->FPairs.push_back(copy);
        } catch (...) {
          copy->Free();
          throw;
        }
        if (IsContainer(child)) stack.push_back({child, raw, 0});
      }
    }
    return root.release();
  }

 private:
  static bool IsContainer(const TJSONValue* AValue) {
    return dynamic_cast<const TJSONArray*>(AValue) || dynamic_cast<const TJSONObject*>(AValue);
  }
  // Containers come back empty (CloneValue fills them); other values are cloned whole.
  static TJSONValue* ShallowCopy(const TJSONValue* AValue) {
    if (dynamic_cast<const TJSONArray*>(AValue)) return new TJSONArray();
    if (dynamic_cast<const TJSONObject*>(AValue)) return new TJSONObject();
    return AValue->Clone();
  }
};

}  // namespace detail

// Drains a work list: each node moves its children onto the list and is then freed with nothing
// left inside, so freeing never nests. For [[1]], the outer array's destructor passes the inner
// array here, the inner array gives up 1, and then each is freed in turn. Null entries are
// skipped.
void TJSONAncestor::FreeNodes(std::vector<TJSONAncestor*> ANodes) {
  while (!ANodes.empty()) {
    TJSONAncestor* node = ANodes.back();
    ANodes.pop_back();
    if (!node) continue;
    node->DetachChildren(ANodes);
    node->Free();
  }
}

TBytes TJSONAncestor::ToBytes() const {
  std::string text = ToString();
  return TBytes(text.begin(), text.end());
}

Integer TJSONAncestor::ToBytes(TBytes& AData, Integer AOffset) const {
  if (AOffset < 0) throw EArgumentOutOfRangeException("Offset out of range");
  std::string text = ToString();
  std::size_t end = static_cast<std::size_t>(AOffset) + text.size();
  // The end offset must still fit an Integer, because it is the return value.
  if (end > static_cast<std::size_t>(std::numeric_limits<Integer>::max()))
    throw EArgumentOutOfRangeException("JSON text too long for a byte array offset");
  if (AData.size() < end) AData.resize(end);
  std::memcpy(AData.data() + AOffset, text.data(), text.size());
  return static_cast<Integer>(end);
}

Integer TJSONAncestor::EstimatedByteSize() const {
  // The whole text is built only to be counted, and results beyond the Integer range are clamped
  // to its maximum.
  std::size_t size = ToString().size();
  if (size > static_cast<std::size_t>(std::numeric_limits<Integer>::max()))
    return std::numeric_limits<Integer>::max();
  return static_cast<Integer>(size);
}

// ---------------------------------------------------------------------------------------
// TJSONValue

std::string TJSONValue::ToString() const {
  return JSONValueToText(this, TJsonFormatting::None, TJsonStringEscapeHandling::Default);
}

std::string TJSONValue::ToJSON() const {
  // Differs from ToString only in escaping non-ASCII characters.
  return JSONValueToText(this, TJsonFormatting::None, TJsonStringEscapeHandling::EscapeNonAscii);
}

std::string TJSONValue::Format(Integer AIndentation) const {
  return JSONValueToText(this, TJsonFormatting::Indented, TJsonStringEscapeHandling::Default, AIndentation);
}

namespace {

[[noreturn]] void RaiseBadPath(std::string_view APath, const char* AWhy) {
  throw EJSONPathException("Invalid JSON path '" + std::string(APath) + "': " + AWhy);
}

}  // namespace

// Path steps are plain member names separated by '.', "[n]" array indices, or names quoted with '
// or " in brackets, for example "a.b[2]['x.y']". A path that leads nowhere gives nil, and a
// malformed path raises EJSONPathException. An empty path returns this value.
TJSONValue* TJSONValue::FindValue(std::string_view APath) const {
  // Constness of the tree is shallow: the value itself is handed out like its children.
  TJSONValue* current = const_cast<TJSONValue*>(this);
  std::size_t i = 0;
  const std::size_t n = APath.size();
  bool first = true;
  // Every step is checked for syntax even after the value is gone, so that a malformed
  // path always raises.
  bool found = true;
  while (i < n) {
    std::string name;
    bool isIndex = false;
    std::size_t index = 0;
    if (APath[i] == '[') {
      ++i;
      if (i < n && (APath[i] == '\'' || APath[i] == '"')) {
        char quote = APath[i++];
        // A quoted name runs to the next quote of the same kind, with no escapes, so it may
        // contain '.' and '['.
        std::size_t close = APath.find(quote, i);
        if (close == std::string_view::npos) RaiseBadPath(APath, "unterminated quoted name");
        name.assign(APath.substr(i, close - i));
        i = close + 1;
      } else {
        std::size_t start = i;
        while (i < n && APath[i] >= '0' && APath[i] <= '9') {
          // Checked before multiplying, so an index whose next digit would wrap size_t raises
          // instead of wrapping.
          if (index > (std::numeric_limits<std::size_t>::max() - 9) / 10) RaiseBadPath(APath, "index too large");
          index = index * 10 + static_cast<std::size_t>(APath[i] - '0');
          ++i;
        }
        if (i == start) RaiseBadPath(APath, "expected an index or a quoted name in brackets");
        isIndex = true;
      }
      if (i >= n || APath[i] != ']') RaiseBadPath(APath, "expected ']'");
      ++i;
    } else {
      // Only the first step may be an unbracketed name without a leading '.', so ".a" and "a[0]b"
      // both raise.
      if (APath[i] == '.') {
        if (first) RaiseBadPath(APath, "a path cannot start with '.'");
        ++i;
      } else if (!first) {
        RaiseBadPath(APath, "expected '.' or '['");
      }
      std::size_t start = i;
      while (i < n && APath[i] != '.' && APath[i] != '[') ++i;
      if (i == start) RaiseBadPath(APath, "empty member name");
      name.assign(APath.substr(start, i - start));
    }
    first = false;
    // After a miss the remaining steps are still parsed, only for their syntax.
    if (!found) continue;
    if (isIndex) {
      auto* array = dynamic_cast<TJSONArray*>(current);
      // An index past the end means "not found", not the exception that Items would raise.
      if (!array || index >= static_cast<std::size_t>(array->Count())) {
        found = false;
        continue;
      }
      current = array->Items(static_cast<Integer>(index));
    } else {
      auto* object = dynamic_cast<TJSONObject*>(current);
      // A name step on a non-object also means "not found"; with duplicate names, GetValue returns
      // the first match.
      current = object ? object->GetValue(name) : nullptr;
      if (!current) found = false;
    }
  }
  return found ? current : nullptr;
}

bool TJSONValue::TryGetValue(std::string_view APath, TJSONValue*& AValue) const {
  // A malformed path still raises here; only a path that leads nowhere gives false.
  AValue = FindValue(APath);
  return AValue != nullptr;
}

bool TJSONValue::TryConvert(const TJSONValue* AValue, std::string& AResult) {
  // TJSONNumber derives from TJSONString, so numbers also convert to their JSON text here.
  if (auto* s = dynamic_cast<const TJSONString*>(AValue)) {
    AResult = s->Text();
    return true;
  }
  if (auto* b = dynamic_cast<const TJSONBool*>(AValue)) {
    AResult = b->Value();
    return true;
  }
  return false;
}

namespace {
template <class T, class F>
bool TryNumber(const TJSONValue* AValue, T& AResult, F AConvert) {
  auto* number = dynamic_cast<const TJSONNumber*>(AValue);
  if (!number) return false;
  try {
    AResult = AConvert(*number);
    return true;
  } catch (const EConvertError&) {
    return false;
  }
}
}  // namespace

bool TJSONValue::TryConvert(const TJSONValue* AValue, Integer& AResult) {
  return TryNumber(AValue, AResult, [](const TJSONNumber& n) { return n.AsInt(); });
}
bool TJSONValue::TryConvert(const TJSONValue* AValue, Int64& AResult) {
  return TryNumber(AValue, AResult, [](const TJSONNumber& n) { return n.AsInt64(); });
}
bool TJSONValue::TryConvert(const TJSONValue* AValue, UInt64& AResult) {
  return TryNumber(AValue, AResult, [](const TJSONNumber& n) { return n.AsUInt64(); });
}
bool TJSONValue::TryConvert(const TJSONValue* AValue, double& AResult) {
  return TryNumber(AValue, AResult, [](const TJSONNumber& n) { return n.AsDouble(); });
}
bool TJSONValue::TryConvert(const TJSONValue* AValue, bool& AResult) {
  if (auto* b = dynamic_cast<const TJSONBool*>(AValue)) {
    AResult = b->AsBoolean();
    return true;
  }
  return false;
}

void TJSONValue::RaiseNotFound(std::string_view APath) {
  throw EJSONException("Value '" + std::string(APath) + "' not found");
}

void TJSONValue::RaiseNoConversion(std::string_view APath, const TJSONValue* AValue) {
  throw EJSONException("Conversion from " + AValue->ClassName() + " to the requested type is not supported (path '" +
                       std::string(APath) + "')");
}

// ---------------------------------------------------------------------------------------
// Scalars

TJSONString* TJSONString::Clone() const { return new TJSONString(FValue); }

// Rejects any text outside the JSON grammar, such as "01", "+1" or "1.", with EJSONException.
TJSONNumber::TJSONNumber(const std::string& AText) : TJSONString(AText) {
  if (!IsJSONNumberText(AText)) throw EJSONException("'" + AText + "' is not a valid JSON number");
}
// Non-finite values raise in JSONFloatToStr, before any node exists.
TJSONNumber::TJSONNumber(double AValue) : TJSONString(JSONFloatToStr(AValue)) {}
TJSONNumber::TJSONNumber(Integer AValue) : TJSONString(IntToStr(AValue)) {}
TJSONNumber::TJSONNumber(Cardinal AValue) : TJSONString(UIntToStr(AValue)) {}
TJSONNumber::TJSONNumber(Int64 AValue) : TJSONString(IntToStr(AValue)) {}
TJSONNumber::TJSONNumber(UInt64 AValue) : TJSONString(UIntToStr(AValue)) {}

// A text without '.', 'e' or 'E' is integral; "1e2" is not, so it goes through the double path.
bool TJSONNumber::IsIntegralText() const { return FValue.find_first_of(".eE") == std::string::npos; }

double TJSONNumber::AsDouble() const { return StrToFloat(FValue, InvariantSettings()); }

namespace {
// The truncated value of a number text with a fraction or an exponent; outside T's range
// it is a conversion error.
template <class T>
T TruncatedInRange(const std::string& AText, double AValue) {
  // Truncates toward zero: "2.7" gives 2 and "-1.5" gives -1. For Integer, "3e9" truncates to
  // 3000000000, which is at least 2^31 and raises.
  double t = std::trunc(AValue);
  // The bounds as doubles: 2^31, 2^63 and 2^64 are exact, so ">= high" excludes them.
  constexpr double low = static_cast<double>(std::numeric_limits<T>::min());
  // For unsigned T, the maximum itself would round up when converted to double; max/2+1 is 2^63
  // exactly, and doubling it gives 2^64 without rounding.
  constexpr double high = std::numeric_limits<T>::is_signed
                              ? -static_cast<double>(std::numeric_limits<T>::min())
                              : 2.0 * static_cast<double>(std::numeric_limits<T>::max() / 2 + 1);
  // Written as a negated test so that infinity, as from "1e400", fails as well.
  if (!(t >= low && t < high)) throw EConvertError("'" + AText + "' is not a valid integer value");
  return static_cast<T>(t);
}
}  // namespace

Integer TJSONNumber::AsInt() const {
  // Integral text is converted directly, so 64-bit values keep digits that a double would lose.
  if (IsIntegralText()) return StrToInt(FValue);
  return TruncatedInRange<Integer>(FValue, AsDouble());
}

Int64 TJSONNumber::AsInt64() const {
  if (IsIntegralText()) return StrToInt64(FValue);
  return TruncatedInRange<Int64>(FValue, AsDouble());
}

UInt64 TJSONNumber::AsUInt64() const {
  if (IsIntegralText()) {
    if (!FValue.empty() && FValue[0] == '-') {
      // "-0" is zero; any other negative text has no unsigned value.
      if (FValue.find_first_not_of("-0") == std::string::npos) return 0;
      throw EConvertError("'" + FValue + "' is not a valid integer value");
    }
    return StrToUInt64(FValue);
  }
  return TruncatedInRange<UInt64>(FValue, AsDouble());
}

// The text was validated when the source number was built, so the copy takes it unchanged.
TJSONNumber* TJSONNumber::Clone() const { return new TJSONNumber(FValue, TTrusted{}); }

TJSONBool* TJSONBool::Clone() const { return new TJSONBool(FValue); }
TJSONTrue* TJSONTrue::Clone() const { return new TJSONTrue(); }
TJSONFalse* TJSONFalse::Clone() const { return new TJSONFalse(); }
TJSONNull* TJSONNull::Clone() const { return new TJSONNull(); }

// ---------------------------------------------------------------------------------------
// TJSONArray

namespace {
void RaiseNilValue() { throw EArgumentNilException("A JSON value must not be nil"); }
void RaiseIndex(Integer AIndex, Integer ACount) {
  throw EArgumentOutOfRangeException("Index " + std::to_string(AIndex) + " out of range (count " +
                                     std::to_string(ACount) + ")");
}
}  // namespace

TJSONArray::TJSONArray(TJSONValue* AFirst) { AddElement(AFirst); }

// The items are moved to a work list before clearing, so the whole subtree is freed by FreeNodes
// without recursion.
TJSONArray::~TJSONArray() {
  std::vector<TJSONAncestor*> nodes(FItems.begin(), FItems.end());
  FItems.clear();
  FreeNodes(std::move(nodes));
}

void TJSONArray::DetachChildren(std::vector<TJSONAncestor*>& AInto) {
  AInto.insert(AInto.end(), FItems.begin(), FItems.end());
  FItems.clear();
}

TJSONValue* TJSONArray::Items(Integer AIndex) const {
  // Raises EArgumentOutOfRangeException for a negative index or one at or beyond Count.
  if (AIndex < 0 || AIndex >= Count()) RaiseIndex(AIndex, Count());
  return FItems[static_cast<std::size_t>(AIndex)];
}

// The array takes ownership of AElement, and a failed push_back frees it, so the caller must not
// free it afterwards in either case. A nil element raises before anything is owned.
TJSONArray* TJSONArray::AddElement(TJSONValue* AElement) {
  if (!AElement) RaiseNilValue();
  TOwnedValue guard(AElement);
  FItems.push_back(AElement);
  guard.release();
  return this;
}

TJSONArray* TJSONArray::Add(const std::string& AValue) { return AddElement(new TJSONString(AValue)); }
TJSONArray* TJSONArray::Add(const char* AValue) { return AddElement(new TJSONString(AValue)); }
TJSONArray* TJSONArray::Add(Integer AValue) { return AddElement(new TJSONNumber(AValue)); }
TJSONArray* TJSONArray::Add(Int64 AValue) { return AddElement(new TJSONNumber(AValue)); }
TJSONArray* TJSONArray::Add(double AValue) {
  TOwnedValue number(new TJSONNumber(AValue));
  return AddElement(number.release());
}
TJSONArray* TJSONArray::Add(bool AValue) {
  return AddElement(AValue ? static_cast<TJSONValue*>(new TJSONTrue()) : new TJSONFalse());
}

// Ownership of the removed value passes to the caller. A bad index raises inside Items, before
// anything is erased.
TJSONValue* TJSONArray::Remove(Integer AIndex) {
  TJSONValue* result = Items(AIndex);
  FItems.erase(FItems.begin() + AIndex);
  return result;
}

TJSONArray* TJSONArray::Clone() const { return static_cast<TJSONArray*>(detail::TJSONTree::CloneValue(this)); }

// ---------------------------------------------------------------------------------------
// TJSONPair

TJSONPair::TJSONPair(const std::string& AName, TJSONValue* AValue) {
  // The value is guarded while the name is allocated, so a throwing allocation still frees it.
  if (!AValue) RaiseNilValue();
  TOwnedValue guard(AValue);
  FName = new TJSONString(AName);
  FValue = guard.release();
}

TJSONPair::TJSONPair(TJSONString* AName, TJSONValue* AValue) {
  // Both arguments are freed before raising, so ownership passes to the pair whether or not
  // construction succeeds.
  if (!AName || !AValue) {
    rtl::Free(AName);
    rtl::Free(AValue);
    RaiseNilValue();
  }
  FName = AName;
  FValue = AValue;
}

TJSONPair::TJSONPair(const std::string& AName, const std::string& AValue)
    : TJSONPair(AName, new TJSONString(AValue)) {}

TJSONPair::~TJSONPair() {
  std::vector<TJSONAncestor*> nodes{FName, FValue};
  FName = nullptr;
  FValue = nullptr;
  FreeNodes(std::move(nodes));
}

void TJSONPair::DetachChildren(std::vector<TJSONAncestor*>& AInto) {
  AInto.push_back(FName);
  AInto.push_back(FValue);
  FName = nullptr;
  FValue = nullptr;
}

void TJSONPair::SetJsonValue(TJSONValue* AValue) {
  if (!AValue) RaiseNilValue();
  // Passing the current value is a no-op; otherwise it would free the value just installed.
  if (AValue == FValue) return;
  TJSONValue* old = FValue;
  FValue = AValue;
  FreeNodes({old});
}

// The caller owns the returned value. The pair keeps a fresh null value in its place, so its value
// is never nil and printing still works.
TJSONValue* TJSONPair::ExtractJsonValue() {
  auto* placeholder = new TJSONNull();
  TJSONValue* result = FValue;
  FValue = placeholder;
  return result;
}

std::string TJSONPair::ToString() const {
  std::string result;
  JSONEscapeString(result, FName->Text());
  result += ':';
  result += FValue->ToString();
  return result;
}

std::string TJSONPair::ToJSON() const {
  std::string result;
  JSONEscapeString(result, FName->Text(), '"', TJsonStringEscapeHandling::EscapeNonAscii);
  result += ':';
  result += FValue->ToJSON();
  return result;
}

// Unlike ToString, puts a space after the colon and indents the value.
std::string TJSONPair::Format(Integer AIndentation) const {
  std::string result;
  JSONEscapeString(result, FName->Text());
  result += ": ";
  result += FValue->Format(AIndentation);
  return result;
}

TJSONPair* TJSONPair::Clone() const {
  // The value is cloned without recursion; the name becomes a new string holding the same text.
  TOwnedValue value(detail::TJSONTree::CloneValue(FValue));
  return new TJSONPair(FName->Text(), value.release());
}

// ---------------------------------------------------------------------------------------
// TJSONObject

TJSONObject::TJSONObject(TJSONPair* APair) { AddPair(APair); }

TJSONObject::~TJSONObject() {
  std::vector<TJSONAncestor*> nodes(FPairs.begin(), FPairs.end());
  FPairs.clear();
  FreeNodes(std::move(nodes));
}

void TJSONObject::DetachChildren(std::vector<TJSONAncestor*>& AInto) {
  AInto.insert(AInto.end(), FPairs.begin(), FPairs.end());
  FPairs.clear();
}

TJSONPair* TJSONObject::Pairs(Integer AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) RaiseIndex(AIndex, Count());
  return FPairs[static_cast<std::size_t>(AIndex)];
}

// Linear search that returns the first match; AddPair does not check names, so later duplicates
// cannot be reached by name.
TJSONPair* TJSONObject::Get(std::string_view AName) const {
  for (TJSONPair* pair : FPairs)
    if (pair->Name() == AName) return pair;
  return nullptr;
}

TJSONValue* TJSONObject::GetValue(std::string_view AName) const {
  TJSONPair* pair = Get(AName);
  return pair ? pair->JsonValue() : nullptr;
}

// No duplicate check is made; the object owns APair from here on, and a failed push_back frees it.
TJSONObject* TJSONObject::AddPair(TJSONPair* APair) {
  if (!APair) RaiseNilValue();
  TOwned<TJSONPair> guard(APair);
  FPairs.push_back(APair);
  guard.release();
  return this;
}

TJSONObject* TJSONObject::AddPair(TJSONString* AName, TJSONValue* AValue) {
  return AddPair(new TJSONPair(AName, AValue));
}
TJSONObject* TJSONObject::AddPair(const std::string& AName, TJSONValue* AValue) {
  return AddPair(new TJSONPair(AName, AValue));
}
TJSONObject* TJSONObject::AddPair(const std::string& AName, const std::string& AValue) {
  return AddPair(new TJSONPair(AName, new TJSONString(AValue)));
}
TJSONObject* TJSONObject::AddPair(const std::string& AName, const char* AValue) {
  return AddPair(new TJSONPair(AName, new TJSONString(AValue)));
}
TJSONObject* TJSONObject::AddPair(const std::string& AName, Integer AValue) {
  return AddPair(new TJSONPair(AName, new TJSONNumber(AValue)));
}
TJSONObject* TJSONObject::AddPair(const std::string& AName, Int64 AValue) {
  return AddPair(new TJSONPair(AName, new TJSONNumber(AValue)));
}
TJSONObject* TJSONObject::AddPair(const std::string& AName, double AValue) {
  TOwnedValue number(new TJSONNumber(AValue));
  return AddPair(new TJSONPair(AName, number.release()));
}
TJSONObject* TJSONObject::AddPair(const std::string& AName, bool AValue) {
  return AddPair(new TJSONPair(AName, AValue ? static_cast<TJSONValue*>(new TJSONTrue()) : new TJSONFalse()));
}

// Removes only the first pair with that name and hands it to the caller; gives nil when no pair
// matches.
TJSONPair* TJSONObject::RemovePair(std::string_view AName) {
  for (auto it = FPairs.begin(); it != FPairs.end(); ++it) {
    if ((*it)->Name() == AName) {
      TJSONPair* result = *it;
      FPairs.erase(it);
      return result;
    }
  }
  return nullptr;
}

TJSONObject* TJSONObject::Clone() const { return static_cast<TJSONObject*>(detail::TJSONTree::CloneValue(this)); }

// ---------------------------------------------------------------------------------------
// Parser: works on the text directly, with an explicit container stack (no recursion).

namespace detail {

class TJSONParser {
 public:
  // Limits the number of open containers: 512 nested levels parse, and opening one more raises.
  static constexpr std::size_t MaxDepth = 512;

  // AText is the region to parse; ABase its offset within the caller's data.
  TJSONParser(std::string_view AText, std::size_t ABase) : FText(AText), FBase(ABase) {}

  // Parses one value at the current position. With ARequireEnd only whitespace may follow.
  TJSONValue* ParseRoot(bool ARequireEnd, bool AObjectOnly) {
    // A UTF-8 byte order mark at the start is skipped before reading.
    if (FText.size() >= 3 && static_cast<unsigned char>(FText[0]) == 0xEF &&
        static_cast<unsigned char>(FText[1]) == 0xBB && static_cast<unsigned char>(FText[2]) == 0xBF)
      FPos = 3;
    SkipWhitespace();
    // TJSONObject::Parse sets AObjectOnly, so anything but an object at the start fails there.
    if (AObjectOnly && (FPos >= FText.size() || FText[FPos] != '{')) {
      if (FPos >= FText.size()) Fail(FPos, "Unexpected end of input, expected '{'");
      Fail(FPos, "Expected '{' but found " + Describe(FPos));
    }
    TOwnedValue root(ParseDocument());
    // Without ARequireEnd, trailing text is left alone, and Position tells where reading stopped.
    if (ARequireEnd) {
      SkipWhitespace();
      if (FPos < FText.size())
        Fail(FPos, "Additional text encountered after finished reading JSON content: " + Describe(FPos));
    }
    return root.release();
  }

  std::size_t Position() const { return FPos; }

 private:
  struct TFrame {
    TJSONValue* Container;
    bool IsObject;
  };

  // A loop in two parts. The outer part reads one value and opens containers; the inner part,
  // after each finished value, consumes ',' or closing brackets. For "[1,{}]": '[' opens the
  // array, 1 is attached, ',' moves to index 1, '{' opens an object that '}' closes at once, ']'
  // closes the array, and the empty stack ends the parse.
  TJSONValue* ParseDocument() {
    TOwnedValue root;
    for (;;) {
      // A value is expected at FPos.
      SkipWhitespace();
      if (FPos >= FText.size()) Fail(FPos, "Unexpected end of input while parsing value");
      char c = FText[FPos];
      if (c == '{' || c == '[') {
        // Depth is checked before the container is allocated.
        if (FStack.size() >= MaxDepth)
          Fail(FPos, "Maximum nesting depth of " + std::to_string(MaxDepth) + " exceeded");
        bool isObject = c == '{';
        TJSONValue* container = isObject ? static_cast<TJSONValue*>(new TJSONObject()) : new TJSONArray();
        // The container is attached before it is pushed, so it is owned by its parent or by root
        // while its children are read, and an error anywhere frees everything through root.
        Attach(root, container);
        FStack.push_back({container, isObject});
        FPath.emplace_back(isObject ? TJsonContainerType::Object : TJsonContainerType::Array);
        ++FPos;
        SkipWhitespace();
        // An empty container is closed at once, and control falls through to the after-value loop
        // of its parent.
        if (FPos < FText.size() && FText[FPos] == (isObject ? '}' : ']')) {
          ++FPos;
          Pop();
        } else if (isObject) {
          ParseKey(false);
          continue;
        } else {
          // Marks the first element as index 0 in error paths.
          FPath.back().Position = 0;
          continue;
        }
      } else {
        Attach(root, ParseScalar());
      }
      // After a value: close containers or move to the next member or element.
      for (;;) {
        // An empty stack means the root value is complete, whether it was a scalar or a closed
        // container.
        if (FStack.empty()) return root.release();
        SkipWhitespace();
        const TFrame& top = FStack.back();
        if (FPos >= FText.size())
          Fail(FPos, top.IsObject ? "Unexpected end of input while parsing object"
                                  : "Unexpected end of input while parsing array");
        c = FText[FPos];
        if (c == ',') {
          ++FPos;
          if (top.IsObject) {
            SkipWhitespace();
            // After a comma in an object a name must follow, so "{"a":1,}" fails here. In an
            // array, "[1,]" fails in ParseScalar instead, because the outer loop expects a value.
            ParseKey(true);
          } else {
            ++FPath.back().Position;
          }
          break;
        }
        if (c == (top.IsObject ? '}' : ']')) {
          ++FPos;
          Pop();
          continue;
        }
        Fail(FPos, std::string(top.IsObject ? "Expected ',' or '}' after object member but found "
                                            : "Expected ',' or ']' after array element but found ") +
                       Describe(FPos));
      }
    }
  }

  // Keeps FStack and FPath the same length.
  void Pop() {
    FStack.pop_back();
    FPath.pop_back();
  }

  void Attach(TOwnedValue& ARoot, TJSONValue* AValue) {
    TOwnedValue value(AValue);
    if (FStack.empty()) {
      ARoot = std::move(value);
      return;
    }
    const TFrame& top = FStack.back();
    if (top.IsObject) {
      auto* object = static_cast<TJSONObject*>(top.Container);
      // The member name comes from the path entry that ParseKey filled. If the pair constructor
      // throws, it frees the value it was handed.
      auto* pair = new TJSONPair(FPath.back().PropertyName, value.release());
      TOwned<TJSONPair> pairGuard(pair);
      object->FPairs.push_back(pair);
      pairGuard.release();
    } else {
      // If push_back throws, value still owns AValue and frees it.
      static_cast<TJSONArray*>(top.Container)->FItems.push_back(AValue);
      value.release();
    }
  }

  // A member name and its ":"; AAfterComma: a name is required (no "}" here).
  void ParseKey(bool AAfterComma) {
    if (FPos >= FText.size()) Fail(FPos, "Unexpected end of input while parsing object");
    if (FText[FPos] != '"')
      Fail(FPos, std::string(AAfterComma ? "Expected property name but found "
                                         : "Expected property name or '}' but found ") +
                     Describe(FPos));
    // The name is parsed straight into the path entry, so errors inside the member's value report
    // it.
    std::string& name = FPath.back().PropertyName;
    ParseString(name);
    SkipWhitespace();
    if (FPos >= FText.size()) Fail(FPos, "Unexpected end of input, expected ':' after property name");
    if (FText[FPos] != ':') Fail(FPos, "Expected ':' after property name but found " + Describe(FPos));
    ++FPos;
  }

  TJSONValue* ParseScalar() {
    // Callers reach here only with FPos inside the text.
    char c = FText[FPos];
    switch (c) {
      case '"': {
        std::string value;
        ParseString(value);
        return new TJSONString(std::move(value));
      }
      case 't':
        ParseLiteral("true");
        return new TJSONTrue();
      case 'f':
        ParseLiteral("false");
        return new TJSONFalse();
      case 'n':
        ParseLiteral("null");
        return new TJSONNull();
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber();
        Fail(FPos, "Unexpected character encountered while parsing value: " + Describe(FPos));
    }
  }

  // "tru" at the end fails at the missing character; "trux" fails at 'x'. "trueX" passes here and
  // fails later, after the value.
  void ParseLiteral(const char* ALiteral) {
    std::size_t len = std::strlen(ALiteral);
    for (std::size_t k = 0; k < len; ++k) {
      std::size_t p = FPos + k;
      if (p >= FText.size()) Fail(p, std::string("Unexpected end of input while parsing literal '") + ALiteral + "'");
      if (FText[p] != ALiteral[k])
        Fail(p, std::string("Unexpected character encountered while parsing literal '") + ALiteral + "': " +
                    Describe(p));
    }
    FPos += len;
  }

  // Checks the same grammar as IsJSONNumberText but reports each failure at its own position: "-"
  // fails after '-', "1.e5" fails at 'e', and "012" fails at '1' for the leading zero.
  TJSONValue* ParseNumber() {
    const std::size_t start = FPos;
    const std::size_t n = FText.size();
    auto isDigit = [&](std::size_t k) { return k < n && FText[k] >= '0' && FText[k] <= '9'; };
    auto requireDigit = [&](std::size_t k, const char* AWhere) {
      if (!isDigit(k)) {
        if (k >= n) Fail(k, std::string("Unexpected end of input in number, expected a digit ") + AWhere);
        Fail(k, std::string("Invalid number: expected a digit ") + AWhere + " but found " + Describe(k));
      }
    };
    std::size_t p = FPos;
    if (FText[p] == '-') ++p;
    requireDigit(p, "after '-'");
    if (FText[p] == '0') {
      ++p;
      if (isDigit(p)) Fail(p, "Invalid number: leading zeros are not allowed");
    } else {
      while (isDigit(p)) ++p;
    }
    if (p < n && FText[p] == '.') {
      ++p;
      requireDigit(p, "after the decimal point");
      while (isDigit(p)) ++p;
    }
    if (p < n && (FText[p] == 'e' || FText[p] == 'E')) {
      ++p;
      if (p < n && (FText[p] == '+' || FText[p] == '-')) ++p;
      requireDigit(p, "in the exponent");
      while (isDigit(p)) ++p;
    }
    FPos = p;
    // The number is kept exactly as written.
    return new TJSONNumber(std::string(FText.substr(start, p - start)), TJSONNumber::TTrusted{});
  }

  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads the four hex digits of a \u escape whose backslash is at ABackslash.
  char32_t ReadHex4(std::size_t ABackslash) {
    std::size_t p = ABackslash + 2;
    // Errors are reported at the backslash; substr clamps the quoted text at the end of the input.
    if (p + 4 > FText.size()) Fail(ABackslash, "Unexpected end of input in a \\u escape sequence");
    char32_t value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int h = HexValue(FText[p + k]);
      if (h < 0)
        Fail(ABackslash, "Invalid \\u escape sequence: '" + std::string(FText.substr(ABackslash, 6)) + "'");
      value = value * 16 + static_cast<char32_t>(h);
    }
    return value;
  }

  // A string at FPos (on its opening quote) into AResult.
  void ParseString(std::string& AResult) {
    AResult.clear();
    std::size_t p = FPos + 1;
    const std::size_t n = FText.size();
    for (;;) {
      std::size_t runStart = p;
      while (p < n) {
        unsigned char c = static_cast<unsigned char>(FText[p]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++p;
          continue;
        }
        // Only well-formed UTF-8 reaches a document, so what is written back is valid text.
        const std::size_t length = Utf8CharLength(FText, p);
        // Utf8CharLength returns 0 for a malformed sequence, and that raises.
        if (length == 0) Fail(p, "Invalid UTF-8 byte sequence in string: " + DescribeBadUtf8(p));
        p += length;
      }
      AResult.append(FText.data() + runStart, p - runStart);
      if (p >= n) Fail(n, "Unterminated string: unexpected end of input");
      unsigned char c = static_cast<unsigned char>(FText[p]);
      if (c == '"') {
        FPos = p + 1;
        return;
      }
      if (c < 0x20) Fail(p, "Invalid character in string: control character " + Describe(p) + " must be escaped");
      // Escape sequence.
      if (p + 1 >= n) Fail(n, "Unterminated string: unexpected end of input");
      char e = FText[p + 1];
      switch (e) {
        case '"': AResult += '"'; p += 2; break;
        case '\\': AResult += '\\'; p += 2; break;
        case '/': AResult += '/'; p += 2; break;
        case 'b': AResult += '\b'; p += 2; break;
        case 'f': AResult += '\f'; p += 2; break;
        case 'n': AResult += '\n'; p += 2; break;
        case 'r': AResult += '\r'; p += 2; break;
        case 't': AResult += '\t'; p += 2; break;
        case 'u': {
          char32_t cp = ReadHex4(p);
          p += 6;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate makes a character only with a low one right behind it.
            if (p + 1 < n && FText[p] == '\\' && FText[p + 1] == 'u') {
              char32_t low = ReadHex4(p);
              if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                p += 6;
              } else {
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          AppendUtf8(AResult, cp);
          break;
        }
        default:
          // p + 1 is inside the text, as checked above.
          Fail(p, "Bad JSON escape sequence: '\\" + DescribeRaw(p + 1) + "'");
      }
    }
  }

  void SkipWhitespace() {
    const std::size_t n = FText.size();
    while (FPos < n) {
      char c = FText[FPos];
      // Only the four JSON whitespace characters are skipped.
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++FPos;
    }
  }

  // The character at APos for a message: quoted, with control characters as \u00XX.
  std::string Describe(std::size_t APos) const { return "'" + DescribeRaw(APos) + "'"; }

  std::string DescribeRaw(std::size_t APos) const {
    unsigned char c = static_cast<unsigned char>(FText[APos]);
    if (c < 0x20 || c == 0x7F) {
      static const char hex[] = "0123456789ABCDEF";
      return std::string("\\u00") + hex[c >> 4] + hex[c & 15];
    }
    if (c < 0x80) return std::string(1, static_cast<char>(c));
    // The whole UTF-8 sequence, as far as it goes.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    std::size_t end = APos + 1;
    while (end < FText.size() && end < APos + len && (static_cast<unsigned char>(FText[end]) & 0xC0) == 0x80) ++end;
    return std::string(FText.substr(APos, end - APos));
  }

  // The bytes of a malformed UTF-8 sequence at APos in hex ("C0 AF"): the lead byte and the
  // continuation bytes behind it that belong to it.
  std::string DescribeBadUtf8(std::size_t APos) const {
    static const char hex[] = "0123456789ABCDEF";
    const auto lead = static_cast<unsigned char>(FText[APos]);
    // A stray continuation byte such as 0x80 counts as length 1 and is shown alone as "80".
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    std::string text;
    for (std::size_t k = APos; k < FText.size() && k < APos + length; ++k) {
      const auto b = static_cast<unsigned char>(FText[k]);
      if (k > APos && (b & 0xC0) != 0x80) break;
      if (!text.empty()) text += ' ';
      text += hex[b >> 4];
      text += hex[b & 15];
    }
    return text;
  }

  [[noreturn]] void Fail(std::size_t APos, const std::string& AMessage) const {
    Integer line = 1;
    std::size_t lineStart = 0;
    for (std::size_t k = 0; k < APos && k < FText.size(); ++k) {
      if (FText[k] == '\n' || (FText[k] == '\r' && (k + 1 >= FText.size() || FText[k + 1] != '\n'))) {
        ++line;
        lineStart = k + 1;
      }
    }
    Integer position = static_cast<Integer>(APos - lineStart + 1);
    std::string path = BuildJsonPath(FPath, nullptr);
    throw EJSONParseException(AMessage + ". Path '" + path + "', line " + std::to_string(line) + ", position " +
                                  std::to_string(position) + ".",
                              static_cast<Integer>(FBase + APos), line, position, path);
  }

  // A view only: the caller's buffer must outlive the parser.
  std::string_view FText;
  std::size_t FBase = 0;
  std::size_t FPos = 0;
  std::vector<TFrame> FStack;
  // Parallel to FStack: the member name or element index being read, for error paths.
  std::vector<TJsonPosition> FPath;

  friend class rtl::TJSONObject;
};

}  // namespace detail

namespace {

// With ARaiseExc false, only parse errors become nil; other exceptions still propagate.
TJSONValue* ParseRegion(std::string_view AText, std::size_t ABase, bool ARaiseExc) {
  detail::TJSONParser parser(AText, ABase);
  if (ARaiseExc) return parser.ParseRoot(true, false);
  try {
    return parser.ParseRoot(true, false);
  } catch (const EJSONParseException&) {
    return nullptr;
  }
}

std::string_view BytesRegion(const TBytes& AData, Integer AOffset, Integer ALength) {
  // An offset equal to the size gives an empty region, which then fails to parse as an unexpected
  // end of input.
  if (AOffset < 0 || static_cast<std::size_t>(AOffset) > AData.size())
    throw EArgumentOutOfRangeException("Offset out of range");
  std::size_t available = AData.size() - static_cast<std::size_t>(AOffset);
  if (ALength < 0 || static_cast<std::size_t>(ALength) > available)
    throw EArgumentOutOfRangeException("Length out of range");
  // The view points into AData and is valid only while AData is unchanged.
  return std::string_view(reinterpret_cast<const char*>(AData.data()) + AOffset, static_cast<std::size_t>(ALength));
}

}  // namespace

TJSONValue* TJSONObject::ParseJSONValue(std::string_view AText, bool, bool ARaiseExc) {
  return ParseRegion(AText, 0, ARaiseExc);
}

TJSONValue* TJSONObject::ParseJSONValue(const TBytes& AData, Integer AOffset, bool AUseBool, bool ARaiseExc) {
  // An out-of-range offset gives length 0, and BytesRegion then raises for the offset itself.
  Integer length = AOffset >= 0 && static_cast<std::size_t>(AOffset) <= AData.size()
                       ? static_cast<Integer>(AData.size() - static_cast<std::size_t>(AOffset))
                       : 0;
  return ParseJSONValue(AData, AOffset, length, AUseBool, ARaiseExc);
}

TJSONValue* TJSONObject::ParseJSONValue(const TBytes& AData, Integer AOffset, Integer ALength, bool,
                                        bool ARaiseExc) {
  std::string_view region = BytesRegion(AData, AOffset, ALength);
  return ParseRegion(region, static_cast<std::size_t>(AOffset), ARaiseExc);
}

// Appends the members of the object found at APos to this object and keeps the existing members,
// even those with the same names. On success it returns Position(), counted from APos: for
// "{"a":1} x" at APos 0 the result is 7. On a parse error the result is negative.
Integer TJSONObject::Parse(const TBytes& AData, Integer APos, bool) {
  Integer length = APos >= 0 && static_cast<std::size_t>(APos) <= AData.size()
                       ? static_cast<Integer>(AData.size() - static_cast<std::size_t>(APos))
                       : 0;
  std::string_view region = BytesRegion(AData, APos, length);
  detail::TJSONParser parser(region, static_cast<std::size_t>(APos));
  TOwnedValue parsed;
  try {
    parsed.reset(parser.ParseRoot(false, true));
  } catch (const EJSONParseException& e) {
    // -1 minus an offset that is zero or more is always negative; an error at offset 0 gives -1.
    return -1 - e.Offset();
  }
  auto* object = static_cast<TJSONObject*>(parsed.get());
  // Reserving first means the insert cannot reallocate or throw after pairs start moving.
  FPairs.reserve(FPairs.size() + object->FPairs.size());
  FPairs.insert(FPairs.end(), object->FPairs.begin(), object->FPairs.end());
  // Clearing is needed because the parsed object's destructor would otherwise free the pairs that
  // now belong to this object.
  object->FPairs.clear();
  return static_cast<Integer>(parser.Position());
}

}  // namespace rtl
