// String lists: the abstract TStrings (lines with an object each, name=value pairs,
// delimited text, loading and saving) and TStringList, its stored, optionally sorted form.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "rtl/Classes.h"
#include "rtl/Objects.h"
#include "rtl/Types.h"

namespace rtl {

class TEncoding;
class TStream;

// Index errors raise EStringListError "List index out of bounds (<i>)".
class TStrings : public TPersistent {
  NV_CLASS(TStrings, TPersistent)
 public:
  // Walks the lines by index: changing the list inside a range-for never reads outside it.
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string;

    const_iterator() = default;
    const_iterator(const TStrings* AStrings, Integer AIndex) : FStrings(AStrings), FIndex(AIndex) {}
    std::string operator*() const { return FStrings->Get(FIndex); }
    const_iterator& operator++() {
      ++FIndex;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++FIndex;
      return old;
    }
    bool operator==(const const_iterator& AOther) const {
      bool atEnd = AtEnd(), otherAtEnd = AOther.AtEnd();
      return atEnd || otherAtEnd ? atEnd == otherAtEnd : FIndex == AOther.FIndex;
    }

   private:
    bool AtEnd() const { return !FStrings || FIndex >= FStrings->Count(); }
    const TStrings* FStrings = nullptr;
    Integer FIndex = 0;
  };

  TStrings() = default;

  // --- the lines
  Integer Count() const { return GetCount(); }
  std::string Strings(Integer AIndex) const { return Get(AIndex); }
  std::string operator[](Integer AIndex) const { return Get(AIndex); }
  // Replaces the text of a line; its object stays.
  virtual void Put(Integer AIndex, const std::string& AValue);
  // The object of a line (never owned by TStrings itself).
  virtual TObject* Objects(Integer AIndex) const;
  virtual void PutObject(Integer AIndex, TObject* AObject);

  // Returns the index of the new line.
  virtual Integer Add(const std::string& AValue);
  virtual Integer AddObject(const std::string& AValue, TObject* AObject);
  // Adds "<name><NameValueSeparator><value>"; returns this list for chaining.
  TStrings& AddPair(const std::string& AName, const std::string& AValue);
  TStrings& AddPair(const std::string& AName, const std::string& AValue, TObject* AObject);
  virtual void Insert(Integer AIndex, const std::string& AValue) = 0;
  virtual void InsertObject(Integer AIndex, const std::string& AValue, TObject* AObject);
  virtual void Delete(Integer AIndex) = 0;
  virtual void Clear() = 0;
  virtual void Exchange(Integer AIndex1, Integer AIndex2);
  // Takes the line (with its object) at ACurIndex out and puts it back at ANewIndex.
  virtual void Move(Integer ACurIndex, Integer ANewIndex);
  virtual void AddStrings(const TStrings& AStrings);
  void AddStrings(const std::vector<std::string>& AStrings);
  void AddStrings(std::initializer_list<std::string> AStrings) { AddStrings(std::vector<std::string>(AStrings)); }

  // --- searching (case-insensitive unless the list says otherwise)
  virtual Integer IndexOf(const std::string& AValue) const;
  Integer IndexOfName(const std::string& AName) const;
  Integer IndexOfObject(const TObject* AObject) const;
  bool Contains(const std::string& AValue) const { return IndexOf(AValue) >= 0; }
  // Same count and the same lines, compared exactly.
  bool Equals(const TStrings& AStrings) const;

  // --- name=value pairs: the name is the text before the first NameValueSeparator
  // (empty when the line has none), the value the text after it.
  std::string Names(Integer AIndex) const;
  std::string ValueFromIndex(Integer AIndex) const;
  // Setting "" deletes the line.
  void SetValueFromIndex(Integer AIndex, const std::string& AValue);
  // The value of the first line named AName; "" when there is none.
  std::string Values(const std::string& AName) const;
  // Replaces the value of the line named AName, adds a line when there is none, and
  // deletes the line when AValue is "".
  void SetValues(const std::string& AName, const std::string& AValue);
  char NameValueSeparator() const { return FNameValueSeparator; }
  void SetNameValueSeparator(char AValue) { FNameValueSeparator = AValue; }

