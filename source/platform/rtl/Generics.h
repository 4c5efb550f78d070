// Generic containers: TList, TObjectList, TDictionary, TObjectDictionary, TQueue, TStack and
// their owning forms. They are plain templates (used mostly as members), not TObject classes.
//
// Notifications: every container calls a virtual Notify (KeyNotify/ValueNotify for the
// dictionary) after an item went in or came out, which fires the OnNotify handler; the owning
// forms override it to free what they own. Destroying a container does not fire handlers (a
// handler usually points back into the object being destroyed); owning forms still free
// their items then. Copies and moves carry the items only, never the handlers.
//
// Range-for over a TList walks by index, so changing the list inside the loop never reads
// outside it. A TDictionary raises EInvalidOperation when a key is added or removed while a
// range-for walks it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/Objects.h"
#include "rtl/Types.h"

namespace rtl {

// What happened to an item. The component collections (Classes.h) have an enumeration of
// the same name with other values, so this one lives in its own namespace; the containers
// re-export it as a member alias (TList<T>::TCollectionNotification).
namespace Generics {
enum class TCollectionNotification { cnAdded, cnRemoved, cnExtracted };
}

template <class T>
using TCollectionNotifyEvent = std::function<void(const T& Item, Generics::TCollectionNotification Action)>;

// Three-way comparison: < 0, 0 or > 0.
template <class T>
using TComparison = std::function<int(const T& Left, const T& Right)>;

template <class T>
struct TComparer {
  // Ordering by operator<.
  static TComparison<T> Default() {
    return [](const T& ALeft, const T& ARight) { return ALeft < ARight ? -1 : (ARight < ALeft ? 1 : 0); };
  }
  static TComparison<T> Construct(TComparison<T> AComparison) { return AComparison; }
};

template <class K, class V>
struct TPair {
  K Key{};
  V Value{};
  bool operator==(const TPair&) const = default;
};

// Hash and equality for string keys that ignore ASCII case.
struct TIStringHash {
  std::size_t operator()(std::string_view AText) const noexcept {
    std::size_t h = 14695981039346656037ull;
    for (char c : AText) {
      unsigned char u = static_cast<unsigned char>(c);
      if (u >= 'a' && u <= 'z') u = static_cast<unsigned char>(u - 32);
      h = (h ^ u) * 1099511628211ull;
    }
    return h;
  }
};
struct TIStringEqual {
  bool operator()(std::string_view ALeft, std::string_view ARight) const noexcept {
    if (ALeft.size() != ARight.size()) return false;
    for (std::size_t i = 0; i < ALeft.size(); ++i) {
      unsigned char a = static_cast<unsigned char>(ALeft[i]);
      unsigned char b = static_cast<unsigned char>(ARight[i]);
      if (a >= 'a' && a <= 'z') a = static_cast<unsigned char>(a - 32);
      if (b >= 'a' && b <= 'z') b = static_cast<unsigned char>(b - 32);
      if (a != b) return false;
    }
    return true;
  }
};

namespace detail {
[[noreturn]] void RaiseArgumentOutOfRange();        // "Argument out of range"
[[noreturn]] void RaiseDuplicatesNotAllowed();      // "Duplicates not allowed"
[[noreturn]] void RaiseItemNotFound();              // "Item not found"
[[noreturn]] void RaiseUnbalancedStackOrQueue();    // "Unbalanced stack or queue operation"
[[noreturn]] void RaiseCollectionModified();        // enumeration after a structural change
[[noreturn]] void RaiseOwnershipNeedsObjects();     // owning keys or values that are no objects

// Runs AAction for every item even when one of them throws, then rethrows the first
// exception: a failing handler must not leave the rest un-notified (and, for owning
// containers, leaked).
template <class Range, class Action>
void ForEachNotify(Range& AItems, Action AAction) {
  std::exception_ptr first;
  for (auto& item : AItems) {
    try {
      AAction(item);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

// Replacing a pointer by itself is no change: no removal (which would free an owned
// object that is still stored) and no addition.
template <class T>
bool SameItem(const T& ALeft, const T& ARight) {
  if constexpr (std::is_pointer_v<T>)
    return ALeft == ARight;
  else
    return false;
}

template <class T>
void FreeObject(T* AObject) {
  static_assert(std::is_base_of_v<TObject, T>, "owning containers hold TObject descendants");
  rtl::Free(AObject);
}

// Runs the notification, then frees the object when AFree, also when the notification
// throws: the object has left the container either way and nobody else will free it.
template <class T, class Notification>
void NotifyThenFree(T* AObject, bool AFree, Notification ANotify) {
  try {
    ANotify();
  } catch (...) {
    if (AFree) FreeObject(AObject);
    throw;
  }
  if (AFree) FreeObject(AObject);
}
}  // namespace detail

// --- TList ----------------------------------------------------------------------------

template <class T>
class TList {
 protected:
  // std::vector<bool> hands out proxies, not bool&; a deque of bool is a real container.
  using TStorage = std::conditional_t<std::is_same_v<T, bool>, std::deque<T>, std::vector<T>>;

 public:
  using TCollectionNotification = Generics::TCollectionNotification;
  using value_type = T;

  // Index-based iterator: valid across changes of the list, ends when the index reaches
  // the current count.
  template <class List, class Ref>
  class TIndexIterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = std::remove_reference_t<Ref>*;
    using reference = Ref;

    TIndexIterator() = default;
    TIndexIterator(List* AList, Integer AIndex) : FList(AList), FIndex(AIndex) {}
    Ref operator*() const { return FList->FItems[static_cast<std::size_t>(FIndex)]; }
    pointer operator->() const { return &**this; }
    TIndexIterator& operator++() {
      ++FIndex;
      return *this;
    }
    TIndexIterator operator++(int) {
      TIndexIterator old = *this;
      ++FIndex;
      return old;
    }
    bool operator==(const TIndexIterator& AOther) const {
      bool atEnd = AtEnd(), otherAtEnd = AOther.AtEnd();
      if (atEnd || otherAtEnd) return atEnd == otherAtEnd;
      return FIndex == AOther.FIndex;
    }
    Integer Index() const { return FIndex; }

   private:
    bool AtEnd() const { return !FList || FIndex >= FList->Count(); }
    List* FList = nullptr;
    Integer FIndex = 0;
  };
  using iterator = TIndexIterator<TList, T&>;
  using const_iterator = TIndexIterator<const TList, const T&>;

  TList() = default;
  TList(std::initializer_list<T> AItems) : FItems(AItems) {}
  explicit TList(const std::vector<T>& AItems) : FItems(AItems.begin(), AItems.end()) {}
  TList(const TList& AOther) : FItems(AOther.FItems) {}
  TList(TList&& AOther) noexcept : FItems(std::move(AOther.FItems)) { AOther.FItems.clear(); }
  TList& operator=(const TList& AOther) {
    if (this != &AOther) FItems = AOther.FItems;
    return *this;
  }
  TList& operator=(TList&& AOther) noexcept {
    if (this != &AOther) {
      FItems = std::move(AOther.FItems);
      AOther.FItems.clear();
    }
    return *this;
  }
  virtual ~TList() = default;

  TCollectionNotifyEvent<T> OnNotify;

  Integer Count() const { return static_cast<Integer>(FItems.size()); }
  bool IsEmpty() const { return FItems.empty(); }
  Integer Capacity() const {
    if constexpr (std::is_same_v<T, bool>)
      return Count();
    else
      return static_cast<Integer>(FItems.capacity());
  }
  // Only a hint.
  void SetCapacity(Integer ACapacity) {
    if constexpr (!std::is_same_v<T, bool>)
      if (ACapacity > Count()) FItems.reserve(static_cast<std::size_t>(ACapacity));
  }

  // Range-checked access. Writing through the reference does not notify; SetItem does.
  T& operator[](Integer AIndex) { return FItems[CheckIndex(AIndex)]; }
  const T& operator[](Integer AIndex) const { return FItems[CheckIndex(AIndex)]; }
  const T& Items(Integer AIndex) const { return FItems[CheckIndex(AIndex)]; }
  void SetItem(Integer AIndex, T AValue) {
    std::size_t i = CheckIndex(AIndex);
    if (detail::SameItem(FItems[i], AValue)) return;
    T old = std::move(FItems[i]);
    FItems[i] = std::move(AValue);
    Notify(old, TCollectionNotification::cnRemoved);
    Notify(FItems[i], TCollectionNotification::cnAdded);
  }
  const T& First() const { return Items(0); }
  const T& Last() const { return Items(Count() - 1); }

  Integer Add(T AValue) {
    FItems.push_back(std::move(AValue));
    Notify(FItems.back(), TCollectionNotification::cnAdded);
    return Count() - 1;
  }
  template <class Range>
  void AddRange(const Range& AValues) {
    if (static_cast<const void*>(&AValues) == this) return AddRange(ToArray());
    for (const auto& v : AValues) Add(v);
  }
  void AddRange(std::initializer_list<T> AValues) {
    for (const auto& v : AValues) Add(v);
  }
  void Insert(Integer AIndex, T AValue) {
    if (AIndex < 0 || AIndex > Count()) detail::RaiseArgumentOutOfRange();
    auto it = FItems.insert(FItems.begin() + AIndex, std::move(AValue));
    Notify(*it, TCollectionNotification::cnAdded);
  }
  template <class Range>
  void InsertRange(Integer AIndex, const Range& AValues) {
    if (AIndex < 0 || AIndex > Count()) detail::RaiseArgumentOutOfRange();
    if (static_cast<const void*>(&AValues) == this) return InsertRange(AIndex, ToArray());
    for (const auto& v : AValues) Insert(AIndex++, v);
  }

  void Delete(Integer AIndex) { RemoveAt(AIndex, TCollectionNotification::cnRemoved); }
  void DeleteRange(Integer AIndex, Integer ACount) {
    if (AIndex < 0 || ACount < 0 || AIndex > Count() - ACount) detail::RaiseArgumentOutOfRange();
    if (ACount == 0) return;
    std::vector<T> removed(std::make_move_iterator(FItems.begin() + AIndex),
                           std::make_move_iterator(FItems.begin() + AIndex + ACount));
    FItems.erase(FItems.begin() + AIndex, FItems.begin() + AIndex + ACount);
    detail::ForEachNotify(removed, [this](const T& item) { Notify(item, TCollectionNotification::cnRemoved); });
  }
  // Returns the index the item had, or -1.
  Integer Remove(const T& AValue) {
    Integer i = IndexOf(AValue);
    if (i >= 0) Delete(i);
    return i;
  }
  // Takes the item out without it counting as removed (owning lists do not free it).
  // Returns a default T when absent.
  T Extract(const T& AValue) {
    Integer i = IndexOf(AValue);
    if (i < 0) return T{};
    return RemoveAt(i, TCollectionNotification::cnExtracted);
  }
  T ExtractAt(Integer AIndex) { return RemoveAt(AIndex, TCollectionNotification::cnExtracted); }
  // Removes every item, firing cnRemoved for each in list order.
  void Clear() {
    TStorage removed;
    removed.swap(FItems);
    detail::ForEachNotify(removed, [this](const T& item) { Notify(item, TCollectionNotification::cnRemoved); });
  }

  Integer IndexOf(const T& AValue) const {
    for (std::size_t i = 0; i < FItems.size(); ++i)
      if (FItems[i] == AValue) return static_cast<Integer>(i);
    return -1;
  }
  Integer LastIndexOf(const T& AValue) const {
    for (std::size_t i = FItems.size(); i-- > 0;)
      if (FItems[i] == AValue) return static_cast<Integer>(i);
    return -1;
  }
  bool Contains(const T& AValue) const { return IndexOf(AValue) >= 0; }

  void Exchange(Integer AIndex1, Integer AIndex2) {
    std::size_t a = CheckIndex(AIndex1), b = CheckIndex(AIndex2);
    using std::swap;
    swap(FItems[a], FItems[b]);
  }
  // Takes the item at ACurIndex out and puts it back at ANewIndex.
  void Move(Integer ACurIndex, Integer ANewIndex) {
    std::size_t from = CheckIndex(ACurIndex), to = CheckIndex(ANewIndex);
    if (from < to)
      std::rotate(FItems.begin() + from, FItems.begin() + from + 1, FItems.begin() + to + 1);
    else if (from > to)
      std::rotate(FItems.begin() + to, FItems.begin() + from, FItems.begin() + from + 1);
  }
  void Reverse() { std::reverse(FItems.begin(), FItems.end()); }

  // Stable: equal items keep their order.
  void Sort() { std::stable_sort(FItems.begin(), FItems.end(), std::less<>()); }
  void Sort(const TComparison<T>& AComparison) {
    std::stable_sort(FItems.begin(), FItems.end(),
                     [&AComparison](const T& a, const T& b) { return AComparison(a, b) < 0; });
  }
  // On a sorted list: true when found, AFoundIndex the first equal item; else false and
  // AFoundIndex where the item would be inserted.
  bool BinarySearch(const T& AValue, Integer& AFoundIndex) const {
    return BinarySearch(AValue, AFoundIndex, TComparer<T>::Default());
  }
  bool BinarySearch(const T& AValue, Integer& AFoundIndex, const TComparison<T>& AComparison) const {
    Integer lo = 0, hi = Count();
    bool found = false;
    while (lo < hi) {
      Integer mid = lo + (hi - lo) / 2;
      int c = AComparison(FItems[static_cast<std::size_t>(mid)], AValue);
      if (c < 0) {
        lo = mid + 1;
      } else {
        if (c == 0) found = true;
        hi = mid;
      }
    }
    AFoundIndex = lo;
    return found;
  }

  std::vector<T> ToArray() const { return std::vector<T>(FItems.begin(), FItems.end()); }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, Count()); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, Count()); }

