/*
 * Builds and hands out the run-time type records declared in TypInfo.h. Each built-in lookup
 * function keeps its record in a function-local static, so the address it returns stays the same
 * for the life of the program. Class records are made on first request and kept in a locked map. A
 * name registry with its own mutex maps names to records: the registration macros fill it as their
 * statics are initialized, and FindTypeInfo adds the built-in types on its first call. GetEnumName
 * and GetEnumValue convert between ordinals and text, and the set functions build on them, mapping
 * each set bit to one element name.
 */
#include "rtl/TypInfo.h"

#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "rtl/Format.h"
#include "rtl/Strings.h"

namespace rtl {

namespace {

// Sets both bounds for each integer size; every TOrdType value has a case, so AMin and AMax are
// always written.
void OrdRange(TOrdType AOrdType, Int64& AMin, Int64& AMax) {
  switch (AOrdType) {
    case TOrdType::otSByte: AMin = -128; AMax = 127; break;
    case TOrdType::otUByte: AMin = 0; AMax = 255; break;
    case TOrdType::otSWord: AMin = -32768; AMax = 32767; break;
    case TOrdType::otUWord: AMin = 0; AMax = 65535; break;
    case TOrdType::otSLong: AMin = std::numeric_limits<std::int32_t>::min(); AMax = std::numeric_limits<std::int32_t>::max(); break;
    case TOrdType::otULong: AMin = 0; AMax = std::numeric_limits<std::uint32_t>::max(); break;
  }
}

TTypeInfo MakeInteger(const char* AName, TOrdType AOrdType) {
  TTypeInfo info;
  info.Name = AName;
  info.Kind = TTypeKind::tkInteger;
  info.OrdType = AOrdType;
  OrdRange(AOrdType, info.MinValue, info.MaxValue);
  return info;
}

TTypeInfo MakeInt64(const char* AName, bool AUnsigned) {
  TTypeInfo info;
  info.Name = AName;
  info.Kind = TTypeKind::tkInt64;
  info.MinValue = AUnsigned ? 0 : std::numeric_limits<Int64>::min();
  // MinValue 0 with MaxValue -1 gives MinValue > MaxValue, which is exactly what IsUnsigned64
  // tests for.
  info.MaxValue = AUnsigned ? -1 : std::numeric_limits<Int64>::max();
  return info;
}

TTypeInfo MakeFloat(const char* AName, TFloatType AFloatType) {
  TTypeInfo info;
  info.Name = AName;
  info.Kind = TTypeKind::tkFloat;
  info.FloatType = AFloatType;
  return info;
}

// Only spaces and tabs are stripped; newlines and other whitespace stay part of the text.
std::string Trim(const std::string& S) {
  size_t b = 0, e = S.size();
  while (b < e && (S[b] == ' ' || S[b] == '\t')) ++b;
  while (e > b && (S[e - 1] == ' ' || S[e - 1] == '\t')) --e;
  return S.substr(b, e - b);
}

// Lets the set functions take either a tkSet record or its element type. A set yields its
// CompType, and any other record is returned unchanged.
const TTypeInfo* ElementTypeOf(const TTypeInfo* AInfo) {
  if (!AInfo) throw EArgumentNilException("Type information is nil");
  if (AInfo->Kind == TTypeKind::tkSet) {
    if (!AInfo->CompType) throw EArgumentException("Set type " + AInfo->Name + " has no element type");
    return AInfo->CompType;
  }
  return AInfo;
}

struct TNameRegistry {
  std::mutex Lock;
  std::map<std::string, const TTypeInfo*> ByName;
};
// Built on first use, so registrations that run during static initialization of other files still
// find a constructed registry.
TNameRegistry& NameRegistry() {
  static TNameRegistry registry;
  return registry;
}

}  // namespace

bool TTypeInfo::IsOrdinal() const {
  switch (Kind) {
    case TTypeKind::tkInteger:
    case TTypeKind::tkChar:
    case TTypeKind::tkWChar:
    case TTypeKind::tkEnumeration:
    case TTypeKind::tkInt64:
      return true;
    default:
      return false;
  }
}

bool TTypeInfo::IsUnsigned() const {
  if (Kind == TTypeKind::tkInt64) return IsUnsigned64();
  if (Kind == TTypeKind::tkInteger)
    return OrdType == TOrdType::otUByte || OrdType == TOrdType::otUWord || OrdType == TOrdType::otULong;
  return false;
}

// Boolean is recognized by address because each type record exists once. A separately registered
// enumeration named False/True is a different record and does not count.
bool TTypeInfo::IsBoolean() const { return this == NvTypeInfo(static_cast<bool*>(nullptr)); }

// Each expansion defines one overload whose record is a function-local static, built once on the
// first call.
#define NV_BUILTIN(CType, Expr)                   \
  const TTypeInfo* NvTypeInfo(CType*) {           \
    static const TTypeInfo info = Expr;           \
    return &info;                                 \
  }

NV_BUILTIN(signed char, MakeInteger("ShortInt", TOrdType::otSByte))
NV_BUILTIN(unsigned char, MakeInteger("Byte", TOrdType::otUByte))
NV_BUILTIN(short, MakeInteger("SmallInt", TOrdType::otSWord))
NV_BUILTIN(unsigned short, MakeInteger("Word", TOrdType::otUWord))
NV_BUILTIN(int, MakeInteger("Integer", TOrdType::otSLong))
NV_BUILTIN(unsigned int, MakeInteger("Cardinal", TOrdType::otULong))
NV_BUILTIN(long, MakeInt64("Int64", false))
NV_BUILTIN(unsigned long, MakeInt64("UInt64", true))
NV_BUILTIN(float, MakeFloat("Single", TFloatType::ftSingle))
NV_BUILTIN(double, MakeFloat("Double", TFloatType::ftDouble))
NV_BUILTIN(TDateTime, MakeFloat("TDateTime", TFloatType::ftDouble))

#undef NV_BUILTIN

static_assert(sizeof(long) == 8, "Int64 is long on this platform");

// long long is a second spelling of the 64-bit integers: the same types.
const TTypeInfo* NvTypeInfo(long long*) { return NvTypeInfo(static_cast<long*>(nullptr)); }
const TTypeInfo* NvTypeInfo(unsigned long long*) { return NvTypeInfo(static_cast<unsigned long*>(nullptr)); }

const TTypeInfo* NvTypeInfo(bool*) {
  static const TTypeInfo info = [] {
    TTypeInfo i = detail::MakeEnumInfo("Boolean", {"False", "True"});
    return i;
  }();
  return &info;
}

const TTypeInfo* NvTypeInfo(char*) {
  static const TTypeInfo info = [] {
    TTypeInfo i;
    i.Name = "Char";
    i.Kind = TTypeKind::tkWChar;
    i.OrdType = TOrdType::otUByte;
    i.MinValue = 0;
    i.MaxValue = 255;
    return i;
  }();
  return &info;
}

const TTypeInfo* NvTypeInfo(std::string*) {
  static const TTypeInfo info = [] {
    TTypeInfo i;
    i.Name = "string";
    i.Kind = TTypeKind::tkUString;
    return i;
  }();
  return &info;
}

const TTypeInfo* ClassRefTypeInfo() {
  static const TTypeInfo info = [] {
    TTypeInfo i;
    i.Name = "TClass";
    i.Kind = TTypeKind::tkClassRef;
    return i;
  }();
  return &info;
}

// One record per class, created on first request and kept for the program's lifetime. The lock
// covers both lookup and creation, so two threads cannot build two records for the same class.
const TTypeInfo* ClassTypeInfo(TClass AClass) {
  if (!AClass) throw EArgumentNilException("Class is nil");
  static std::mutex lock;
  static std::map<TClass, std::unique_ptr<TTypeInfo>> infos;
  std::lock_guard guard(lock);
  auto& slot = infos[AClass];
  if (!slot) {
    slot = std::make_unique<TTypeInfo>();
    slot->Name = AClass->Name;
    slot->Kind = TTypeKind::tkClass;
    slot->ClassType = AClass;
  }
  return slot.get();
}

std::string GetEnumName(const TTypeInfo* AInfo, Int64 AOrdinal) {
  if (!AInfo) throw EArgumentNilException("Type information is nil");
  switch (AInfo->Kind) {
    case TTypeKind::tkEnumeration:
      // An out-of-range ordinal gives "" rather than throwing; SetToString relies on this to print
      // the bare number instead.
      if (AOrdinal < 0 || AOrdinal >= static_cast<Int64>(AInfo->EnumNames.size())) return "";
      return AInfo->EnumNames[static_cast<size_t>(AOrdinal)];
    case TTypeKind::tkInt64:
      // For UInt64 the bits are reinterpreted, so the ordinal -1 prints as 18446744073709551615.
      return AInfo->IsUnsigned64() ? UIntToStr(static_cast<UInt64>(AOrdinal)) : IntToStr(AOrdinal);
    case TTypeKind::tkInteger:
    case TTypeKind::tkChar:
    case TTypeKind::tkWChar:
      return IntToStr(AOrdinal);
    default:
      throw EArgumentException("Type " + AInfo->Name + " is not an ordinal type");
  }
}

// The first name that matches case-insensitively wins. Only enumerations and tkInteger types
// resolve names; every other kind, including tkInt64 and the char types, yields -1.
Int64 GetEnumValue(const TTypeInfo* AInfo, const std::string& AName) {
  if (!AInfo) throw EArgumentNilException("Type information is nil");
  if (AInfo->Kind == TTypeKind::tkEnumeration) {
    for (size_t i = 0; i < AInfo->EnumNames.size(); ++i)
      if (SameText(AInfo->EnumNames[i], AName)) return static_cast<Int64>(i);
    return -1;
  }
  if (AInfo->Kind == TTypeKind::tkInteger) {
    Int64 v = 0;
    // Text that parses but lies outside MinValue..MaxValue is rejected; for example, "300" for
    // Byte (0..255) gives -1.
    if (TryStrToInt64(AName, v) && v >= AInfo->MinValue && v <= AInfo->MaxValue) return v;
    return -1;
  }
  return -1;
}

std::string SetToString(const TTypeInfo* AInfo, UInt64 AMask, bool ABrackets) {
  const TTypeInfo* element = ElementTypeOf(AInfo);
  std::string result;
  // Bits are scanned from ordinal 0 upward, so names come out in ordinal order. Example: with
  // Vertex, Normal, Color and mask 5 (bits 0 and 2), the result is "[Vertex,Color]"; mask 32 gives
  // "[5]".
  for (int ordinal = 0; ordinal < 64; ++ordinal) {
    if (!(AMask & (UInt64(1) << ordinal))) continue;
    if (!result.empty()) result += ',';
    std::string name = GetEnumName(element, ordinal);
    // An ordinal without a name (a mask from outside) still shows rather than vanishing.
    result += name.empty() ? IntToStr(ordinal) : name;
  }
  return ABrackets ? "[" + result + "]" : result;
}

UInt64 StringToSet(const TTypeInfo* AInfo, const std::string& AText) {
  const TTypeInfo* element = ElementTypeOf(AInfo);
  std::string text = Trim(AText);
  // Brackets are optional, but an opening bracket needs a closing one. "[" alone or "[a" raise
  // EConvertError, while "[]" and "" both give mask 0.
  if (!text.empty() && text.front() == '[') {
    if (text.size() < 2 || text.back() != ']')
      throw EConvertError("'" + AText + "' is not a valid set value");
    text = Trim(text.substr(1, text.size() - 2));
  }
  UInt64 mask = 0;
  if (text.empty()) return mask;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    // Each item between commas is trimmed before lookup, so " [ vertex , color ] " gives mask 5.
    // An empty item, as in "a,", reaches GetEnumValue as "" and raises EConvertError for an
    // enumeration element.
    std::string name = Trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    Int64 ordinal = GetEnumValue(element, name);
    // Ordinals past 63 do not fit the 64-bit mask, so a valid integer element such as 100 of Byte
    // is still rejected here.
    if (ordinal < 0 || ordinal > 63)
      throw EConvertError("'" + name + "' is not a valid element of " + AInfo->Name);
    // A repeated name sets the same bit again, so duplicates are harmless.
    mask |= UInt64(1) << ordinal;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return mask;
}

const TTypeInfo* FindTypeInfo(const std::string& AName) {
  // The built-in types are registered once, on the first lookup, through a static local's one-time
  // initialization. Because the first registration of a name keeps it, a type registered earlier
  // under a built-in name such as "Integer" keeps that name.
  static const bool builtins = [] {
    for (const TTypeInfo* info :
         {TypeInfo<bool>(), TypeInfo<char>(), TypeInfo<ShortInt>(), TypeInfo<Byte>(), TypeInfo<SmallInt>(),
          TypeInfo<Word>(), TypeInfo<Integer>(), TypeInfo<Cardinal>(), TypeInfo<Int64>(), TypeInfo<UInt64>(),
          TypeInfo<Single>(), TypeInfo<Double>(), TypeInfo<TDateTime>(), TypeInfo<std::string>(),
          ClassRefTypeInfo()})
      detail::RegisterTypeInfo(info);
    return true;
  }();
  (void)builtins;
  TNameRegistry& r = NameRegistry();
  std::lock_guard guard(r.Lock);
  auto it = r.ByName.find(AName);
  return it == r.ByName.end() ? nullptr : it->second;
}

namespace detail {

TTypeInfo MakeEnumInfo(const char* AName, std::initializer_list<const char*> ANames) {
  TTypeInfo info;
  info.Name = AName;
  info.Kind = TTypeKind::tkEnumeration;
  for (const char* n : ANames) info.EnumNames.emplace_back(n);
  const size_t count = info.EnumNames.size();
  // OrdType follows the name count: up to 256 names use otUByte, up to 65536 use otUWord, and more
  // use otULong. For example, 257 names give otUWord. An empty list gives MaxValue -1.
  info.OrdType = count <= 256 ? TOrdType::otUByte : count <= 65536 ? TOrdType::otUWord : TOrdType::otULong;
  info.MinValue = 0;
  info.MaxValue = static_cast<Int64>(count) - 1;
  return info;
}

TTypeInfo MakeSetInfo(const char* AName, const TTypeInfo* AElement) {
  // A null element is rejected along with non-ordinal ones, so every set record made here has an
  // ordinal CompType that GetEnumName accepts.
  if (!AElement || !AElement->IsOrdinal())
    throw EArgumentException(std::string("The element type of set ") + AName + " must be ordinal");
  TTypeInfo info;
  info.Name = AName;
  info.Kind = TTypeKind::tkSet;
  info.CompType = AElement;
  return info;
}

TTypeInfo MakeIntegerInfo(const char* AName, TOrdType AOrdType) { return MakeInteger(AName, AOrdType); }

TTypeInfo MakeRecordInfo(const char* AName, const std::type_info& AType,
                         bool (*AEquals)(const std::any&, const std::any&)) {
  TTypeInfo info;
  info.Name = AName;
  info.Kind = TTypeKind::tkRecord;
  info.RecordType = &AType;
  // Stored so that two record values held in std::any can be compared without knowing the C++
  // type.
  info.RecordEquals = AEquals;
  return info;
}

// Null is ignored. A second record under a name that is already taken stays reachable through its
// TypeInfo<T>() but never through FindTypeInfo.
void RegisterTypeInfo(const TTypeInfo* AInfo) {
  if (!AInfo) return;
  TNameRegistry& r = NameRegistry();
  std::lock_guard guard(r.Lock);
  // The first type of a name keeps it.
  r.ByName.emplace(AInfo->Name, AInfo);
}

}  // namespace detail

}  // namespace rtl
