// Messages between loosely coupled parts: a listener subscribes to a message class and
// receives every message of exactly that class sent through the manager.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "rtl/Objects.h"
#include "rtl/Types.h"

namespace fmx {

class TMessageBase : public rtl::TObject {
  NV_CLASS(TMessageBase, rtl::TObject)
};

class TMessage : public TMessageBase {
  NV_CLASS(TMessage, TMessageBase)
};

// The form's scale changed (the viewport re-applies its size).
class TScaleChangedMessage : public TMessage {
  NV_CLASS(TScaleChangedMessage, TMessage)
 public:
  explicit TScaleChangedMessage(rtl::Single AScale = 1.0f) : FScale(AScale) {}
  rtl::Single Scale() const { return FScale; }

 private:
  rtl::Single FScale;
};

// The 3D context was reset: textures and render targets must be bound again. The sender
// is the context.
class TContextResetMessage : public TMessage {
  NV_CLASS(TContextResetMessage, TMessage)
};

using TMessageListener = std::function<void(rtl::TObject* Sender, TMessageBase* Message)>;

// Subscriptions by message class. Listeners run on the sending thread, in subscription
// order. A listener may subscribe and unsubscribe (itself too) while a message is sent;
// one removed during a send is not called any more.
class TMessageManager : public rtl::TObject {
  NV_CLASS(TMessageManager, rtl::TObject)
 public:
  TMessageManager() = default;
  TMessageManager(const TMessageManager&) = delete;
  TMessageManager& operator=(const TMessageManager&) = delete;

  static TMessageManager& DefaultManager();

  // Returns the subscription's identifier (positive, unique in this manager).
  int SubscribeToMessage(rtl::TClass AMessageClass, TMessageListener AListener);
  template <class M>
  int SubscribeToMessage(TMessageListener AListener) {
    return SubscribeToMessage(M::StaticClass(), std::move(AListener));
  }
  // Unknown identifiers are ignored, so that a destructor may unsubscribe unconditionally.
  void Unsubscribe(rtl::TClass AMessageClass, int AId);
  void Unsubscribe(int AId);
  // Sends AMessage to the listeners of its class; with ADispose the manager frees the
  // message afterwards (also when a listener raises).
  void SendMessage(rtl::TObject* ASender, TMessageBase* AMessage, bool ADispose = true);
  int SubscriptionCount(rtl::TClass AMessageClass) const;

 private:
  struct TSubscription {
    int Id;
    rtl::TClass MessageClass;
    TMessageListener Listener;
    bool Removed = false;
  };
  using TSubscriptionPtr = std::shared_ptr<TSubscription>;
  using TSubscriptionList = std::list<TSubscriptionPtr>;
  using TSubscriptionIndex = std::unordered_map<int, TSubscriptionList::iterator>;
  // Removes the subscription at AEntry of FIndex; the caller holds FLock.
  void RemoveLocked(TSubscriptionIndex::iterator AEntry);
  mutable std::mutex FLock;
  // Lists keep their iterators when others are erased, so the index by identifier makes an
  // unsubscribe cost the same however many listeners there are (every material source is one).
  std::unordered_map<rtl::TClass, TSubscriptionList> FListeners;
  TSubscriptionIndex FIndex;
  int FNextId = 1;
};

}  // namespace fmx