 protected:
  // Called after an item went in or came out; fires OnNotify.
  virtual void Notify(const T& AItem, TCollectionNotification AAction) {
    if (OnNotify) OnNotify(AItem, AAction);
  }

  std::size_t CheckIndex(Integer AIndex) const {
    if (AIndex < 0 || AIndex >= Count()) detail::RaiseArgumentOutOfRange();
    return static_cast<std::size_t>(AIndex);
  }
  T RemoveAt(Integer AIndex, TCollectionNotification AAction) {
    std::size_t i = CheckIndex(AIndex);
    T item = std::move(FItems[i]);
    FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(i));
    Notify(item, AAction);
    return item;
  }

  TStorage FItems;
};

// A list of objects (pointers to T, a TObject descendant). With OwnsObjects (the default)
// removed items are freed: Delete, Remove, DeleteRange, Clear, SetItem's old item and
// destruction; Extract hands an item back alive.
template <class T>
class TObjectList : public TList<T*> {
  using TBase = TList<T*>;

 public:
  using typename TBase::TCollectionNotification;
  using const_iterator = typename TBase::const_iterator;

  explicit TObjectList(bool AOwnsObjects = true) : FOwnsObjects(AOwnsObjects) {}
  TObjectList(const TObjectList&) = delete;
  TObjectList& operator=(const TObjectList&) = delete;
  TObjectList(TObjectList&& AOther) noexcept : TBase(std::move(AOther)), FOwnsObjects(AOther.FOwnsObjects) {}
  TObjectList& operator=(TObjectList&& AOther) noexcept {
    if (this != &AOther) {
      FreeOwned();
      TBase::operator=(std::move(AOther));
      FOwnsObjects = AOther.FOwnsObjects;
    }
    return *this;
  }
  ~TObjectList() override { FreeOwned(); }

