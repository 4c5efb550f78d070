// The JSON document classes: a tree of values (strings, numbers, booleans, null, arrays and
// objects) that is parsed from text and written back as text.
//
// Ownership: a container owns the values (and an object the pairs) it holds and frees them
// with itself. Adding a value hands it over to the container; Remove, RemovePair and
// ExtractJsonValue hand a value back to the caller, who then frees it (SetJsonValue frees
// the value it replaces). A value belongs to one
// container at a time. Constness is shallow: a const container still hands out its children
// as non-const pointers, as a tree of pointers naturally does.
//
// Numbers are strings of their text: TJSONNumber derives from TJSONString and keeps the text
// it was parsed from ("1.0000000" stays "1.0000000"), so a document read and written again
// keeps its numbers digit for digit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/Objects.h"
#include "rtl/Types.h"

namespace rtl {

NV_EXCEPTION(EJSONException, Exception)
NV_EXCEPTION(EJSONPathException, EJSONException)

// A syntax error in JSON text. Offset is the 0-based byte offset of the offending character
// in the parsed data, Line and Position its 1-based line and column (columns count bytes).
class EJSONParseException : public EJSONException {
  NV_CLASS(EJSONParseException, EJSONException)
 public:
  EJSONParseException() = default;
  EJSONParseException(const std::string& AMessage, Integer AOffset, Integer ALine, Integer APosition,
                      std::string APath);
  Integer Offset() const { return FOffset; }
  Integer Line() const { return FLine; }
  Integer Position() const { return FPosition; }
  const std::string& Path() const { return FPath; }

 private:
  Integer FOffset = 0;
  Integer FLine = 0;
  Integer FPosition = 0;
  std::string FPath;
};

class TJSONValue;
class TJSONString;
class TJSONArray;
class TJSONObject;
class TJSONPair;
class TJsonWriter;

namespace detail {
class TJSONParser;
class TJSONTree;
}  // namespace detail

// The JSON text of a double: the general format with 15 significant digits and a point
// (0.1 -> "0.1", 1E20 -> "1E20"), with 16 or 17 digits only when 15 would not read back as
// the same double. Infinities and NaN have no JSON text: they raise EJSONException.
std::string JSONFloatToStr(double AValue);

// True when AText is a number by the JSON grammar ("-0.5e3", not "01", ".5" or "1.").
bool IsJSONNumberText(std::string_view AText);

class TJSONAncestor : public TObject {
  NV_CLASS(TJSONAncestor, TObject)
 public:
  // Compact JSON text, UTF-8, non-ASCII characters as they are.
  std::string ToString() const override = 0;
  // Compact JSON text in escaped-ASCII form: characters below 32 and above 127 become \uXXXX
  // escapes of their UTF-16 code units, so the text is pure ASCII. Malformed UTF-8 in a
  // string raises EEncodingError.
  virtual std::string ToJSON() const = 0;
  // Indented text: every member and element on its own line, AIndentation blanks per level,
  // lines ending in CR LF, numbers as their stored text.
  virtual std::string Format(Integer AIndentation = 4) const = 0;
  // The UTF-8 bytes of ToString.
  TBytes ToBytes() const;
  // Writes the bytes of ToString into AData from AOffset (AData grows when it is too
  // short) and returns the offset behind the last byte written.
  Integer ToBytes(TBytes& AData, Integer AOffset) const;
  // An upper bound of the byte count ToBytes produces.
  Integer EstimatedByteSize() const;

  virtual TJSONAncestor* Clone() const = 0;
  // True for JSON null.
  virtual bool Null() const { return false; }

 protected:
  TJSONAncestor() = default;
  // Containers hand their children over so that freeing a tree never recurses.
  virtual void DetachChildren(std::vector<TJSONAncestor*>& AInto) { (void)AInto; }
  // Frees the nodes and, without recursion, everything below them.
  static void FreeNodes(std::vector<TJSONAncestor*> ANodes);

  friend class detail::TJSONTree;
};

class TJSONValue : public TJSONAncestor {
  NV_CLASS(TJSONValue, TJSONAncestor)
 public:
  // The value as text: a string's value, a number's text, "true", "false" or "null"; the
  // compact JSON text for arrays and objects.
  virtual std::string Value() const = 0;
  std::string ToString() const override;
  std::string ToJSON() const override;
  std::string Format(Integer AIndentation = 4) const override;
  TJSONValue* Clone() const override = 0;