  // --- whole text. Getting puts LineBreak after every line (not after the last one when
  // TrailingLineBreak is false). Setting splits at CR LF, LF or CR when LineBreak is one of
  // those, else at LineBreak exactly; a break at the very end makes no extra empty line.
  virtual std::string Text() const;
  virtual void SetText(const std::string& AValue);
  const std::string& LineBreak() const { return FLineBreak; }
  void SetLineBreak(const std::string& AValue) { FLineBreak = AValue; }
  bool TrailingLineBreak() const { return FTrailingLineBreak; }
  void SetTrailingLineBreak(bool AValue) { FTrailingLineBreak = AValue; }

  // --- delimited text. Getting quotes an item (with QuoteChar, doubling the quote
  // characters inside) when it holds the delimiter or the quote character, or, without
  // StrictDelimiter, a blank or a control character; a single empty item is written as two
  // quote characters. Setting splits at the delimiter and, without StrictDelimiter, at
  // blanks and control characters too, which are also trimmed around items.
  std::string DelimitedText() const;
  void SetDelimitedText(const std::string& AValue);
  char Delimiter() const { return FDelimiter; }
  void SetDelimiter(char AValue) { FDelimiter = AValue; }
  char QuoteChar() const { return FQuoteChar; }
  void SetQuoteChar(char AValue) { FQuoteChar = AValue; }
  bool StrictDelimiter() const { return FStrictDelimiter; }
  void SetStrictDelimiter(bool AValue) { FStrictDelimiter = AValue; }
  // Delimited text with ',' and '"' and blanks as separators, whatever the settings above.
  std::string CommaText() const;
  void SetCommaText(const std::string& AValue);

  // --- batches of changes: lists that fire change events fire them once for the batch.
  void BeginUpdate();
  void EndUpdate();
  Integer UpdateCount() const { return FUpdateCount; }

  // From another TStrings: the lines, their objects and the text settings. Other sources
  // go to TPersistent::Assign.
  void Assign(TPersistent* ASource) override;

  // --- loading and saving. Loading reads from the stream's position to its end; without
  // an encoding it is found from the byte order mark (UTF-8, UTF-16 LE/BE), else UTF-8.
  // With an encoding, its own mark is skipped when present. Saving without an encoding uses
  // the encoding of the last load that found a mark or was given one, else UTF-8; the
  // encoding's mark is written when WriteBOM is set (default) and the encoding has one,
  // but never for the plain UTF-8 default.
  virtual void LoadFromStream(TStream& AStream, TEncoding* AEncoding = nullptr);
  void LoadFromFile(const std::string& AFileName, TEncoding* AEncoding = nullptr);
  virtual void SaveToStream(TStream& AStream, TEncoding* AEncoding = nullptr) const;
  void SaveToFile(const std::string& AFileName, TEncoding* AEncoding = nullptr) const;
  bool WriteBOM() const { return FWriteBOM; }
  void SetWriteBOM(bool AValue) { FWriteBOM = AValue; }
  // The encoding the last load found or was given; nullptr after a load without a mark.
  TEncoding* Encoding() const { return FEncoding; }

  std::vector<std::string> ToStringArray() const;
  std::vector<TObject*> ToObjectArray() const;

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, Count()); }

 protected:
  virtual std::string Get(Integer AIndex) const = 0;
  virtual Integer GetCount() const = 0;
  // Called with true when the outermost BeginUpdate starts a batch, false when the
  // outermost EndUpdate ends it.
  virtual void SetUpdateState(bool) {}
  // <0, 0, >0; ignoring case (the AnsiUpperCase mapping) unless a list says otherwise.
  virtual int CompareStrings(const std::string& S1, const std::string& S2) const;
  [[noreturn]] void Error(Integer AIndex) const;  // "List index out of bounds (<i>)"
  void CheckIndex(Integer AIndex) const {
    if (AIndex < 0 || AIndex >= GetCount()) Error(AIndex);
  }

 private:
  std::string DelimitedTextWith(char ADelimiter, char AQuoteChar, bool AStrict) const;
  void SetDelimitedTextWith(const std::string& AValue, char ADelimiter, char AQuoteChar, bool AStrict);

  std::string FLineBreak = "\r\n";
  char FDelimiter = ',';
  char FQuoteChar = '"';
  char FNameValueSeparator = '=';
  bool FStrictDelimiter = false;
  bool FTrailingLineBreak = true;
  bool FWriteBOM = true;
  Integer FUpdateCount = 0;
  TEncoding* FEncoding = nullptr;
};