  bool OwnsObjects() const { return FOwnsObjects; }
  void SetOwnsObjects(bool AValue) { FOwnsObjects = AValue; }

  // Read-only element access: replacing a stored pointer goes through SetItem, which
  // frees the old object when owned.
  T* operator[](Integer AIndex) const { return TBase::Items(AIndex); }
  const_iterator begin() const { return TBase::begin(); }
  const_iterator end() const { return TBase::end(); }

 protected:
  void Notify(T* const& AItem, TCollectionNotification AAction) override {
    detail::NotifyThenFree(AItem, FOwnsObjects && AAction == TCollectionNotification::cnRemoved,
                           [&] { TBase::Notify(AItem, AAction); });
  }

 private:
  void FreeOwned() noexcept {
    if (!FOwnsObjects) return;
    typename TBase::TStorage items;
    items.swap(this->FItems);
    for (T* item : items) detail::FreeObject(item);
  }
  bool FOwnsObjects = true;
};

// --- TDictionary ----------------------------------------------------------------------

// A hash table that enumerates in insertion order. Entries sit in a vector (removed ones
// leave a hole until the next compaction); a hash index maps each key to its slot, so
// lookup, insertion and removal are O(1) and removal keeps the order of the rest.
template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class TDictionary {
 public:
  using TCollectionNotification = Generics::TCollectionNotification;
  using TPairType = TPair<K, V>;
  using value_type = TPairType;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = TPairType;
    using difference_type = std::ptrdiff_t;
    using pointer = const TPairType*;
    using reference = const TPairType&;

    const_iterator() = default;
    const_iterator(const TDictionary* ADict, std::size_t ASlot)
        : FDict(ADict), FSlot(ASlot), FVersion(ADict->FVersion) {
      SkipHoles();
    }
    reference operator*() const {
      CheckVersion();
      return *FDict->FEntries[FSlot];
    }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      CheckVersion();
      ++FSlot;
      SkipHoles();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& AOther) const {
      CheckVersion();
      return FSlot == AOther.FSlot;
    }

   private:
    void SkipHoles() {
      while (FSlot < FDict->FEntries.size() && !FDict->FEntries[FSlot]) ++FSlot;
    }
    void CheckVersion() const {
      if (FDict && FVersion != FDict->FVersion) detail::RaiseCollectionModified();
    }
    const TDictionary* FDict = nullptr;
    std::size_t FSlot = 0;
    unsigned FVersion = 0;
  };
  using iterator = const_iterator;

  explicit TDictionary(Integer ACapacity = 0) {
    if (ACapacity > 0) {
      FEntries.reserve(static_cast<std::size_t>(ACapacity));
      FIndex.reserve(static_cast<std::size_t>(ACapacity));
    }
  }
  TDictionary(std::initializer_list<TPairType> APairs) {
    for (const auto& p : APairs) Add(p.Key, p.Value);
  }
  TDictionary(const TDictionary& AOther) { CopyFrom(AOther); }
  TDictionary(TDictionary&& AOther) noexcept { TakeFrom(AOther); }
  TDictionary& operator=(const TDictionary& AOther) {
    if (this != &AOther) {
      TDictionary copy(AOther);
      TakeFrom(copy);
    }
    return *this;
  }
  TDictionary& operator=(TDictionary&& AOther) noexcept {
    if (this != &AOther) TakeFrom(AOther);
    return *this;
  }
  virtual ~TDictionary() = default;

  std::function<void(const K& Key, TCollectionNotification Action)> OnKeyNotify;
  std::function<void(const V& Value, TCollectionNotification Action)> OnValueNotify;

  Integer Count() const { return static_cast<Integer>(FIndex.size()); }
  bool IsEmpty() const { return FIndex.empty(); }

  // Raises EListError "Duplicates not allowed" when the key is there already.
  void Add(const K& AKey, V AValue) {
    if (FIndex.count(AKey)) detail::RaiseDuplicatesNotAllowed();
    Append(AKey, std::move(AValue));
  }
  // Adds unless the key is there already; returns whether it added.
  bool TryAdd(const K& AKey, V AValue) {
    if (FIndex.count(AKey)) return false;
    Append(AKey, std::move(AValue));
    return true;
  }
  // Adds, or replaces the value of an existing key (which keeps its place in the order).
  void AddOrSetValue(const K& AKey, V AValue) {
    auto it = FIndex.find(AKey);
    if (it == FIndex.end())
      Append(AKey, std::move(AValue));
    else
      Replace(it->second, std::move(AValue));
  }
  // Raises EListError "Item not found" for a missing key.
  void SetItem(const K& AKey, V AValue) { Replace(SlotOf(AKey), std::move(AValue)); }

  // The value of a key; a missing key raises EListError "Item not found". Writing through
  // the reference does not notify; SetItem does.
  V& operator[](const K& AKey) { return FEntries[SlotOf(AKey)]->Value; }
  const V& operator[](const K& AKey) const { return FEntries[SlotOf(AKey)]->Value; }
  const V& Items(const K& AKey) const { return FEntries[SlotOf(AKey)]->Value; }

  bool TryGetValue(const K& AKey, V& AValue) const {
    auto it = FIndex.find(AKey);
    if (it == FIndex.end()) {
      AValue = V{};
      return false;
    }
    AValue = FEntries[it->second]->Value;
    return true;
  }
  bool ContainsKey(const K& AKey) const { return FIndex.count(AKey) != 0; }
  bool ContainsValue(const V& AValue) const {
    for (const auto& e : FEntries)
      if (e && e->Value == AValue) return true;
    return false;
  }

  // No-op for a missing key.
  void Remove(const K& AKey) {
    auto it = FIndex.find(AKey);
    if (it == FIndex.end()) return;
    TPairType pair = TakeOut(it);
    NotifyPair(pair, TCollectionNotification::cnRemoved);
  }
  // Takes the entry out without it counting as removed (owning dictionaries do not free
  // it). A missing key gives the key with a default value.
  TPairType ExtractPair(const K& AKey) {
    auto it = FIndex.find(AKey);
    if (it == FIndex.end()) return TPairType{AKey, V{}};
    TPairType pair = TakeOut(it);
    NotifyPair(pair, TCollectionNotification::cnExtracted);
    return pair;
  }
  // Removes every entry, firing cnRemoved for each key and value in order.
  void Clear() {
    std::vector<std::optional<TPairType>> removed;
    removed.swap(FEntries);
    FIndex.clear();
    FHoles = 0;
    ++FVersion;
    detail::ForEachNotify(removed, [this](const std::optional<TPairType>& e) {
      if (e) NotifyPair(*e, TCollectionNotification::cnRemoved);
    });
  }
  void TrimExcess() {
    Compact();
    FEntries.shrink_to_fit();
  }

  std::vector<K> Keys() const {
    std::vector<K> result;
    result.reserve(FIndex.size());
    for (const auto& e : FEntries)
      if (e) result.push_back(e->Key);
    return result;
  }
  std::vector<V> Values() const {
    std::vector<V> result;
    result.reserve(FIndex.size());
    for (const auto& e : FEntries)
      if (e) result.push_back(e->Value);
    return result;
  }
  std::vector<TPairType> ToArray() const {
    std::vector<TPairType> result;
    result.reserve(FIndex.size());
    for (const auto& e : FEntries)
      if (e) result.push_back(*e);
    return result;
  }

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, FEntries.size()); }

 protected:
  virtual void KeyNotify(const K& AKey, TCollectionNotification AAction) {
    if (OnKeyNotify) OnKeyNotify(AKey, AAction);
  }
  virtual void ValueNotify(const V& AValue, TCollectionNotification AAction) {
    if (OnValueNotify) OnValueNotify(AValue, AAction);
  }

  // Entries in order, for the owning form's destructor.
  template <class Fn>
  void ForEachEntry(Fn AFn) const {
    for (const auto& e : FEntries)
      if (e) AFn(*e);
  }
  void DropAll() noexcept {
    FEntries.clear();
    FIndex.clear();
    FHoles = 0;
    ++FVersion;
  }

 private:
  using TIndex = std::unordered_map<K, std::size_t, Hash, KeyEqual>;

  // Key, then value; the value is told (and, when owned, freed) also when the key's
  // notification throws, which is then raised again.
  void NotifyPair(const TPairType& APair, TCollectionNotification AAction) {
    std::exception_ptr first;
    try {
      KeyNotify(APair.Key, AAction);
    } catch (...) {
      first = std::current_exception();
    }
    ValueNotify(APair.Value, AAction);
    if (first) std::rethrow_exception(first);
  }
  std::size_t SlotOf(const K& AKey) const {
    auto it = FIndex.find(AKey);
    if (it == FIndex.end()) detail::RaiseItemNotFound();
    return it->second;
  }
  void Append(const K& AKey, V AValue) {
    FEntries.emplace_back(TPairType{AKey, std::move(AValue)});
    try {
      FIndex.emplace(AKey, FEntries.size() - 1);
    } catch (...) {
      FEntries.pop_back();
      throw;
    }
    ++FVersion;
    const TPairType& e = *FEntries.back();
    KeyNotify(e.Key, TCollectionNotification::cnAdded);
    ValueNotify(e.Value, TCollectionNotification::cnAdded);
  }
  void Replace(std::size_t ASlot, V AValue) {
    V& slot = FEntries[ASlot]->Value;
    if (detail::SameItem(slot, AValue)) return;
    V old = std::move(slot);
    slot = std::move(AValue);
    ValueNotify(old, TCollectionNotification::cnRemoved);
    ValueNotify(FEntries[ASlot]->Value, TCollectionNotification::cnAdded);
  }
  TPairType TakeOut(typename TIndex::iterator AIt) {
    std::size_t slot = AIt->second;
    TPairType pair = std::move(*FEntries[slot]);
    FEntries[slot].reset();
    FIndex.erase(AIt);
    ++FHoles;
    ++FVersion;
    if (slot + 1 == FEntries.size()) {
      while (!FEntries.empty() && !FEntries.back()) {
        FEntries.pop_back();
        --FHoles;
      }
    } else if (FHoles > 16 && FHoles * 2 > FEntries.size()) {
      Compact();
    }
    return pair;
  }
  void Compact() {
    if (FHoles == 0) return;
    std::size_t w = 0;
    for (std::size_t r = 0; r < FEntries.size(); ++r) {
      if (!FEntries[r]) continue;
      if (w != r) {
        FEntries[w] = std::move(FEntries[r]);
        FEntries[r].reset();
        FIndex.find(FEntries[w]->Key)->second = w;
      }
      ++w;
    }
    FEntries.resize(w);
    FHoles = 0;
    ++FVersion;
  }
  void CopyFrom(const TDictionary& AOther) {
    FEntries.reserve(AOther.FIndex.size());
    FIndex.reserve(AOther.FIndex.size());
    for (const auto& e : AOther.FEntries) {
      if (!e) continue;
      FIndex.emplace(e->Key, FEntries.size());
      FEntries.push_back(e);
    }
  }
  void TakeFrom(TDictionary& AOther) noexcept {
    FEntries = std::move(AOther.FEntries);
    FIndex = std::move(AOther.FIndex);
    FHoles = AOther.FHoles;
    ++FVersion;
    AOther.DropAll();
  }

  std::vector<std::optional<TPairType>> FEntries;
  TIndex FIndex;
  std::size_t FHoles = 0;
  unsigned FVersion = 0;
};

