// The message manager's bookkeeping of subscriptions: who is called, in which order, after
// unsubscribes by identifier, by class and identifier, of unknown identifiers, and from inside
// a send.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fmx/Messaging.h"

using namespace fmx;

namespace {

// Many listeners of two classes, a random half removed in random order by every kind of
// unsubscribe, checked against a plain list of who should remain.
TEST(MessageManagerTest, RemainingListenersKeepTheirOrderAfterRandomUnsubscribes) {
  TMessageManager manager;
  std::vector<int> got;
  std::map<int, rtl::TClass> classOf;  // id -> class, of those still subscribed
  std::vector<int> ids;
  for (int i = 0; i < 600; ++i) {
    rtl::TClass cls = i % 3 == 0 ? TScaleChangedMessage::StaticClass() : TContextResetMessage::StaticClass();
    int id = manager.SubscribeToMessage(cls, [&got, i](rtl::TObject*, TMessageBase*) { got.push_back(i); });
    classOf[id] = cls;
    ids.push_back(id);
  }
  std::mt19937 random(7);
  std::vector<int> order = ids;
  std::shuffle(order.begin(), order.end(), random);
  order.resize(order.size() / 2);
  for (size_t k = 0; k < order.size(); ++k) {
    int id = order[k];
    rtl::TClass cls = classOf[id];
    rtl::TClass other =
        cls == TScaleChangedMessage::StaticClass() ? TContextResetMessage::StaticClass() : TScaleChangedMessage::StaticClass();
    switch (k % 4) {
      case 0: manager.Unsubscribe(id); break;
      case 1: manager.Unsubscribe(cls, id); break;
      case 2:
        manager.Unsubscribe(other, id);  // wrong class: ignored
        manager.Unsubscribe(TMessage::StaticClass(), id);
        manager.Unsubscribe(cls, id);
        break;
      case 3:
        manager.Unsubscribe(id);
        manager.Unsubscribe(id);  // twice: the second is ignored
        manager.Unsubscribe(cls, id);
        break;
    }
    classOf.erase(id);
  }
  for (int unknown : {0, -1, 100000, ids.back() + 1}) {
    manager.Unsubscribe(unknown);
    manager.Unsubscribe(TContextResetMessage::StaticClass(), unknown);
  }

  for (rtl::TClass cls : {TContextResetMessage::StaticClass(), TScaleChangedMessage::StaticClass()}) {
    SCOPED_TRACE(cls == TContextResetMessage::StaticClass() ? "reset" : "scale");
    std::vector<int> expected;
    for (size_t i = 0; i < ids.size(); ++i)
      if (classOf.count(ids[i]) && classOf[ids[i]] == cls) expected.push_back(static_cast<int>(i));
    got.clear();
    if (cls == TContextResetMessage::StaticClass())
      manager.SendMessage(nullptr, new TContextResetMessage());
    else
      manager.SendMessage(nullptr, new TScaleChangedMessage(1));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(manager.SubscriptionCount(cls), static_cast<int>(expected.size()));
  }
  // Subscribing again after removals goes to the end and gets a fresh identifier.
  int again = manager.SubscribeToMessage<TContextResetMessage>([&got](rtl::TObject*, TMessageBase*) { got.push_back(-1); });
  EXPECT_EQ(std::count(ids.begin(), ids.end(), again), 0);
  got.clear();
  manager.SendMessage(nullptr, new TContextResetMessage());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), -1);
}

// Listeners a, b, c, d (in that order) on one class; during the send, listener `during`
// unsubscribes `target` (by id or by class and id) or subscribes a new one. Removed
// listeners not yet called are skipped; one added is called from the next send on.
TEST(MessageManagerTest, UnsubscribesAndSubscribesDuringASend) {
  struct TCase {
    const char* Name;
    int During;  // index of the listener that acts
    int Target;  // index of the one it removes; -1 subscribes a new listener "e"
    bool ByClass;
    std::string First, Second;  // calls in the first and the second send
  };
  const TCase cases[] = {
      {"itself", 1, 1, false, "abcd", "acd"},
      {"itself by class", 1, 1, true, "abcd", "acd"},
      {"a later one", 1, 2, false, "abd", "abd"},
      {"a later one by class", 1, 3, true, "abc", "abc"},
      {"an earlier one", 2, 0, false, "abcd", "bcd"},
      {"the last, itself", 3, 3, false, "abcd", "abc"},
      {"subscribes", 1, -1, false, "abcd", "abcde"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMessageManager manager;
    std::string calls;
    std::vector<int> ids(4);
    bool acted = false;
    for (int i = 0; i < 4; ++i)
      ids[i] = manager.SubscribeToMessage<TContextResetMessage>([&, i](rtl::TObject*, TMessageBase*) {
        calls += static_cast<char>('a' + i);
        if (i != c.During || acted) return;
        acted = true;
        if (c.Target < 0)
          manager.SubscribeToMessage<TContextResetMessage>([&calls](rtl::TObject*, TMessageBase*) { calls += 'e'; });
        else if (c.ByClass)
          manager.Unsubscribe(TContextResetMessage::StaticClass(), ids[c.Target]);
        else
          manager.Unsubscribe(ids[c.Target]);
      });
    manager.SendMessage(nullptr, new TContextResetMessage());
    EXPECT_EQ(calls, c.First);
    calls.clear();
    manager.SendMessage(nullptr, new TContextResetMessage());
    EXPECT_EQ(calls, c.Second);
    EXPECT_EQ(manager.SubscriptionCount(TContextResetMessage::StaticClass()), static_cast<int>(c.Second.size()));
  }
}

}  // namespace
