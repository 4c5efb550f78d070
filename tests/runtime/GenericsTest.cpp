/*
 * Exercises the rtl generic containers: TList and TObjectList, TDictionary and TObjectDictionary,
 * and TQueue and TStack with their object-owning forms. Most tests record notifications from
 * OnNotify, OnKeyNotify or OnValueNotify handlers into a log, shortened by ActionName to +, - and
 * x. They then compare that log with Join's space-separated text. TTracked keeps static counters
 * of freed and destroyed instances, so each ownership test calls Reset first and then checks which
 * objects a container freed or handed back. ErrorOf turns an rtl Exception into "ClassName:
 * Message" so that error tests compare one string.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "rtl/Generics.h"

using namespace rtl;
using Generics::TCollectionNotification;

namespace {

// Counts how many of its instances went through BeforeDestruction (that is, were freed
// with Free rather than deleted) and how many were destroyed.
class TTracked : public TObject {
  NV_CLASS(TTracked, TObject)
 public:
  explicit TTracked(int AId = 0) : Id(AId) {}
  // Destroyed rises on every destruction and Freed only through the BeforeDestruction hook; equal
  // counts show every freed object was also destroyed.
  ~TTracked() override { ++Destroyed; }
  void BeforeDestruction() override { ++Freed; }
  int Id;
  // Static, so counts accumulate across tests until Reset.
  static inline int Freed = 0;
  static inline int Destroyed = 0;
  static void Reset() { Freed = Destroyed = 0; }
};
NV_IMPLEMENT_CLASS(TTracked, "GenericsTest")

const char* ActionName(TCollectionNotification AAction) {
  switch (AAction) {
    case TCollectionNotification::cnAdded: return "+";
    case TCollectionNotification::cnRemoved: return "-";
    case TCollectionNotification::cnExtracted: return "x";
  }
  // Reached only for values outside the three enumerators.
  return "?";
}

template <class T>
std::string Join(const T& AItems) {
  std::ostringstream out;
  bool first = true;
  for (const auto& i : AItems) {
    // Uses operator<<, so a list of bool prints 0 and 1.
    out << (first ? "" : " ") << i;
    first = false;
  }
  return out.str();
}

template <class Fn>
std::string ErrorOf(Fn AFn) {
  try {
    AFn();
  } catch (const Exception& e) {
    return e.ClassName() + ": " + e.Message();
  }
  return "no error";
}

}  // namespace

// --- TList ------------------------------------------------------------------------------

TEST(Generics, ListEditsAndNotifications) {
  TList<int> list;
  std::vector<std::string> log;
  list.OnNotify = [&](const int& item, TCollectionNotification action) {
    log.push_back(ActionName(action) + std::to_string(item));
  };
  // Add returns the index of the new item.
  EXPECT_EQ(list.Add(10), 0);
  EXPECT_EQ(list.Add(20), 1);
  list.Insert(0, 5);
  list.AddRange({30, 40, 20});
  EXPECT_EQ(Join(list), "5 10 20 30 40 20");
  EXPECT_EQ(list.IndexOf(20), 2);
  EXPECT_EQ(list.LastIndexOf(20), 5);
  EXPECT_FALSE(list.Contains(99));

  // Remove deletes the first match and returns its former index, or returns -1 without notifying
  // when the item is absent; Extract logs x instead of -.
  EXPECT_EQ(list.Remove(20), 2);
  EXPECT_EQ(list.Remove(99), -1);
  EXPECT_EQ(list.Extract(30), 30);
  list.Delete(0);
  // SetItem reports the old item removed and the new one added, which is the "-10 +11" in the log.
  list.SetItem(0, 11);
  EXPECT_EQ(Join(list), "11 40 20");
  // DeleteRange(1, 2) removes 40 and 20 and logs each; Clear then logs the two remaining items, 11
  // and 7.
  list.DeleteRange(1, 2);
  list.Add(7);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(Join(log), "+10 +20 +5 +30 +40 +20 -20 x30 -5 -10 +11 -40 -20 +7 -11 -7");
}

TEST(Generics, ListReordering) {
  TList<int> list{3, 1, 2, 5, 4};
  // Move(from, to) takes out the item at from and reinserts it so that it ends up at to: 3 moves
  // to the end.
  list.Move(0, 4);
  EXPECT_EQ(Join(list), "1 2 5 4 3");
  list.Move(3, 1);
  EXPECT_EQ(Join(list), "1 4 2 5 3");
  list.Exchange(0, 4);
  EXPECT_EQ(Join(list), "3 4 2 5 1");
  list.Reverse();
  EXPECT_EQ(Join(list), "1 5 2 4 3");
  list.Sort();
  EXPECT_EQ(Join(list), "1 2 3 4 5");
  // The comparer returns negative, zero or positive like a three-way compare, so b - a sorts
  // descending.
  list.Sort([](const int& a, const int& b) { return b - a; });
  EXPECT_EQ(Join(list), "5 4 3 2 1");
  EXPECT_EQ(list.First(), 5);
  EXPECT_EQ(list.Last(), 1);
  EXPECT_EQ(list.ToArray(), (std::vector<int>{5, 4, 3, 2, 1}));
}

TEST(Generics, ListSortIsStable) {
  TList<std::pair<int, char>> list{{2, 'a'}, {1, 'b'}, {2, 'c'}, {1, 'd'}};
  // Items with equal keys keep their original order: the 1s stay b then d, the 2s a then c.
  list.Sort([](const auto& x, const auto& y) { return x.first - y.first; });
  std::string order;
  for (const auto& p : list) order += p.second;
  EXPECT_EQ(order, "bdac");
}

TEST(Generics, ListBinarySearch) {
  const TList<int> list{10, 20, 20, 20, 30};
  struct Case {
    int Value;
    bool Found;
    Integer Index;
  };
  // With duplicates the first equal item is found (20 at index 1). When nothing is found, index is
  // the insertion point that keeps the list sorted: 5 gives 0, 25 gives 4, 35 gives 5, and an
  // empty list gives 0.
  for (const Case& c : {Case{20, true, 1}, Case{10, true, 0}, Case{30, true, 4}, Case{5, false, 0},
                        Case{25, false, 4}, Case{35, false, 5}}) {
    Integer index = -1;
    EXPECT_EQ(list.BinarySearch(c.Value, index), c.Found) << c.Value;
    EXPECT_EQ(index, c.Index) << c.Value;
  }
  Integer index = -1;
  EXPECT_FALSE(TList<int>().BinarySearch(1, index));
  EXPECT_EQ(index, 0);
}

TEST(Generics, ListRangeErrors) {
  TList<int> list{1, 2, 3};
  // Each call is one past a bound or uses a negative index or count; every one must raise the same
  // exception and leave the list unchanged.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"[-1]", [&] { (void)list[-1]; }},
      {"[3]", [&] { (void)list[3]; }},
      {"Items(3)", [&] { (void)list.Items(3); }},
      {"SetItem(3)", [&] { list.SetItem(3, 0); }},
      {"Insert(4)", [&] { list.Insert(4, 0); }},
      {"Insert(-1)", [&] { list.Insert(-1, 0); }},
      {"Delete(3)", [&] { list.Delete(3); }},
      {"DeleteRange(2, 2)", [&] { list.DeleteRange(2, 2); }},
      {"DeleteRange(-1, 1)", [&] { list.DeleteRange(-1, 1); }},
      {"DeleteRange(0, -1)", [&] { list.DeleteRange(0, -1); }},
      {"Exchange(0, 3)", [&] { list.Exchange(0, 3); }},
      {"Move(3, 0)", [&] { list.Move(3, 0); }},
      {"Move(0, 3)", [&] { list.Move(0, 3); }},
      {"ExtractAt(5)", [&] { list.ExtractAt(5); }},
      {"First of empty", [] { (void)TList<int>().First(); }},
      {"Last of empty", [] { (void)TList<int>().Last(); }},
  };
  for (const auto& [name, fn] : cases)
    EXPECT_EQ(ErrorOf(fn), "EArgumentOutOfRangeException: Argument out of range") << name;
  EXPECT_EQ(Join(list), "1 2 3");
  list.Insert(3, 4);  // the end is a valid insertion point
  // DeleteRange at Count with a count of zero is also accepted and removes nothing.
  list.DeleteRange(4, 0);
  EXPECT_EQ(Join(list), "1 2 3 4");
}

TEST(Generics, ListIterationSurvivesChanges) {
  TList<int> list{1, 2, 3, 4, 5, 6};
  std::vector<int> seen;
  // The expected output shows enumeration advancing by position. After 2 is seen, the list is 2..6
  // and position 2 holds 4. After 4, position 3 holds 6. The position then passes Count and the
  // loop ends.
  for (int v : list) {
    seen.push_back(v);
    if (v % 2 == 0) list.Delete(0);  // shrinks the list under the loop
  }
  EXPECT_EQ(Join(seen), "1 2 4 6");
  // Items are enumerated by reference, so they can be changed in place.
  for (int& v : list) v *= 10;
  EXPECT_EQ(Join(list), "40 50 60");
  list.AddRange(list);  // a list added to itself doubles once
  EXPECT_EQ(Join(list), "40 50 60 40 50 60");
}

TEST(Generics, ListCopiesItemsNotHandlers) {
  int calls = 0;
  TList<std::string> a{"x", "y"};
  a.OnNotify = [&](const std::string&, TCollectionNotification) { ++calls; };
  // The copy gets its own items and no handler, so b's edits reach neither a's items nor a's
  // handler and calls stays 0.
  TList<std::string> b = a;
  b.Add("z");
  b[0] = "changed";
  EXPECT_EQ(Join(a), "x y");
  EXPECT_EQ(Join(b), "changed y z");
  EXPECT_EQ(calls, 0);
}

TEST(Generics, ListOfBool) {
  TList<bool> flags;
  flags.Add(true);
  flags.Add(false);
  flags[1] = true;
  // Indexing yields a real bool&, unlike std::vector<bool>'s proxy, so a reference can be held and
  // written through.
  bool& ref = flags[0];
  ref = false;
  EXPECT_EQ(Join(flags), "0 1");
  EXPECT_EQ(flags.IndexOf(true), 1);
}

// --- TObjectList ------------------------------------------------------------------------

TEST(Generics, ObjectListFreesOwnedItems) {
  // Reset first, since the counters are static.
  TTracked::Reset();
  TTracked* extracted = nullptr;
  {
    TObjectList<TTracked> list;
    for (int i = 0; i < 8; ++i) list.Add(new TTracked(i));
    list.Delete(0);                   // frees 0
    list.Remove(list[0]);             // frees 1
    list.DeleteRange(0, 2);           // frees 2, 3
    list.SetItem(0, new TTracked(40));  // frees 4
    // Storing the pointer already held frees nothing; freeing it would leave the list holding a
    // dead object.
    list.SetItem(0, list[0]);         // same object: nothing happens
    extracted = list.Extract(list[1]);  // 5 survives
    EXPECT_EQ(TTracked::Freed, 5);
    EXPECT_EQ(extracted->Id, 5);
    EXPECT_EQ(list.Count(), 3);       // 40, 6, 7
  }
  // Leaving scope frees the three remaining items (40, 6, 7): 5 + 3 = 8, and all eight were
  // destroyed.
  EXPECT_EQ(TTracked::Freed, 8);
  EXPECT_EQ(TTracked::Destroyed, 8);
  // The extracted object is the caller's to free.
  extracted->Free();
  EXPECT_EQ(TTracked::Freed, 9);
}

TEST(Generics, ObjectListHandlerSeesItemBeforeItIsFreed) {
  TTracked::Reset();
  TObjectList<TTracked> list;
  std::vector<int> removedIds;
  list.OnNotify = [&](TTracked* const& item, TCollectionNotification action) {
    // The handler dereferences the item, so an owning list must notify before freeing it.
    if (action == TCollectionNotification::cnRemoved) removedIds.push_back(item->Id);
  };
  list.Add(new TTracked(1));
  list.Add(new TTracked(2));
  list.Clear();
  EXPECT_EQ(Join(removedIds), "1 2");
  EXPECT_EQ(TTracked::Freed, 2);
}

TEST(Generics, ObjectListWithoutOwnershipAndMoves) {
  TTracked::Reset();
  TTracked a(1), b(2);
  {
    // false turns ownership off, so the stack-allocated objects are never freed.
    TObjectList<TTracked> list(false);
    list.Add(&a);
    list.Add(&b);
    list.Delete(0);
    list.Clear();
  }
  EXPECT_EQ(TTracked::Freed, 0);

  TObjectList<TTracked> source;
  source.Add(new TTracked(3));
  // The move constructor leaves the source empty, so only the target will free object 3.
  TObjectList<TTracked> target(std::move(source));
  EXPECT_EQ(source.Count(), 0);
  EXPECT_EQ(target.Count(), 1);
  TObjectList<TTracked> other;
  other.Add(new TTracked(4));
  other = std::move(target);  // frees 4, takes 3
  EXPECT_EQ(TTracked::Freed, 1);
  EXPECT_EQ(other[0]->Id, 3);
}

// --- TDictionary ------------------------------------------------------------------------

namespace {
// Runs a script of "+key" (Add), "-key" (Remove) and "=key" (AddOrSetValue) and returns
// the keys in enumeration order.
std::string RunScript(const std::string& AScript) {
  TDictionary<std::string, int> dict;
  std::istringstream in(AScript);
  std::string op;
  int n = 0;
  while (in >> op) {
    std::string key = op.substr(1);
    // n rises on every Add and AddOrSetValue so each value differs; an unknown operator character
    // is ignored, and a duplicate "+key" would raise.
    if (op[0] == '+') dict.Add(key, ++n);
    if (op[0] == '-') dict.Remove(key);
    if (op[0] == '=') dict.AddOrSetValue(key, ++n);
    if (op[0] == '*') {  // "*N": add k0..kN-1, then remove every key but the last two
      int count = std::stoi(key);
      for (int i = 0; i < count; ++i) dict.Add("k" + std::to_string(i), i);
      for (int i = 0; i < count - 2; ++i) dict.Remove("k" + std::to_string(i));
    }
  }
  std::string keys;
  for (const auto& [k, v] : dict) keys += (keys.empty() ? "" : " ") + k;
  // Enumeration order, Keys() and Count must all agree, and each enumerated key must still be
  // found by lookup.
  EXPECT_EQ(Join(dict.Keys()), keys);
  EXPECT_EQ(dict.Count(), static_cast<Integer>(dict.Keys().size()));
  for (const auto& k : dict.Keys()) EXPECT_TRUE(dict.ContainsKey(k)) << k;
  return keys;
}
}  // namespace

TEST(Generics, DictionaryKeepsInsertionOrder) {
  struct Case {
    const char* Script;
    const char* Keys;
  };
  // A removed key that is added again goes to the end, and AddOrSetValue keeps an existing key in
  // place but appends a new one.
  const Case cases[] = {
      {"+a +b +c", "a b c"},
      {"+a +b +c -b", "a c"},
      {"+a +b +c -b +b", "a c b"},
      {"+a +b +c -a -c +a", "b a"},
      {"+a +b +c -c -b -a", ""},
      {"+a +b -x", "a b"},
      {"+a +b +c =b =d", "a b c d"},
      {"+a +b -a =a", "b a"},
      {"+z *40 +y", "z k38 k39 y"},  // enough removals to compact the storage
      {"*40 -k38 +k0 +k38 -k39", "k0 k38"},
  };
  for (const Case& c : cases) EXPECT_EQ(RunScript(c.Script), c.Keys) << c.Script;
}

TEST(Generics, DictionaryLookupAndErrors) {
  TDictionary<std::string, int> dict{{"one", 1}, {"two", 2}};
  // operator[] gives a writable reference for an existing key but raises for a missing one rather
  // than inserting it.
  EXPECT_EQ(dict["one"], 1);
  dict["one"] = 11;
  EXPECT_EQ(dict.Items("one"), 11);
  int value = -1;
  EXPECT_TRUE(dict.TryGetValue("two", value));
  EXPECT_EQ(value, 2);
  EXPECT_FALSE(dict.TryGetValue("three", value));
  // A failed TryGetValue resets the output to the value type's default, 0 here.
  EXPECT_EQ(value, 0);
  EXPECT_TRUE(dict.ContainsValue(2));
  EXPECT_FALSE(dict.ContainsValue(3));
  // TryAdd refuses an existing key without changing its value.
  EXPECT_FALSE(dict.TryAdd("two", 22));
  EXPECT_TRUE(dict.TryAdd("three", 3));

  EXPECT_EQ(ErrorOf([&] { dict.Add("two", 0); }), "EListError: Duplicates not allowed");
  EXPECT_EQ(ErrorOf([&] { (void)dict["four"]; }), "EListError: Item not found");
  EXPECT_EQ(ErrorOf([&] { (void)dict.Items("four"); }), "EListError: Item not found");
  EXPECT_EQ(ErrorOf([&] { dict.SetItem("four", 4); }), "EListError: Item not found");
  EXPECT_EQ(dict["two"], 2);  // the failed Add left the value alone

  auto pair = dict.ExtractPair("two");
  EXPECT_EQ(pair.Key, "two");
  EXPECT_EQ(pair.Value, 2);
  // Extracting a missing key returns that key with a default value and raises nothing.
  auto missing = dict.ExtractPair("nine");
  EXPECT_EQ(missing.Key, "nine");
  EXPECT_EQ(missing.Value, 0);
  // After "two" is extracted, the values list in insertion order: "one" (11), then "three" (3).
  EXPECT_EQ(Join(dict.Values()), "11 3");
}

TEST(Generics, DictionaryNotifiesAfterTheChange) {
  TDictionary<std::string, int> dict;
  std::vector<std::string> log;
  dict.OnKeyNotify = [&](const std::string& key, TCollectionNotification action) {
    // Logs whether the key is present when the handler runs, showing that notification comes after
    // the change.
    log.push_back(std::string("k") + ActionName(action) + key + (dict.ContainsKey(key) ? "(in)" : "(out)"));
  };
  dict.OnValueNotify = [&](const int& value, TCollectionNotification action) {
    log.push_back(std::string("v") + ActionName(action) + std::to_string(value));
  };
  dict.Add("a", 1);
  dict.AddOrSetValue("a", 2);
  dict.Add("b", 3);
  dict.Remove("a");
  dict.Remove("zz");
  dict.ExtractPair("b");
  dict.Add("c", 4);
  dict.Add("d", 5);
  dict.Clear();
  // Add notifies key then value. AddOrSetValue on an existing key gives only the value's old - and
  // new +. Removing a missing key is silent, and ExtractPair logs x for both halves. Clear reports
  // each entry in insertion order.
  EXPECT_EQ(Join(log),
            "k+a(in) v+1 v-1 v+2 k+b(in) v+3 k-a(out) v-2 kxb(out) vx3 k+c(in) v+4 k+d(in) v+5 "
            "k-c(out) v-4 k-d(out) v-5");
}

TEST(Generics, DictionaryEnumerationDetectsStructuralChanges) {
  TDictionary<int, int> dict{{1, 1}, {2, 2}, {3, 3}};
  // Remove and Add change the structure, so the enumerator raises on its next step, but the change
  // has already happened: keys 2 and 3 remain after the first block, and 2, 3 and 9 after the
  // second.
  EXPECT_EQ(ErrorOf([&] {
              for (const auto& p : dict)
                if (p.Key == 2) dict.Remove(1);
            }),
            "EInvalidOperation: Collection was modified during enumeration");
  EXPECT_EQ(ErrorOf([&] {
              for (const auto& p : dict)
                if (p.Key == 2) dict.Add(9, 9);
            }),
            "EInvalidOperation: Collection was modified during enumeration");
  // Replacing a value is no structural change.
  for (const auto& p : dict) dict.SetItem(p.Key, p.Value * 10);
  // The three surviving entries, each times ten.
  EXPECT_EQ(Join(dict.Values()), "20 30 90");
}

TEST(Generics, DictionaryCopyAndCustomHash) {
  TDictionary<std::string, int> a{{"x", 1}, {"y", 2}};
  a.Remove("x");
  // Copying after a removal keeps the survivors' order, and the copy is independent of the
  // original.
  TDictionary<std::string, int> b = a;
  b.Add("z", 3);
  EXPECT_EQ(Join(a.Keys()), "y");
  EXPECT_EQ(Join(b.Keys()), "y z");

  // TIStringHash and TIStringEqual make keys case-insensitive, so "name" collides with "Name".
  TDictionary<std::string, int, TIStringHash, TIStringEqual> ci;
  ci.Add("Name", 1);
  EXPECT_TRUE(ci.ContainsKey("NAME"));
  EXPECT_EQ(ErrorOf([&] { ci.Add("name", 2); }), "EListError: Duplicates not allowed");
}

// --- TObjectDictionary ------------------------------------------------------------------

TEST(Generics, ObjectDictionaryFreesOwnedValues) {
  TTracked::Reset();
  TTracked* extracted = nullptr;
  {
    // With doOwnsValues, values are freed on removal, replacement, Clear and destruction; keys are
    // not.
    TObjectDictionary<std::string, TTracked*> dict({TDictionaryOwnership::doOwnsValues});
    dict.Add("a", new TTracked(1));
    dict.Add("b", new TTracked(2));
    dict.Add("c", new TTracked(3));
    dict.Add("d", new TTracked(4));
    dict.Remove("a");                          // frees 1
    dict.AddOrSetValue("b", new TTracked(20));  // frees 2
    // Setting the same pointer again keeps the object alive.
    dict.AddOrSetValue("b", dict["b"]);        // same object: kept
    extracted = dict.ExtractPair("c").Value;   // 3 survives
    EXPECT_EQ(TTracked::Freed, 2);
    EXPECT_EQ(dict["b"]->Id, 20);
    dict.Clear();  // frees 20, 4
    EXPECT_EQ(TTracked::Freed, 4);
    dict.Add("e", new TTracked(5));
  }  // frees 5
  EXPECT_EQ(TTracked::Freed, 5);
  // All five freed objects were destroyed; object 3 stays alive until it is freed below.
  EXPECT_EQ(TTracked::Destroyed, 5);
  EXPECT_EQ(extracted->Id, 3);
  extracted->Free();
}

TEST(Generics, ObjectDictionaryOwnsKeysAndValues) {
  TTracked::Reset();
  {
    TObjectDictionary<TTracked*, TTracked*> dict(
        {TDictionaryOwnership::doOwnsKeys, TDictionaryOwnership::doOwnsValues});
    TTracked* k1 = new TTracked(1);
    dict.Add(k1, new TTracked(2));
    dict.Add(new TTracked(3), new TTracked(4));
    // Removing the entry frees both its key object and its value object.
    dict.Remove(k1);
    EXPECT_EQ(TTracked::Freed, 2);
  }
  // Leaving scope frees the remaining pair, 3 and 4.
  EXPECT_EQ(TTracked::Freed, 4);

  // An empty ownership set frees nothing, so a local object can be stored.
  TObjectDictionary<int, TTracked*> notOwning({});
  TTracked local(7);
  notOwning.Add(1, &local);
  notOwning.Clear();
  EXPECT_EQ(TTracked::Freed, 4);

  // doOwnsKeys with std::string keys fails at construction with EInvalidCast.
  EXPECT_EQ(ErrorOf([] { TObjectDictionary<std::string, TTracked*> d({TDictionaryOwnership::doOwnsKeys}); }),
            "EInvalidCast: Invalid class typecast");
}

// --- TQueue and TStack ------------------------------------------------------------------

TEST(Generics, QueueAndStackOrder) {
  TQueue<int> queue;
  TStack<int> stack;
  std::vector<std::string> log;
  queue.OnNotify = [&](const int& item, TCollectionNotification action) {
    log.push_back(std::string("q") + ActionName(action) + std::to_string(item));
  };
  for (int i = 1; i <= 4; ++i) {
    queue.Enqueue(i);
    stack.Push(i);
  }
  // Both enumerate oldest first, so the stack also lists 1 2 3 4 even though its top is 4.
  EXPECT_EQ(Join(queue), "1 2 3 4");
  EXPECT_EQ(Join(stack), "1 2 3 4");
  EXPECT_EQ(queue.Peek(), 1);
  EXPECT_EQ(stack.Peek(), 4);
  EXPECT_EQ(queue.Dequeue(), 1);
  EXPECT_EQ(stack.Pop(), 4);
  // Extract removes the front or top like Dequeue or Pop but reports x instead of -; the stack has
  // no handler, so the log holds only queue events.
  EXPECT_EQ(queue.Extract(), 2);
  EXPECT_EQ(stack.Extract(), 3);
  EXPECT_EQ(queue.Count(), 2);
  queue.Clear();
  EXPECT_EQ(Join(log), "q+1 q+2 q+3 q+4 q-1 qx2 q-3 q-4");

  const std::string unbalanced = "EListError: Unbalanced stack or queue operation";
  // Every removal or Peek on an empty queue or stack raises the same EListError.
  EXPECT_EQ(ErrorOf([&] { queue.Dequeue(); }), unbalanced);
  EXPECT_EQ(ErrorOf([&] { (void)queue.Peek(); }), unbalanced);
  EXPECT_EQ(ErrorOf([&] { queue.Extract(); }), unbalanced);
  stack.Clear();
  EXPECT_EQ(ErrorOf([&] { stack.Pop(); }), unbalanced);
  EXPECT_EQ(ErrorOf([&] { (void)stack.Peek(); }), unbalanced);
}

TEST(Generics, ObjectQueueAndStackFreeOwnedItems) {
  TTracked::Reset();
  TTracked* fromQueue = nullptr;
  TTracked* fromStack = nullptr;
  {
    TObjectQueue<TTracked> queue;
    TObjectStack<TTracked> stack;
    for (int i = 0; i < 3; ++i) {
      queue.Enqueue(new TTracked(i));
      stack.Push(new TTracked(10 + i));
    }
    queue.Dequeue();  // frees 0
    stack.Pop();      // frees 12
    // Extract returns the object unfreed, leaving queue item 2 and stack item 10 in place.
    fromQueue = queue.Extract();
    fromStack = stack.Extract();
    EXPECT_EQ(TTracked::Freed, 2);
    EXPECT_EQ(queue.Peek()->Id, 2);
    EXPECT_EQ(stack.Peek()->Id, 10);
  }
  // Scope exit frees those two: 2 + 2 = 4.
  EXPECT_EQ(TTracked::Freed, 4);
  EXPECT_EQ(fromQueue->Id, 1);
  EXPECT_EQ(fromStack->Id, 11);
  fromQueue->Free();
  fromStack->Free();
}

TEST(Generics, OwningContainersFreeWhatTheyRemoveEvenWhenAHandlerThrows) {
  // The removed object is out of the container either way: a throwing handler must not
  // leave it (or, in a dictionary, the entry's other half) unfreed.
  auto thrower = [](auto const&, TCollectionNotification AAction) {
    if (AAction == TCollectionNotification::cnRemoved) throw EListError("handler failed");
  };
  TTracked::Reset();
  {
    TObjectList<TTracked> list;
    list.Add(new TTracked(1));
    list.Add(new TTracked(2));
    list.OnNotify = thrower;
    // The handler throws after the item has left the list, yet the item is still freed.
    EXPECT_THROW(list.Delete(0), EListError);
    EXPECT_EQ(TTracked::Freed, 1);
    // Clear throws at its first removal but must still free the rest.
    EXPECT_THROW(list.Clear(), EListError);
    EXPECT_EQ(TTracked::Freed, 2);
  }
  {
    TObjectDictionary<TTracked*, TTracked*> dict(
        {TDictionaryOwnership::doOwnsKeys, TDictionaryOwnership::doOwnsValues});
    TTracked* key = new TTracked(3);
    dict.Add(key, new TTracked(4));
    dict.OnKeyNotify = thrower;
    EXPECT_THROW(dict.Remove(key), EListError);
    // The key handler throws, yet both halves of the entry are freed.
    EXPECT_EQ(TTracked::Freed, 4);  // the key and the value
    dict.Add(new TTracked(5), new TTracked(6));
    dict.OnKeyNotify = nullptr;
    dict.OnValueNotify = thrower;
    // Clear with a throwing value handler still frees both 5 and 6.
    EXPECT_THROW(dict.Clear(), EListError);
    EXPECT_EQ(TTracked::Freed, 6);
  }
  {
    TObjectStack<TTracked> stack;
    stack.Push(new TTracked(7));
    stack.OnNotify = thrower;
    EXPECT_THROW(stack.Pop(), EListError);
    EXPECT_EQ(TTracked::Freed, 7);
  }
  // Exactly seven destructions means no object was freed twice despite the throws.
  EXPECT_EQ(TTracked::Destroyed, 7);
}