  // Path lookup from this value: member names separated by ".", array indexes and quoted
  // names in brackets ("a.b[2].c", "['odd.name']"); the empty path is this value. Members
  // are found by exact name, the first of that name. nullptr when nothing is there; a
  // malformed path raises EJSONPathException.
  TJSONValue* FindValue(std::string_view APath) const;
  bool TryGetValue(std::string_view APath, TJSONValue*& AValue) const;
  // Typed lookup (std::string, Integer, Int64, UInt64, double, bool): strings give their
  // value (numbers their text, booleans "true"/"false"); numbers give the numeric types;
  // booleans give bool. TryGetValue returns false when the path finds nothing or the
  // value does not convert; GetValue raises EJSONException then.
  template <class T>
  bool TryGetValue(std::string_view APath, T& AValue) const {
    TJSONValue* v = FindValue(APath);
    return v && TryConvert(v, AValue);
  }
  template <class T>
  T GetValue(std::string_view APath = {}) const {
    T result{};
    TJSONValue* v = FindValue(APath);
    if (!v) RaiseNotFound(APath);
    if (!TryConvert(v, result)) RaiseNoConversion(APath, v);
    return result;
  }

  template <class T>
  bool IsKindOf() const {
    return dynamic_cast<const T*>(this) != nullptr;
  }
  // This value as T, or EInvalidCast "Invalid class typecast".
  template <class T>
  T* AsKindOf() {
    return rtl::As<T>(this);
  }
  template <class T>
  const T* AsKindOf() const {
    const T* result = dynamic_cast<const T*>(this);
    if (!result) RaiseInvalidCast(this, T::StaticClass()->Name);
    return result;
  }

 private:
  static bool TryConvert(const TJSONValue* AValue, std::string& AResult);
  static bool TryConvert(const TJSONValue* AValue, Integer& AResult);
  static bool TryConvert(const TJSONValue* AValue, Int64& AResult);
  static bool TryConvert(const TJSONValue* AValue, UInt64& AResult);
  static bool TryConvert(const TJSONValue* AValue, double& AResult);
  static bool TryConvert(const TJSONValue* AValue, bool& AResult);
  [[noreturn]] static void RaiseNotFound(std::string_view APath);
  [[noreturn]] static void RaiseNoConversion(std::string_view APath, const TJSONValue* AValue);
};

class TJSONString : public TJSONValue {
  NV_CLASS(TJSONString, TJSONValue)
 public:
  TJSONString() = default;
  explicit TJSONString(std::string AValue) : FValue(std::move(AValue)) {}
  explicit TJSONString(const char* AValue) : FValue(AValue ? AValue : "") {}
  std::string Value() const override { return FValue; }
  // The value without a copy.
  const std::string& Text() const { return FValue; }
  bool Equals(std::string_view AValue) const { return FValue == AValue; }
  TJSONString* Clone() const override;

 protected:
  std::string FValue;
};

// A number, kept as its JSON text.
class TJSONNumber : public TJSONString {
  NV_CLASS(TJSONNumber, TJSONString)
 public:
  TJSONNumber() : TJSONString("0") {}
  // From text by the JSON number grammar; anything else raises EJSONException.
  explicit TJSONNumber(const std::string& AText);
  explicit TJSONNumber(const char* AText) : TJSONNumber(std::string(AText ? AText : "")) {}
  // JSONFloatToStr of the value (NaN and infinities raise EJSONException).
  explicit TJSONNumber(double AValue);
  explicit TJSONNumber(Integer AValue);
  explicit TJSONNumber(Cardinal AValue);
  explicit TJSONNumber(Int64 AValue);
  explicit TJSONNumber(UInt64 AValue);

  // The text read as a double.
  double AsDouble() const;
  // Integral texts convert exactly (out of range: EConvertError); texts with a fraction or
  // an exponent are read as a double and truncated towards zero.
  Integer AsInt() const;
  Int64 AsInt64() const;
  UInt64 AsUInt64() const;
  TJSONNumber* Clone() const override;

