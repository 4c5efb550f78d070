/*
 * Keeps listeners per message class and delivers each sent message to those subscribed to its
 * exact class. A subscription is shared between its class's list and FIndex, which maps its
 * identifier to its list position, so either unsubscribe finds it without a search. SendMessage
 * copies the list under the lock and calls listeners outside it, checking before each call the
 * Removed flag that RemoveLocked sets.
 */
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
  // Identifiers start at 1 and only grow, so an identifier is not handed out again after an
  // unsubscribe.
  int id = FNextId++;
  TSubscriptionList& list = FListeners[AMessageClass];
  list.push_back(std::make_shared<TSubscription>(TSubscription{id, AMessageClass, std::move(AListener)}));
  // The stored iterator stays valid when other entries of the list are erased, which RemoveLocked
  // relies on.
  FIndex.emplace(id, std::prev(list.end()));
  return id;
}

void TMessageManager::RemoveLocked(TSubscriptionIndex::iterator AEntry) {
  TSubscriptionList::iterator place = AEntry->second;
  // A send in progress holds its own reference and checks the flag before each call.
  (*place)->Removed = true;
  FListeners[(*place)->MessageClass].erase(place);
  FIndex.erase(AEntry);
}

void TMessageManager::Unsubscribe(rtl::TClass AMessageClass, int AId) {
  std::lock_guard guard(FLock);
  auto entry = FIndex.find(AId);
  // An identifier that belongs to another class is left subscribed, like an unknown one.
  if (entry == FIndex.end() || (*entry->second)->MessageClass != AMessageClass) return;
  RemoveLocked(entry);
}

void TMessageManager::Unsubscribe(int AId) {
  std::lock_guard guard(FLock);
  auto entry = FIndex.find(AId);
  if (entry != FIndex.end()) RemoveLocked(entry);
}

void TMessageManager::SendMessage(rtl::TObject* ASender, TMessageBase* AMessage, bool ADispose) {
  if (!AMessage) throw rtl::EArgumentNilException("SendMessage needs a message");
  rtl::TOwned<TMessageBase> owned(ADispose ? AMessage : nullptr);
  std::vector<TSubscriptionPtr> listeners;
  {
    std::lock_guard guard(FLock);
    // The lookup uses the exact class, so a listener of TMessage does not receive a
    // TScaleChangedMessage.
    auto it = FListeners.find(AMessage->ClassType());
    // The copy holds shared references, so a subscription erased during the send stays alive until
    // the loop ends; one added meanwhile is not called for this message.
    if (it != FListeners.end()) listeners.assign(it->second.begin(), it->second.end());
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
