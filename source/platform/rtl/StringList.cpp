/*
 * Implements the abstract line list TStrings on top of a few virtual primitives (Get, GetCount,
 * Insert, Delete, Clear, Objects, PutObject), and TStringList, which stores lines with their
 * objects in a vector. Composite operations run as batches through InUpdate, which keeps
 * BeginUpdate and EndUpdate paired even when a step throws. The update count is shared state.
 * SetUpdateState runs only at the outermost BeginUpdate and EndUpdate, and TStringList's Changing
 * and Changed fire events only while the count is zero, so single steps inside a batch raise no
 * events. Sorted lists keep their order by placing lines at the position found by Find's
 * bisection, and they refuse edits by position.
 */
#include "rtl/StringList.h"

#include <algorithm>
#include <numeric>

#include "rtl/Encoding.h"
#include "rtl/Streams.h"
#include "rtl/Strings.h"

namespace rtl {

NV_IMPLEMENT_CLASS(TStrings, "System.Classes")
NV_IMPLEMENT_CLASS(TStringList, "System.Classes")

namespace {

// Counts a byte as ASCII only below 0x80, so any UTF-8 lead or continuation byte sends the
// comparison to the slower path.
bool IsAscii(const std::string& S) {
  return std::all_of(S.begin(), S.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Case-insensitive order: byte order of the AnsiUpperCase forms. Pure ASCII text takes the
// allocation-free path, which orders exactly the same way.
int CompareIgnoringCase(const std::string& S1, const std::string& S2) {
  if (IsAscii(S1) && IsAscii(S2)) return CompareText(S1, S2);
  // Non-ASCII text is compared by upper-casing both strings and then comparing them byte by byte,
  // which allocates two temporary strings per call.
  return CompareStr(AnsiUpperCase(S1), AnsiUpperCase(S2));
}

// The cast to unsigned keeps bytes at 0x80 and above from counting as blank, so only NUL through
// space (tab, CR and LF included) separate items.
bool IsBlank(char C) { return static_cast<unsigned char>(C) <= ' '; }

// Runs the body between BeginUpdate and EndUpdate, ending the batch on failure too.
template <class Fn>
void InUpdate(TStrings& AStrings, Fn AFn) {
  AStrings.BeginUpdate();
  try {
    // If the body throws, the handler still runs EndUpdate and then rethrows, so UpdateCount
    // returns to its value from before the call.
    AFn();
  } catch (...) {
    AStrings.EndUpdate();
    throw;
  }
  AStrings.EndUpdate();
}

}  // namespace

// --- TStrings ---------------------------------------------------------------------------

void TStrings::Error(Integer AIndex) const {
  // Error never returns, and CheckIndex relies on that: no code after a failed check runs.
  throw EStringListError("List index out of bounds (" + std::to_string(AIndex) + ")");
}

int TStrings::CompareStrings(const std::string& S1, const std::string& S2) const {
  return CompareIgnoringCase(S1, S2);
}

void TStrings::Put(Integer AIndex, const std::string& AValue) {
  // The object is read before Delete removes the line, so the reinserted line carries the same
  // object.
  TObject* object = Objects(AIndex);
  InUpdate(*this, [&] {
    Delete(AIndex);
    InsertObject(AIndex, AValue, object);
  });
}

TObject* TStrings::Objects(Integer AIndex) const {
  CheckIndex(AIndex);
  // The base class stores no objects: it validates the index and reports nullptr, and PutObject
  // below likewise only validates.
  return nullptr;
}

void TStrings::PutObject(Integer AIndex, TObject*) { CheckIndex(AIndex); }

Integer TStrings::Add(const std::string& AValue) { return AddObject(AValue, nullptr); }

Integer TStrings::AddObject(const std::string& AValue, TObject* AObject) {
  // The new line goes at the old count, so a list of 3 lines returns index 3.
  Integer index = GetCount();
  InsertObject(index, AValue, AObject);
  return index;
}

TStrings& TStrings::AddPair(const std::string& AName, const std::string& AValue) {
  // With the default separator, AddPair("a", "1") adds the line "a=1".
  Add(AName + FNameValueSeparator + AValue);
  return *this;
}

TStrings& TStrings::AddPair(const std::string& AName, const std::string& AValue, TObject* AObject) {
  AddObject(AName + FNameValueSeparator + AValue, AObject);
  return *this;
}

void TStrings::InsertObject(Integer AIndex, const std::string& AValue, TObject* AObject) {
  // Insert and PutObject run in one batch, so listeners see a single change.
  InUpdate(*this, [&] {
    Insert(AIndex, AValue);
    PutObject(AIndex, AObject);
  });
}

void TStrings::Exchange(Integer AIndex1, Integer AIndex2) {
  // Both indices are checked before the batch starts, so an out-of-range index leaves both lines
  // untouched.
  CheckIndex(AIndex1);
  CheckIndex(AIndex2);
  InUpdate(*this, [&] {
    // The first line's text and object are saved before Put overwrites them.
    std::string text = Get(AIndex1);
    TObject* object = Objects(AIndex1);
    Put(AIndex1, Get(AIndex2));
    PutObject(AIndex1, Objects(AIndex2));
    Put(AIndex2, text);
    PutObject(AIndex2, object);
  });
}

void TStrings::Move(Integer ACurIndex, Integer ANewIndex) {
  CheckIndex(ACurIndex);
  // ANewIndex is checked against the count before the Delete. With A B C, Move(0, 2) deletes A to
  // give B C, then inserts at 2 to give B C A.
  CheckIndex(ANewIndex);
  if (ACurIndex == ANewIndex) return;
  InUpdate(*this, [&] {
    std::string text = Get(ACurIndex);
    TObject* object = Objects(ACurIndex);
    // Detach the object first so that a list owning it does not free it on Delete.
    PutObject(ACurIndex, nullptr);
    Delete(ACurIndex);
    InsertObject(ANewIndex, text, object);
  });
}

void TStrings::AddStrings(const TStrings& AStrings) {
  InUpdate(*this, [&] {
    if (&AStrings == this) {
      // Adding a list to itself: take the lines as they are before the first Add.
      std::vector<std::string> texts = ToStringArray();
      std::vector<TObject*> objects = ToObjectArray();
      for (std::size_t i = 0; i < texts.size(); ++i) AddObject(texts[i], objects[i]);
      return;
    }
    // The count is read once, before any line is added.
    for (Integer i = 0, n = AStrings.GetCount(); i < n; ++i) AddObject(AStrings.Get(i), AStrings.Objects(i));
  });
}

void TStrings::AddStrings(const std::vector<std::string>& AStrings) {
  InUpdate(*this, [&] {
    for (const std::string& s : AStrings) Add(s);
  });
}

Integer TStrings::IndexOf(const std::string& AValue) const {
  // Uses the virtual CompareStrings, so a case-sensitive TStringList matches only exact text. The
  // first match wins.
  for (Integer i = 0, n = GetCount(); i < n; ++i)
    if (CompareStrings(Get(i), AValue) == 0) return i;
  return -1;
}

Integer TStrings::IndexOfName(const std::string& AName) const {
  for (Integer i = 0, n = GetCount(); i < n; ++i) {
    std::string line = Get(i);
    std::size_t p = line.find(FNameValueSeparator);
    // A line without a separator never matches, even when AName is empty. Only the text before the
    // first separator counts, so "a=b=c" is named "a".
    if (p != std::string::npos && CompareStrings(line.substr(0, p), AName) == 0) return i;
  }
  return -1;
}

Integer TStrings::IndexOfObject(const TObject* AObject) const {
  for (Integer i = 0, n = GetCount(); i < n; ++i)
    if (Objects(i) == AObject) return i;
  return -1;
}

bool TStrings::Equals(const TStrings& AStrings) const {
  Integer n = GetCount();
  if (n != AStrings.GetCount()) return false;
  for (Integer i = 0; i < n; ++i)
    if (Get(i) != AStrings.Get(i)) return false;
  return true;
}

std::string TStrings::Names(Integer AIndex) const {
  std::string line = Get(AIndex);
  std::size_t p = line.find(FNameValueSeparator);
  return p == std::string::npos ? std::string() : line.substr(0, p);
}

std::string TStrings::ValueFromIndex(Integer AIndex) const {
  std::string line = Get(AIndex);
  std::size_t p = line.find(FNameValueSeparator);
  // Splits at the first separator, so "a=b=c" has the value "b=c".
  return p == std::string::npos ? std::string() : line.substr(p + 1);
}

void TStrings::SetValueFromIndex(Integer AIndex, const std::string& AValue) {
  if (AValue.empty())
    Delete(AIndex);
  else
    Put(AIndex, Names(AIndex) + FNameValueSeparator + AValue);
}

std::string TStrings::Values(const std::string& AName) const {
  Integer i = IndexOfName(AName);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStrings::SetValues(const std::string& AName, const std::string& AValue) {
  // Only the first line with a matching name is changed or deleted. The line is rewritten with
  // AName as passed, so with "Key=1", SetValues("KEY", "2") leaves "KEY=2".
  Integer i = IndexOfName(AName);
  if (AValue.empty()) {
    if (i >= 0) Delete(i);
  } else if (i < 0) {
    Add(AName + FNameValueSeparator + AValue);
  } else {
    Put(i, AName + FNameValueSeparator + AValue);
  }
}

std::string TStrings::Text() const {
  std::string result;
  Integer n = GetCount();
  for (Integer i = 0; i < n; ++i) {
    result += Get(i);
    // With lines "a" and "b" and the break "\r\n", the result is "a\r\nb\r\n", or "a\r\nb" without
    // TrailingLineBreak. An empty list gives "".
    if (FTrailingLineBreak || i + 1 < n) result += FLineBreak;
  }
  return result;
}

void TStrings::SetText(const std::string& AValue) {
  // Split first, so that a failing split leaves the list as it was.
  std::vector<std::string> lines;
  // An empty LineBreak takes the any-break path. Searching for an empty string would match at p
  // every time and never advance.
  const bool anyBreak = FLineBreak.empty() || FLineBreak == "\r\n" || FLineBreak == "\n" || FLineBreak == "\r";
  std::size_t p = 0, n = AValue.size();
  // The loop ends when p reaches the end, so "" gives no lines and "a\n\n" gives "a" and "".
  while (p < n) {
    std::size_t end;
    std::size_t next;
    if (anyBreak) {
      end = AValue.find_first_of("\r\n", p);
      if (end == std::string::npos) {
        next = end = n;
      } else {
        next = end + 1;
        // CR LF counts as one break and a lone CR as another, so "a\r\n\rb" splits into "a", ""
        // and "b".
        if (AValue[end] == '\r' && next < n && AValue[next] == '\n') ++next;
      }
    } else {
      end = AValue.find(FLineBreak, p);
      if (end == std::string::npos)
        next = end = n;
      else
        next = end + FLineBreak.size();
    }
    lines.emplace_back(AValue, p, end - p);
    p = next;
  }
  InUpdate(*this, [&] {
    Clear();
    for (const std::string& line : lines) Add(line);
  });
}

std::string TStrings::DelimitedTextWith(char ADelimiter, char AQuoteChar, bool AStrict) const {
  Integer n = GetCount();
  // A single empty line is written as two quote characters. An empty result would read back as no
  // lines at all.
  if (n == 1 && Get(0).empty()) return std::string(2, AQuoteChar);
  std::string result;
  for (Integer i = 0; i < n; ++i) {
    std::string line = Get(i);
    // NUL, the quote character and the delimiter always force quoting, and blanks do so only
    // without StrictDelimiter. With the defaults, "a b" is quoted and "x" is not.
    bool quote = std::any_of(line.begin(), line.end(), [&](char c) {
      return c == '\0' || c == AQuoteChar || c == ADelimiter || (!AStrict && IsBlank(c));
    });
    if (i > 0) result += ADelimiter;
    result += quote ? QuotedStr(line, AQuoteChar) : line;
  }
  return result;
}

void TStrings::SetDelimitedTextWith(const std::string& AValue, char ADelimiter, char AQuoteChar, bool AStrict) {
  // Without StrictDelimiter, blanks and control characters (NUL included) separate items.
  auto separates = [&](std::size_t i) { return !AStrict && IsBlank(AValue[i]); };
  std::vector<std::string> items;
  const std::size_t n = AValue.size();
  std::size_t p = 0;
  while (p < n && separates(p)) ++p;
  while (p < n) {
    std::string item;
    // Text right after a closing quote starts the next item, so "\"a\"b,c" gives "a", "b" and "c".
    // A missing closing quote takes the rest of the input.
    if (AValue[p] == AQuoteChar) {
      // Up to the closing quote (or the end); a doubled quote stands for one.
      ++p;
      while (p < n) {
        if (AValue[p] == AQuoteChar) {
          if (p + 1 < n && AValue[p + 1] == AQuoteChar) {
            item += AQuoteChar;
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        item += AValue[p++];
      }
    } else {
      std::size_t start = p;
      while (p < n && AValue[p] != ADelimiter && !separates(p)) ++p;
      item.assign(AValue, start, p - start);
    }
    items.push_back(std::move(item));
    while (p < n && separates(p)) ++p;
    if (p < n && AValue[p] == ADelimiter) {
      // Consecutive delimiters leave an empty item between them. "a,,b" gives "a", "", "b", and
      // "a," gives "a" and "".
      if (p + 1 == n) items.emplace_back();  // a delimiter at the end closes an empty item
      do {
        ++p;
      } while (p < n && separates(p));
    }
  }
  InUpdate(*this, [&] {
    // Clearing and refilling happen in one batch, after the whole input has been parsed.
    Clear();
    for (const std::string& item : items) Add(item);
  });
}

std::string TStrings::DelimitedText() const { return DelimitedTextWith(FDelimiter, FQuoteChar, FStrictDelimiter); }

void TStrings::SetDelimitedText(const std::string& AValue) {
  SetDelimitedTextWith(AValue, FDelimiter, FQuoteChar, FStrictDelimiter);
}

std::string TStrings::CommaText() const { return DelimitedTextWith(',', '"', false); }

void TStrings::SetCommaText(const std::string& AValue) { SetDelimitedTextWith(AValue, ',', '"', false); }

void TStrings::BeginUpdate() {
  // SetUpdateState runs before the count rises, so TStringList::Changing still sees zero and fires
  // OnChanging once. Nested calls only raise the count.
  if (FUpdateCount == 0) SetUpdateState(true);
  ++FUpdateCount;
}

void TStrings::EndUpdate() {
  // An unmatched EndUpdate is ignored rather than driving the count below zero.
  if (FUpdateCount == 0) return;
  --FUpdateCount;
  // The count is lowered first, so Changed sees zero and fires OnChange once for the batch.
  if (FUpdateCount == 0) SetUpdateState(false);
}

void TStrings::Assign(TPersistent* ASource) {
  auto* source = dynamic_cast<TStrings*>(ASource);
  if (!source) {
    TPersistent::Assign(ASource);
    return;
  }
  // Self-assignment returns early: the Clear below would otherwise empty the source too.
  if (source == this) return;
  InUpdate(*this, [&] {
    Clear();
    FLineBreak = source->FLineBreak;
    FDelimiter = source->FDelimiter;
    FQuoteChar = source->FQuoteChar;
    FNameValueSeparator = source->FNameValueSeparator;
    FStrictDelimiter = source->FStrictDelimiter;
    FTrailingLineBreak = source->FTrailingLineBreak;
    // FEncoding is not copied, so the target keeps the encoding of its own last load.
    FWriteBOM = source->FWriteBOM;
    // The lines go through this list's own AddObject, so a sorted target places them by its own
    // order and duplicate rule.
    AddStrings(*source);
  });
}

void TStrings::LoadFromStream(TStream& AStream, TEncoding* AEncoding) {
  // A negative remainder (position past the end) is clamped to zero, so nothing is read.
  Int64 size = AStream.Size() - AStream.Position();
  TBytes buffer = AStream.ReadBytes(std::max<Int64>(size, 0));
  TEncoding* encoding = AEncoding;
  // The returned count is the length of the byte-order mark, and decoding starts after those
  // bytes.
  Integer preamble = TEncoding::GetBufferEncoding(buffer, encoding, TEncoding::UTF8());
  // Decode before touching the list: malformed text raises and leaves it as it was.
  std::string text = encoding->GetString(buffer, preamble, -1);
  SetText(text);
  // Nothing is recorded for the mark-less UTF-8 fallback, so a later save writes the text without
  // a mark.
  FEncoding = (AEncoding || preamble > 0) ? encoding : nullptr;
}

void TStrings::LoadFromFile(const std::string& AFileName, TEncoding* AEncoding) {
  TFileStream stream(AFileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(stream, AEncoding);
}

void TStrings::SaveToStream(TStream& AStream, TEncoding* AEncoding) const {
  // An encoding passed in takes precedence over the one remembered from loading.
  TEncoding* encoding = AEncoding ? AEncoding : FEncoding;
  std::string text = Text();
  if (!encoding) {
    // The default: the UTF-8 text as it stands, without a mark.
    AStream.WriteBuffer(text.data(), static_cast<Int64>(text.size()));
    return;
  }
  TBytes bytes = encoding->GetBytes(text);
  // The mark goes before the encoded bytes, and only when FWriteBOM is set.
  if (FWriteBOM) AStream.WriteBytes(encoding->GetPreamble());
  AStream.WriteBytes(bytes);
}

void TStrings::SaveToFile(const std::string& AFileName, TEncoding* AEncoding) const {
  TFileStream stream(AFileName, fmCreate);
  SaveToStream(stream, AEncoding);
}

std::vector<std::string> TStrings::ToStringArray() const {
  std::vector<std::string> result;
  Integer n = GetCount();
  result.reserve(static_cast<std::size_t>(n));
  for (Integer i = 0; i < n; ++i) result.push_back(Get(i));
  return result;
}

std::vector<TObject*> TStrings::ToObjectArray() const {
  std::vector<TObject*> result;
  Integer n = GetCount();
  result.reserve(static_cast<std::size_t>(n));
  for (Integer i = 0; i < n; ++i) result.push_back(Objects(i));
  return result;
}

// --- TStringList ------------------------------------------------------------------------

TStringList::TStringList(TDuplicates ADuplicates, bool ASorted, bool ACaseSensitive)
    : FDuplicates(ADuplicates), FSorted(ASorted), FCaseSensitive(ACaseSensitive) {}

TStringList::~TStringList() {
  // Objects are freed only when the list owns them. Otherwise the caller keeps them.
  if (FOwnsObjects)
    for (TItem& item : FItems) rtl::Free(item.Object);
}

void TStringList::SortedListError() const { throw EStringListError("Operation not allowed on sorted list"); }

void TStringList::Changed() {
  // Inside a batch the event is held back. SetUpdateState fires it once at the outermost
  // EndUpdate.
  if (UpdateCount() == 0 && OnChange) OnChange(this);
}

void TStringList::Changing() {
  if (UpdateCount() == 0 && OnChanging) OnChanging(this);
}

void TStringList::SetUpdateState(bool AUpdating) {
  if (AUpdating)
    Changing();
  else
    Changed();
}

int TStringList::CompareStrings(const std::string& S1, const std::string& S2) const {
  // When case-sensitive, CompareStr orders by exact bytes. Otherwise the case-insensitive order is
  // shared with TStrings.
  return FCaseSensitive ? CompareStr(S1, S2) : CompareIgnoringCase(S1, S2);
}

std::string TStringList::Get(Integer AIndex) const {
  CheckIndex(AIndex);
  return FItems[static_cast<std::size_t>(AIndex)].Text;
}

void TStringList::Put(Integer AIndex, const std::string& AValue) {
  // The sorted check comes first, so a sorted list reports that error even for a bad index.
  if (FSorted) SortedListError();
  CheckIndex(AIndex);
  Changing();
  FItems[static_cast<std::size_t>(AIndex)].Text = AValue;
  Changed();
}

TObject* TStringList::Objects(Integer AIndex) const {
  CheckIndex(AIndex);
  return FItems[static_cast<std::size_t>(AIndex)].Object;
}

void TStringList::PutObject(Integer AIndex, TObject* AObject) {
  CheckIndex(AIndex);
  Changing();
  FItems[static_cast<std::size_t>(AIndex)].Object = AObject;
  Changed();
}

Integer TStringList::AddObject(const std::string& AValue, TObject* AObject) {
  Integer index = GetCount();
  // An unsorted list appends at the count. A sorted one uses Find's result: the first equal line,
  // or the insertion point.
  if (FSorted) {
    if (Find(AValue, index)) {
      switch (FDuplicates) {
        case TDuplicates::dupIgnore:
          // The existing line's index is returned and AObject is not stored, so the caller still
          // holds it.
          return index;
        case TDuplicates::dupError:
          throw EStringListError("String list does not allow duplicates");
        case TDuplicates::dupAccept:
          // After the equal lines, so that equal lines keep the order they came in.
          while (index < GetCount() && CompareStrings(FItems[static_cast<std::size_t>(index)].Text, AValue) == 0)
            ++index;
          break;
      }
    }
  }
  InsertItem(index, AValue, AObject);
  return index;
}

void TStringList::InsertObject(Integer AIndex, const std::string& AValue, TObject* AObject) {
  if (FSorted) SortedListError();
  // AIndex may equal the count, which appends.
  if (AIndex < 0 || AIndex > GetCount()) Error(AIndex);
  InsertItem(AIndex, AValue, AObject);
}

void TStringList::InsertItem(Integer AIndex, const std::string& AValue, TObject* AObject) {
  Changing();
  FItems.insert(FItems.begin() + AIndex, TItem{AValue, AObject});
  Changed();
}

void TStringList::Delete(Integer AIndex) {
  CheckIndex(AIndex);
  Changing();
  TObject* object = FItems[static_cast<std::size_t>(AIndex)].Object;
  FItems.erase(FItems.begin() + AIndex);
  // The object is freed after the item is erased and before Changed, so OnChange never sees it in
  // the list.
  if (FOwnsObjects) rtl::Free(object);
  Changed();
}

void TStringList::Clear() {
  if (FItems.empty()) return;
  Changing();
  std::vector<TItem> items;
  // After the swap FItems is already empty when the objects are freed and Changed fires.
  items.swap(FItems);
  if (FOwnsObjects)
    for (TItem& item : items) rtl::Free(item.Object);
  Changed();
}

void TStringList::Exchange(Integer AIndex1, Integer AIndex2) {
  if (FSorted) SortedListError();
  CheckIndex(AIndex1);
  CheckIndex(AIndex2);
  Changing();
  // Swapping whole items moves each text together with its object, without going through Put.
  std::swap(FItems[static_cast<std::size_t>(AIndex1)], FItems[static_cast<std::size_t>(AIndex2)]);
  Changed();
}

void TStringList::Move(Integer ACurIndex, Integer ANewIndex) {
  if (FSorted) SortedListError();
  CheckIndex(ACurIndex);
  CheckIndex(ANewIndex);
  if (ACurIndex == ANewIndex) return;
  Changing();
  auto first = FItems.begin();
  if (ACurIndex < ANewIndex)
    std::rotate(first + ACurIndex, first + ACurIndex + 1, first + ANewIndex + 1);
  else
    std::rotate(first + ANewIndex, first + ACurIndex, first + ACurIndex + 1);
  Changed();
}

void TStringList::Assign(TPersistent* ASource) {
  auto* source = dynamic_cast<TStringList*>(ASource);
  if (!source || source == this) {
    // Non-TStringList sources and self-assignment are handled by TStrings::Assign, which returns
    // early for self.
    TStrings::Assign(ASource);
    return;
  }
  InUpdate(*this, [&] {
    // The lines arrive in the source's order; its sort settings come with them.
    FSorted = false;
    // With FSorted cleared, each line is appended in the source's order. The sort settings are
    // copied afterwards, so no re-sort runs, and a sorted source's order already suits them.
    TStrings::Assign(source);
    FCaseSensitive = source->FCaseSensitive;
    FDuplicates = source->FDuplicates;
    FSorted = source->FSorted;
  });
}

Integer TStringList::IndexOf(const std::string& AValue) const {
  // An unsorted list falls back to the linear scan.
  if (!FSorted) return TStrings::IndexOf(AValue);
  Integer index = -1;
  return Find(AValue, index) ? index : -1;
}

bool TStringList::Find(const std::string& AValue, Integer& AIndex) const {
  Integer lo = 0, hi = GetCount();
  bool found = false;
  while (lo < hi) {
    Integer mid = lo + (hi - lo) / 2;
    int c = CompareStrings(FItems[static_cast<std::size_t>(mid)].Text, AValue);
    if (c < 0) {
      lo = mid + 1;
    } else {
      // On a match the search keeps narrowing leftwards. For "b" in "a", "b", "b", "c", the probes
      // go 2, 1, 0 and AIndex ends at 1.
      if (c == 0) found = true;
      hi = mid;
    }
  }
  AIndex = lo;
  return found;
}

void TStringList::SortItems() {
  // The sort is stable, so equal lines keep their relative order, and CompareStrings makes it
  // follow CaseSensitive.
  std::stable_sort(FItems.begin(), FItems.end(),
                   [this](const TItem& a, const TItem& b) { return CompareStrings(a.Text, b.Text) < 0; });
}

void TStringList::Sort() {
  if (FSorted || FItems.size() < 2) return;
  Changing();
  SortItems();
  Changed();
}

void TStringList::CustomSort(const TStringListSortCompare& ACompare) {
  if (FSorted || FItems.size() < 2) return;
  Changing();
  // Sort a permutation: the comparer looks lines up by index, so they stay in place
  // until the order is known.
  std::vector<Integer> order(FItems.size());
  std::iota(order.begin(), order.end(), 0);
  const std::size_t count = FItems.size();
  std::stable_sort(order.begin(), order.end(),
                   [&](Integer a, Integer b) { return ACompare(*this, a, b) < 0; });
  // A comparer that adds or deletes lines would make the indices in order stale, so the list
  // raises instead of moving items.
  if (FItems.size() != count) throw EStringListError("List changed while being sorted");
  std::vector<TItem> sorted;
  sorted.reserve(count);
  // Each item is moved into its new slot, and the moved-from vector is swapped away.
  for (Integer i : order) sorted.push_back(std::move(FItems[static_cast<std::size_t>(i)]));
  FItems.swap(sorted);
  Changed();
}

void TStringList::SetSorted(bool AValue) {
  if (AValue == FSorted) return;
  // Sort runs while FSorted is still false, because Sort returns at once for a sorted list.
  if (AValue) Sort();
  FSorted = AValue;
}

void TStringList::SetCaseSensitive(bool AValue) {
  if (AValue == FCaseSensitive) return;
  FCaseSensitive = AValue;
  if (FSorted) {
    // FSorted is cleared briefly so that Sort actually runs and reorders the lines under the new
    // comparison.
    FSorted = false;
    Sort();
    FSorted = true;
  }
}

}  // namespace rtl