 private:
  struct TTrusted {};
  TJSONNumber(std::string AText, TTrusted) : TJSONString(std::move(AText)) {}
  bool IsIntegralText() const;
  friend class detail::TJSONParser;
};

class TJSONBool : public TJSONValue {
  NV_CLASS(TJSONBool, TJSONValue)
 public:
  explicit TJSONBool(bool AValue = false) : FValue(AValue) {}
  bool AsBoolean() const { return FValue; }
  std::string Value() const override { return FValue ? "true" : "false"; }
  TJSONBool* Clone() const override;

 private:
  bool FValue = false;
};

class TJSONTrue : public TJSONBool {
  NV_CLASS(TJSONTrue, TJSONBool)
 public:
  TJSONTrue() : TJSONBool(true) {}
  TJSONTrue* Clone() const override;
};

class TJSONFalse : public TJSONBool {
  NV_CLASS(TJSONFalse, TJSONBool)
 public:
  TJSONFalse() : TJSONBool(false) {}
  TJSONFalse* Clone() const override;
};

class TJSONNull : public TJSONValue {
  NV_CLASS(TJSONNull, TJSONValue)
 public:
  std::string Value() const override { return "null"; }
  bool Null() const override { return true; }
  TJSONNull* Clone() const override;
};

class TJSONArray : public TJSONValue {
  NV_CLASS(TJSONArray, TJSONValue)
 public:
  TJSONArray() = default;
  // Takes ownership of the first element.
  explicit TJSONArray(TJSONValue* AFirst);
  ~TJSONArray() override;
  TJSONArray(const TJSONArray&) = delete;
  TJSONArray& operator=(const TJSONArray&) = delete;

  Integer Count() const { return static_cast<Integer>(FItems.size()); }
  // Index outside 0..Count-1: EArgumentOutOfRangeException.
  TJSONValue* Items(Integer AIndex) const;
  TJSONValue* Get(Integer AIndex) const { return Items(AIndex); }
  TJSONValue* operator[](Integer AIndex) const { return Items(AIndex); }

  // Adding takes ownership; a nil value raises EArgumentNilException. Each returns the
  // array, so calls chain.
  TJSONArray* AddElement(TJSONValue* AElement);
  TJSONArray* Add(TJSONValue* AElement) { return AddElement(AElement); }
  TJSONArray* Add(const std::string& AValue);
  TJSONArray* Add(const char* AValue);
  TJSONArray* Add(Integer AValue);
  TJSONArray* Add(Int64 AValue);
  TJSONArray* Add(double AValue);
  TJSONArray* Add(bool AValue);
  // Takes the element out of the array; the caller owns it.
  TJSONValue* Remove(Integer AIndex);

  std::string Value() const override { return ToString(); }
  TJSONArray* Clone() const override;

  using const_iterator = std::vector<TJSONValue*>::const_iterator;
  const_iterator begin() const { return FItems.begin(); }
  const_iterator end() const { return FItems.end(); }

 protected:
  void DetachChildren(std::vector<TJSONAncestor*>& AInto) override;

 private:
  std::vector<TJSONValue*> FItems;
  friend class detail::TJSONParser;
  friend class detail::TJSONTree;
};

// A member of an object: the name as a TJSONString and the value. The pair owns both.
class TJSONPair : public TJSONAncestor {
  NV_CLASS(TJSONPair, TJSONAncestor)
 public:
  // Takes ownership of AValue (and AName); nil raises EArgumentNilException after freeing
  // what was handed over.
  TJSONPair(const std::string& AName, TJSONValue* AValue);
  TJSONPair(TJSONString* AName, TJSONValue* AValue);
  TJSONPair(const std::string& AName, const std::string& AValue);
  ~TJSONPair() override;
  TJSONPair(const TJSONPair&) = delete;
  TJSONPair& operator=(const TJSONPair&) = delete;

  TJSONString* JsonString() const { return FName; }
  TJSONValue* JsonValue() const { return FValue; }
  const std::string& Name() const { return FName->Text(); }
  // Replaces the value and frees the old one.
  void SetJsonValue(TJSONValue* AValue);
  // Takes the value out; the caller owns it and the pair holds JSON null in its place.
  TJSONValue* ExtractJsonValue();