enum class TDictionaryOwnership { doOwnsKeys, doOwnsValues };
using TDictionaryOwnerships = TSet<TDictionaryOwnership>;

// A dictionary that frees the keys and/or values it owns (K or V then being pointers to
// TObject descendants) on Remove, on replacement by another object, on Clear and on
// destruction; ExtractPair hands the entry back alive. Owning keys or values that are not
// object pointers raises EInvalidCast "Invalid class typecast".
template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class TObjectDictionary : public TDictionary<K, V, Hash, KeyEqual> {
  using TBase = TDictionary<K, V, Hash, KeyEqual>;

 public:
  using typename TBase::TCollectionNotification;

  explicit TObjectDictionary(TDictionaryOwnerships AOwnerships, Integer ACapacity = 0)
      : TBase(ACapacity), FOwnerships(AOwnerships) {
    if constexpr (!std::is_pointer_v<K>)
      if (FOwnerships.Contains(TDictionaryOwnership::doOwnsKeys)) detail::RaiseOwnershipNeedsObjects();
    if constexpr (!std::is_pointer_v<V>)
      if (FOwnerships.Contains(TDictionaryOwnership::doOwnsValues)) detail::RaiseOwnershipNeedsObjects();
  }
  TObjectDictionary(const TObjectDictionary&) = delete;
  TObjectDictionary& operator=(const TObjectDictionary&) = delete;
  TObjectDictionary(TObjectDictionary&& AOther) noexcept
      : TBase(std::move(AOther)), FOwnerships(AOther.FOwnerships) {}
  TObjectDictionary& operator=(TObjectDictionary&& AOther) noexcept {
    if (this != &AOther) {
      FreeOwned();
      TBase::operator=(std::move(AOther));
      FOwnerships = AOther.FOwnerships;
    }
    return *this;
  }
  ~TObjectDictionary() override { FreeOwned(); }

  TDictionaryOwnerships Ownerships() const { return FOwnerships; }

  // Read-only access: replacing an owned value goes through SetItem/AddOrSetValue.
  const V& operator[](const K& AKey) const { return TBase::Items(AKey); }

 protected:
  void KeyNotify(const K& AKey, TCollectionNotification AAction) override {
    if constexpr (std::is_pointer_v<K>)
      detail::NotifyThenFree(AKey, Owned(TDictionaryOwnership::doOwnsKeys, AAction),
                             [&] { TBase::KeyNotify(AKey, AAction); });
    else
      TBase::KeyNotify(AKey, AAction);
  }
  void ValueNotify(const V& AValue, TCollectionNotification AAction) override {
    if constexpr (std::is_pointer_v<V>)
      detail::NotifyThenFree(AValue, Owned(TDictionaryOwnership::doOwnsValues, AAction),
                             [&] { TBase::ValueNotify(AValue, AAction); });
    else
      TBase::ValueNotify(AValue, AAction);
  }

 private:
  bool Owned(TDictionaryOwnership AWhat, TCollectionNotification AAction) const {
    return AAction == TCollectionNotification::cnRemoved && FOwnerships.Contains(AWhat);
  }
  void FreeOwned() noexcept {
    bool keys = FOwnerships.Contains(TDictionaryOwnership::doOwnsKeys);
    bool values = FOwnerships.Contains(TDictionaryOwnership::doOwnsValues);
    if (keys || values) {
      this->ForEachEntry([&](const typename TBase::TPairType& e) {
        if constexpr (std::is_pointer_v<V>)
          if (values) detail::FreeObject(e.Value);
        if constexpr (std::is_pointer_v<K>)
          if (keys) detail::FreeObject(e.Key);
      });
    }
    this->DropAll();
  }
  TDictionaryOwnerships FOwnerships;
};

