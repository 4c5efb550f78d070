#include "fmx/Messaging.h"

#include <algorithm>

#include "rtl/Exceptions.h"

namespace fmx {

NV_IMPLEMENT_CLASS(TMessageBase, "System.Messaging")
NV_IMPLEMENT_CLASS(TMessage, "System.Messaging")
NV_IMPLEMENT_CLASS(TScaleChangedMessage, "FMX.Forms")
NV_IMPLEMENT_CLASS(TContextResetMessage, "FMX.Types")
NV_IMPLEMENT_CLASS(TMessageManager, "System.Messaging")

TMessageManager& TMessageManager::DefaultManager() {
  // Never destroyed: components freed at exit still unsubscribe.
  static TMessageManager* manager = new TMessageManager();
  return *manager;
}

int TMessageManager::SubscribeToMessage(rtl::TClass AMessageClass, TMessageListener AListener) {
  if (!AMessageClass) throw rtl::EArgumentNilException("SubscribeToMessage needs a message class");
  if (!AListener) throw rtl::EArgumentNilException("SubscribeToMessage needs a listener");
  std::lock_guard guard(FLock);
  int id = FNextId++;
  FListeners[AMessageClass].push_back(
      std::make_shared<TSubscription>(TSubscription{id, AMessageClass, std::move(AListener)}));
  return id;
}

void TMessageManager::Unsubscribe(rtl::TClass AMessageClass, int AId) {
  std::lock_guard guard(FLock);
  auto it = FListeners.find(AMessageClass);
  if (it == FListeners.end()) return;
  auto& list = it->second;
  for (auto& s : list)
    if (s->Id == AId) s->Removed = true;
  std::erase_if(list, [](const TSubscriptionPtr& s) { return s->Removed; });
}

void TMessageManager::Unsubscribe(int AId) {
  std::lock_guard guard(FLock);
  for (auto& [cls, list] : FListeners) {
    for (auto& s : list)
      if (s->Id == AId) s->Removed = true;
    std::erase_if(list, [](const TSubscriptionPtr& s) { return s->Removed; });
  }
}

void TMessageManager::SendMessage(rtl::TObject* ASender, TMessageBase* AMessage, bool ADispose) {
  if (!AMessage) throw rtl::EArgumentNilException("SendMessage needs a message");
  rtl::TOwned<TMessageBase> owned(ADispose ? AMessage : nullptr);
  std::vector<TSubscriptionPtr> listeners;
  {
    std::lock_guard guard(FLock);
    auto it = FListeners.find(AMessage->ClassType());
    if (it != FListeners.end()) listeners = it->second;
  }
  for (const TSubscriptionPtr& s : listeners) {
    bool removed;
    {
      std::lock_guard guard(FLock);
      removed = s->Removed;
    }
    if (!removed) s->Listener(ASender, AMessage);
  }
}

int TMessageManager::SubscriptionCount(rtl::TClass AMessageClass) const {
  std::lock_guard guard(FLock);
  auto it = FListeners.find(AMessageClass);
  return it == FListeners.end() ? 0 : static_cast<int>(it->second.size());
}

}  // namespace fmx