  // "name":value
  std::string ToString() const override;
  std::string ToJSON() const override;
  std::string Format(Integer AIndentation = 4) const override;
  TJSONPair* Clone() const override;

 protected:
  void DetachChildren(std::vector<TJSONAncestor*>& AInto) override;

 private:
  TJSONString* FName = nullptr;
  TJSONValue* FValue = nullptr;
  friend class detail::TJSONTree;
};

// An object: members in insertion order, duplicate names kept; lookups by exact name find
// the first member of that name.
class TJSONObject : public TJSONValue {
  NV_CLASS(TJSONObject, TJSONValue)
 public:
  TJSONObject() = default;
  explicit TJSONObject(TJSONPair* APair);
  ~TJSONObject() override;
  TJSONObject(const TJSONObject&) = delete;
  TJSONObject& operator=(const TJSONObject&) = delete;

  Integer Count() const { return static_cast<Integer>(FPairs.size()); }
  // Index outside 0..Count-1: EArgumentOutOfRangeException.
  TJSONPair* Pairs(Integer AIndex) const;
  TJSONPair* Get(Integer AIndex) const { return Pairs(AIndex); }
  // The first member of that name, or nullptr.
  TJSONPair* Get(std::string_view AName) const;
  // The value of the first member of that name, or nullptr.
  TJSONValue* GetValue(std::string_view AName) const;
  TJSONValue* Values(std::string_view AName) const { return GetValue(AName); }
  using TJSONValue::GetValue;

  // Adding takes ownership (nil raises EArgumentNilException after freeing what was handed
  // over). Each returns the object, so calls chain.
  TJSONObject* AddPair(TJSONPair* APair);
  TJSONObject* AddPair(TJSONString* AName, TJSONValue* AValue);
  TJSONObject* AddPair(const std::string& AName, TJSONValue* AValue);
  TJSONObject* AddPair(const std::string& AName, const std::string& AValue);
  TJSONObject* AddPair(const std::string& AName, const char* AValue);
  TJSONObject* AddPair(const std::string& AName, Integer AValue);
  TJSONObject* AddPair(const std::string& AName, Int64 AValue);
  TJSONObject* AddPair(const std::string& AName, double AValue);
  TJSONObject* AddPair(const std::string& AName, bool AValue);
  // Takes the first member of that name out (nullptr when none); the caller owns it.
  TJSONPair* RemovePair(std::string_view AName);

  std::string Value() const override { return ToString(); }
  TJSONObject* Clone() const override;

  using const_iterator = std::vector<TJSONPair*>::const_iterator;
  const_iterator begin() const { return FPairs.begin(); }
  const_iterator end() const { return FPairs.end(); }

  // Parses one JSON value (of any kind) with nothing but whitespace around it; a UTF-8
  // byte order mark is skipped. Returns the new value (the caller owns it), or nullptr on a
  // syntax error; with ARaiseExc the error raises EJSONParseException instead. Strings and
  // numbers keep their text; true and false always become TJSONTrue and TJSONFalse (which
  // are TJSONBool), whatever AUseBool says. Nesting deeper than 512 levels is an error.
  static TJSONValue* ParseJSONValue(std::string_view AText, bool AUseBool = false, bool ARaiseExc = false);
  // The same from the bytes of AData from AOffset (to the end, or ALength bytes). Error
  // offsets count from the start of AData.
  static TJSONValue* ParseJSONValue(const TBytes& AData, Integer AOffset, bool AUseBool = false,
                                    bool ARaiseExc = false);
  static TJSONValue* ParseJSONValue(const TBytes& AData, Integer AOffset, Integer ALength, bool AUseBool,
                                    bool ARaiseExc);
  // Parses an object at APos of AData (leading whitespace allowed, anything may follow it)
  // and adds its members to this object. Returns the count of bytes consumed from APos, or
  // on a syntax error a negative value: -(1 + the error's offset in AData).
  Integer Parse(const TBytes& AData, Integer APos, bool AUseBool = false);

 protected:
  void DetachChildren(std::vector<TJSONAncestor*>& AInto) override;

 private:
  std::vector<TJSONPair*> FPairs;
  friend class detail::TJSONParser;
  friend class detail::TJSONTree;
};

}  // namespace rtl