// --- TQueue and TStack ----------------------------------------------------------------

namespace detail {
// The shared part of TQueue and TStack: a deque whose "next out" end is the front
// (queue) or the back (stack).
template <class T, bool Lifo>
class TSequence {
 public:
  using TCollectionNotification = Generics::TCollectionNotification;
  using const_iterator = typename std::deque<T>::const_iterator;

  TSequence() = default;
  TSequence(const TSequence& AOther) : FItems(AOther.FItems) {}
  TSequence(TSequence&& AOther) noexcept : FItems(std::move(AOther.FItems)) { AOther.FItems.clear(); }
  TSequence& operator=(const TSequence& AOther) {
    if (this != &AOther) FItems = AOther.FItems;
    return *this;
  }
  TSequence& operator=(TSequence&& AOther) noexcept {
    if (this != &AOther) {
      FItems = std::move(AOther.FItems);
      AOther.FItems.clear();
    }
    return *this;
  }
  virtual ~TSequence() = default;

  TCollectionNotifyEvent<T> OnNotify;

  Integer Count() const { return static_cast<Integer>(FItems.size()); }
  bool IsEmpty() const { return FItems.empty(); }
  // The next item out, left in place.
  const T& Peek() const {
    if (FItems.empty()) RaiseUnbalancedStackOrQueue();
    return Lifo ? FItems.back() : FItems.front();
  }
  // Takes the next item out without it counting as removed (owning forms do not free it).
  T Extract() { return TakeNext(TCollectionNotification::cnExtracted); }
  // Removes every item, next-out first, firing cnRemoved for each.
  void Clear() {
    std::deque<T> removed;
    removed.swap(FItems);
    if constexpr (Lifo) std::reverse(removed.begin(), removed.end());
    ForEachNotify(removed, [this](const T& item) { Notify(item, TCollectionNotification::cnRemoved); });
  }
  // Oldest first for a queue; bottom first for a stack.
  std::vector<T> ToArray() const { return std::vector<T>(FItems.begin(), FItems.end()); }
  const_iterator begin() const { return FItems.begin(); }
  const_iterator end() const { return FItems.end(); }