enum class TDuplicates { dupIgnore, dupAccept, dupError };

class TStringList;
// Three-way comparison of two lines of a list, by index.
using TStringListSortCompare = std::function<int(TStringList& List, Integer Index1, Integer Index2)>;

// The stored string list. A sorted list keeps its lines in order (IndexOf then searches
// by bisection) and refuses Insert, Put, Exchange and Move with EStringListError
// "Operation not allowed on sorted list"; Duplicates decides what Add does with a line that
// is there already (dupError raises EStringListError "String list does not allow duplicates").
// With OwnsObjects, Delete, Clear and destruction free the lines' objects; PutObject never
// frees the object it replaces (setting it to nullptr is how a line gives its object up).
class TStringList : public TStrings {
  NV_CLASS(TStringList, TStrings)
 public:
  TStringList() = default;
  explicit TStringList(bool AOwnsObjects) : FOwnsObjects(AOwnsObjects) {}
  TStringList(TDuplicates ADuplicates, bool ASorted, bool ACaseSensitive);
  ~TStringList() override;

  // A reference to the stored line (valid until the list changes).
  const std::string& operator[](Integer AIndex) const {
    CheckIndex(AIndex);
    return FItems[static_cast<std::size_t>(AIndex)].Text;
  }

  void Put(Integer AIndex, const std::string& AValue) override;
  TObject* Objects(Integer AIndex) const override;
  void PutObject(Integer AIndex, TObject* AObject) override;
  Integer Add(const std::string& AValue) override { return AddObject(AValue, nullptr); }
  Integer AddObject(const std::string& AValue, TObject* AObject) override;
  void Insert(Integer AIndex, const std::string& AValue) override { InsertObject(AIndex, AValue, nullptr); }
  void InsertObject(Integer AIndex, const std::string& AValue, TObject* AObject) override;
  void Delete(Integer AIndex) override;
  void Clear() override;
  void Exchange(Integer AIndex1, Integer AIndex2) override;
  void Move(Integer ACurIndex, Integer ANewIndex) override;
  void Assign(TPersistent* ASource) override;

  Integer IndexOf(const std::string& AValue) const override;
  // Bisection for AValue: true when found, AIndex the first equal line; else false and
  // AIndex where it would be inserted. Meaningful on sorted lists only.
  bool Find(const std::string& AValue, Integer& AIndex) const;
  // Sorts an unsorted list (stable); a sorted list is already in order.
  virtual void Sort();
  virtual void CustomSort(const TStringListSortCompare& ACompare);

  bool Sorted() const { return FSorted; }
  void SetSorted(bool AValue);
  TDuplicates Duplicates() const { return FDuplicates; }
  void SetDuplicates(TDuplicates AValue) { FDuplicates = AValue; }
  // Setting it re-sorts a sorted list.
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool AValue);
  bool OwnsObjects() const { return FOwnsObjects; }
  void SetOwnsObjects(bool AValue) { FOwnsObjects = AValue; }

  // Fired before and after each change, or once around a BeginUpdate/EndUpdate batch
  // (OnChanging at the outermost BeginUpdate, OnChange at the outermost EndUpdate).
  std::function<void(TObject* Sender)> OnChange;
  std::function<void(TObject* Sender)> OnChanging;

 protected:
  std::string Get(Integer AIndex) const override;
  Integer GetCount() const override { return static_cast<Integer>(FItems.size()); }
  void SetUpdateState(bool AUpdating) override;
  int CompareStrings(const std::string& S1, const std::string& S2) const override;
  virtual void Changed();
  virtual void Changing();

 private:
  struct TItem {
    std::string Text;
    TObject* Object = nullptr;
  };
  void InsertItem(Integer AIndex, const std::string& AValue, TObject* AObject);
  void SortItems();
  [[noreturn]] void SortedListError() const;

  std::vector<TItem> FItems;
  TDuplicates FDuplicates = TDuplicates::dupIgnore;
  bool FSorted = false;
  bool FCaseSensitive = false;
  bool FOwnsObjects = false;
};

}  // namespace rtl