 protected:
  virtual void Notify(const T& AItem, TCollectionNotification AAction) {
    if (OnNotify) OnNotify(AItem, AAction);
  }
  void Put(T AItem) {
    FItems.push_back(std::move(AItem));
    Notify(FItems.back(), TCollectionNotification::cnAdded);
  }
  T TakeNext(TCollectionNotification AAction) {
    if (FItems.empty()) RaiseUnbalancedStackOrQueue();
    T item = std::move(Lifo ? FItems.back() : FItems.front());
    if constexpr (Lifo)
      FItems.pop_back();
    else
      FItems.pop_front();
    Notify(item, AAction);
    return item;
  }
  std::deque<T> FItems;
};
}  // namespace detail

// First in, first out. Dequeue/Peek/Extract on an empty queue raise EListError
// "Unbalanced stack or queue operation".
template <class T>
class TQueue : public detail::TSequence<T, false> {
  using TBase = detail::TSequence<T, false>;

 public:
  using TBase::TBase;
  void Enqueue(T AItem) { this->Put(std::move(AItem)); }
  T Dequeue() { return this->TakeNext(TBase::TCollectionNotification::cnRemoved); }
};

// Last in, first out. Pop/Peek/Extract on an empty stack raise EListError
// "Unbalanced stack or queue operation".
template <class T>
class TStack : public detail::TSequence<T, true> {
  using TBase = detail::TSequence<T, true>;

 public:
  using TBase::TBase;
  void Push(T AItem) { this->Put(std::move(AItem)); }
  T Pop() { return this->TakeNext(TBase::TCollectionNotification::cnRemoved); }
};

namespace detail {
// Owning form of TQueue/TStack: removed objects are freed, so the removing call returns
// nothing (Dequeue/Pop); Extract hands the object back alive.
template <class T, class Base>
class TObjectSequence : public Base {
 public:
  using typename Base::TCollectionNotification;

  explicit TObjectSequence(bool AOwnsObjects = true) : FOwnsObjects(AOwnsObjects) {}
  TObjectSequence(const TObjectSequence&) = delete;
  TObjectSequence& operator=(const TObjectSequence&) = delete;
  TObjectSequence(TObjectSequence&& AOther) noexcept : Base(std::move(AOther)), FOwnsObjects(AOther.FOwnsObjects) {}
  TObjectSequence& operator=(TObjectSequence&& AOther) noexcept {
    if (this != &AOther) {
      FreeOwned();
      Base::operator=(std::move(AOther));
      FOwnsObjects = AOther.FOwnsObjects;
    }
    return *this;
  }
  ~TObjectSequence() override { FreeOwned(); }

  bool OwnsObjects() const { return FOwnsObjects; }
  void SetOwnsObjects(bool AValue) { FOwnsObjects = AValue; }

 protected:
  void Notify(T* const& AItem, TCollectionNotification AAction) override {
    NotifyThenFree(AItem, FOwnsObjects && AAction == TCollectionNotification::cnRemoved,
                   [&] { Base::Notify(AItem, AAction); });
  }

 private:
  void FreeOwned() noexcept {
    if (!FOwnsObjects) return;
    std::deque<T*> items;
    items.swap(this->FItems);
    for (T* item : items) FreeObject(item);
  }
  bool FOwnsObjects = true;
};
}  // namespace detail

template <class T>
class TObjectQueue : public detail::TObjectSequence<T, TQueue<T*>> {
  using TBase = detail::TObjectSequence<T, TQueue<T*>>;

 public:
  using TBase::TBase;
  // Removes the oldest object, freeing it when owned.
  void Dequeue() { this->TakeNext(TBase::TCollectionNotification::cnRemoved); }
};

template <class T>
class TObjectStack : public detail::TObjectSequence<T, TStack<T*>> {
  using TBase = detail::TObjectSequence<T, TStack<T*>>;

 public:
  using TBase::TBase;
  // Removes the top object, freeing it when owned.
  void Pop() { this->TakeNext(TBase::TCollectionNotification::cnRemoved); }
};

}  // namespace rtl
