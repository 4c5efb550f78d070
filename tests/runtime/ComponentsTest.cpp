/*
 * Exercises component ownership, removal and free notifications, name rules, state flags,
 * published properties and collections. TProbe appends "free <Name>" to a shared log when
 * destroyed, and a "lost" entry when the component in Watched is removed, so a test can compare
 * the log with an exact expected order. TFailingObserver throws from Notification to show that
 * owners contain the failure and still unlink and free everything. TItem and TCountingCollection
 * record Assign and Update calls, so collection tests can count change notifications. Most tests
 * build a small tree with NewProbe, free part of it, then check the log, counts and pointers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtl/Classes.h"
#include "rtl/Log.h"
#include "rtl/Rtti.h"
#include "rtl/Value.h"

using namespace rtl;

namespace {

// Records what it is told and how it goes away, so ownership order can be checked.
class TProbe : public TComponent {
  NV_CLASS(TProbe, TComponent)
 public:
  // ALog is not owned and may be null, in which case nothing is logged; when set, the vector must
  // outlive the probe.
  explicit TProbe(TComponent* AOwner, std::vector<std::string>* ALog = nullptr) : TComponent(AOwner), FLog(ALog) {}
  // The entry is written in the destructor body, before the base destructor frees owned
  // components, so an owner's "free" line always precedes its children's.
  ~TProbe() override {
    if (FLog) FLog->push_back("free " + Name());
  }
  void Notification(TComponent* AComponent, TOperation AOperation) override {
    // The base call comes first so TComponent's own removal bookkeeping still runs; removals of
    // anything other than Watched pass through silently.
    TComponent::Notification(AComponent, AOperation);
    if (AOperation == opRemove && AComponent == Watched) {
      Watched = nullptr;
      // The component is still whole when observers hear of it.
      if (FLog) FLog->push_back(Name() + " lost " + AComponent->ClassName() + " " + AComponent->Name());
    }
  }
  // Raw, unowned pointer; the only thing that resets it is an opRemove notification naming this
  // component.
  TComponent* Watched = nullptr;

 private:
  std::vector<std::string>* FLog;
};

class TSpecialProbe : public TProbe {
  NV_CLASS(TSpecialProbe, TProbe)
 public:
  using TProbe::TProbe;
};

NV_IMPLEMENT_CLASS(TProbe, "Test.Components")
NV_IMPLEMENT_CLASS(TSpecialProbe, "Test.Components")

TProbe* NewProbe(TComponent* AOwner, const std::string& AName, std::vector<std::string>* ALog) {
  // The name is set after creation, so the same sibling-uniqueness and syntax checks as any
  // SetName call apply.
  TProbe* p = Create<TProbe>(AOwner, ALog);
  p->SetName(AName);
  return p;
}

class TItem : public TCollectionItem {
  NV_CLASS(TItem, TCollectionItem)
 public:
  explicit TItem(TCollection* ACollection) : TCollectionItem(ACollection) {}
  std::string Text;
  // A TItem source copies only Text and reports this one item through Changed(false); any other
  // source goes to the base Assign.
  void Assign(TPersistent* ASource) override {
    if (auto* other = dynamic_cast<TItem*>(ASource)) {
      Text = other->Text;
      Changed(false);
      return;
    }
    TCollectionItem::Assign(ASource);
  }
  // With Text empty the base name is used, which the collection test expects to be "TItem".
  std::string DisplayName() const override { return Text.empty() ? TCollectionItem::DisplayName() : Text; }
};

class TCountingCollection : public TOwnedCollection {
  NV_CLASS(TCountingCollection, TOwnedCollection)
 public:
  using TOwnedCollection::TOwnedCollection;
  int Updates = 0;
  std::vector<TCollectionItem*> Updated;

 protected:
  // Counts every update and records its argument: a single item for Changed(false), nullptr for a
  // whole-collection update such as the one EndUpdate issues.
  void Update(TCollectionItem* AItem) override {
    ++Updates;
    Updated.push_back(AItem);
  }
};

NV_IMPLEMENT_CLASS(TItem, "Test.Components")
NV_IMPLEMENT_CLASS(TCountingCollection, "Test.Components")

}  // namespace

// Owned components are freed last-inserted first, and each frees its own children after its
// destructor body, giving Form, B, A, A1.
TEST(Components, OwnerFreesOwnedComponentsLastFirst) {
  std::vector<std::string> log;
  TProbe* form = NewProbe(nullptr, "Form", &log);
  TProbe* a = NewProbe(form, "A", &log);
  NewProbe(a, "A1", &log);
  NewProbe(form, "B", &log);
  EXPECT_EQ(form->ComponentCount(), 2);
  EXPECT_EQ(a->Owner(), form);
  EXPECT_EQ(a->ComponentIndex(), 0);
  form->Free();
    // A component's own destructor runs before the components it owns are freed.
  EXPECT_EQ(log, (std::vector<std::string>{"free Form", "free B", "free A", "free A1"}));
}

TEST(Components, FreeingAnOwnedComponentFirstLeavesTheOwner) {
  std::vector<std::string> log;
  TProbe* form = NewProbe(nullptr, "Form", &log);
  TProbe* a = NewProbe(form, "A", &log);
  NewProbe(form, "B", &log);
  // Freeing A first takes it out of form's list, so form later frees only B, and the count drops
  // from 2 to 1.
  a->Free();
  EXPECT_EQ(form->ComponentCount(), 1);
  // Lookup ignores case (see the Button1 test), so the lowercase "a" really shows that A is gone.
  EXPECT_EQ(form->FindComponent("a"), nullptr);
  delete form;  // without Free: the destructor does both steps
  EXPECT_EQ(log, (std::vector<std::string>{"free A", "free Form", "free B"}));
}

TEST(Components, SiblingsHearOfRemovalThroughTheOwner) {
  std::vector<std::string> log;
  TOwned<TProbe> form(NewProbe(nullptr, "Form", &log));
  TProbe* viewport = NewProbe(form.get(), "Viewport", &log);
  TSpecialProbe* camera = Create<TSpecialProbe>(form.get(), &log);
  camera->SetName("Camera");
  viewport->Watched = camera;
  // Viewport never called FreeNotification: sharing an owner is enough for the owner to pass the
  // removal on.
  camera->Free();
  EXPECT_EQ(viewport->Watched, nullptr);
  // front() is used because more "free" lines follow when form leaves scope.
  EXPECT_EQ(log.front(), "Viewport lost TSpecialProbe Camera") << "the class is still known to observers";
}

TEST(Components, FreeNotificationAcrossOwnersWorksBothWays) {
  std::vector<std::string> log;
  TOwned<TProbe> formA(NewProbe(nullptr, "FormA", &log));
  TOwned<TProbe> formB(NewProbe(nullptr, "FormB", &log));
  TProbe* observer = NewProbe(formA.get(), "Observer", &log);
  TProbe* target = NewProbe(formB.get(), "Target", &log);
  observer->Watched = target;
  // The observer and target have different owners, so only this explicit link makes the target's
  // removal reach the observer.
  target->FreeNotification(observer);
  EXPECT_TRUE(target->ComponentState().Contains(csFreeNotification));
  formB.reset();  // frees Target through its owner
  EXPECT_EQ(observer->Watched, nullptr);

  // After RemoveFreeNotification nothing more is said, and freeing the observer first is safe.
  TProbe* target2 = NewProbe(formA.get(), "Target2", &log);
  TOwned<TProbe> other(NewProbe(nullptr, "Other", &log));
  other->Watched = target2;
  target2->FreeNotification(other.get());
  // Unlinking before other.reset() means Target2 holds no pointer to the freed observer.
  target2->RemoveFreeNotification(other.get());
  other.reset();
  target2->Free();  // must not touch the freed observer (ASan)
}

// An observer whose Notification fails.
class TFailingObserver : public TProbe {
  NV_CLASS(TFailingObserver, TProbe)
 public:
  using TProbe::TProbe;
  void Notification(TComponent* AComponent, TOperation AOperation) override {
    TProbe::Notification(AComponent, AOperation);
    // Throws only after the base call, so Watched has already been cleared when the exception
    // leaves.
    if (AOperation == opRemove && AComponent == Failing) throw EComponentError("observer failed");
  }
  TComponent* Failing = nullptr;
};
NV_IMPLEMENT_CLASS(TFailingObserver, "Test.Components")

TEST(Components, AFailingObserverNeitherEndsTheProcessNorKeepsStaleLinks) {
  // The failure reaches an owner's destructor, which must not let it out: it is logged, and
  // every observer is still told and unlinked, so none keeps a pointer to the freed target.
  TLogCapture capture;
  std::vector<std::string> log;
  TOwned<TFailingObserver> failing(Create<TFailingObserver>(nullptr, &log));
  failing->SetName("Failing");
  TOwned<TProbe> watcher(NewProbe(nullptr, "Watcher", &log));
  TOwned<TProbe> form(NewProbe(nullptr, "Form", &log));
  TProbe* target = NewProbe(form.get(), "Target", &log);
  target->FreeNotification(watcher.get());
  target->FreeNotification(failing.get());  // told first
  failing->Failing = target;
  watcher->Watched = target;
  // Freeing the form frees Target; Failing is told first and throws, yet Watcher must still be
  // notified afterwards.
  form.reset();
  EXPECT_TRUE(capture.Contains("observer failed"));
  EXPECT_EQ(watcher->Watched, nullptr);
  EXPECT_EQ(log.back(), "free Target");  // freed by its owner all the same
  failing.reset();  // must not touch the freed target (ASan)
  watcher.reset();

  // A sibling that fails when its owner announces the removal of another: the owner still
  // frees every component it owns.
  log.clear();
  TOwned<TProbe> external(NewProbe(nullptr, "External", &log));
  // The same TOwned holder is reused for a second owner, so Target2 and Sibling are siblings.
  form.reset(NewProbe(nullptr, "Form2", &log));
  auto* sibling = Create<TFailingObserver>(form.get(), &log);
  sibling->SetName("Sibling");
  TProbe* target2 = NewProbe(form.get(), "Target2", &log);  // freed first, announced to siblings
  target2->FreeNotification(external.get());
  sibling->Failing = target2;
  capture.Clear();
  form.reset();
  EXPECT_TRUE(capture.Contains("observer failed"));
  // Target2, inserted last, goes first; Sibling throws while hearing of it, yet is freed next.
  // External is absent because it lives until the test ends.
  EXPECT_EQ(log, (std::vector<std::string>{"free Form2", "free Target2", "free Sibling"}));
}

TEST(Components, NamesAreValidatedAndUniqueAmongSiblings) {
  TOwned<TComponent> form(Create<TComponent>(nullptr));
  TComponent* a = Create<TComponent>(form.get());
  TComponent* b = Create<TComponent>(form.get());
  a->SetName("Button1");
  EXPECT_EQ(form->FindComponent("BUTTON1"), a);
  try {
    // Names clash regardless of case, and the message repeats the name that was attempted, not the
    // existing one.
    b->SetName("button1");
    FAIL();
  } catch (const EComponentError& e) {
    EXPECT_EQ(e.Message(), "A component named button1 already exists");
  }
  // Rejected in turn: a leading digit, a hyphen, a space and a non-ASCII letter.
  for (const char* bad : {"1abc", "a-b", "a b", "ä"}) {
    try {
      b->SetName(bad);
      FAIL() << bad;
    } catch (const EComponentError& e) {
      EXPECT_EQ(e.Message(), std::string("'") + bad + "' is not a valid component name");
    }
  }
  // A leading underscore and digits after the first character are accepted.
  b->SetName("_x9");
  a->SetName("");  // empty names never clash
  Create<TComponent>(form.get())->SetName("");
  // Two siblings now have empty names, yet lookup by the empty name still finds nothing.
  EXPECT_EQ(form->FindComponent(""), nullptr);
  // A component with a taken name cannot join another owner.
  TOwned<TComponent> other(Create<TComponent>(nullptr));
  TComponent* c = Create<TComponent>(other.get());
  c->SetName("_x9");
  // form already owns b named "_x9", so inserting another "_x9" throws.
  EXPECT_THROW(form->InsertComponent(c), EComponentError);
  EXPECT_EQ(c->Owner(), other.get()) << "a failed insert leaves the component where it was";
  other->RemoveComponent(c);
  EXPECT_EQ(c->Owner(), nullptr);
  // Detaching c does not free its name from the clash with b.
  EXPECT_THROW(form->InsertComponent(c), EComponentError);
  // With no owner left, c must be freed by hand.
  c->Free();
}

TEST(Components, StateTagsAndLoaded) {
  TOwned<TComponent> form(Create<TComponent>(nullptr));
  TComponent* child = Create<TComponent>(form.get());
  // Setting the flag on the owner also sets it on the components it already owns.
  form->SetDesigning(true);
  EXPECT_TRUE(child->ComponentState().Contains(csDesigning));
  TComponent* late = Create<TComponent>(form.get());
  EXPECT_TRUE(late->ComponentState().Contains(csDesigning)) << "inherits csDesigning on insert";
  child->IncludeState(csLoading);
  child->Loaded();
  EXPECT_FALSE(child->ComponentState().Contains(csLoading));
  child->SetTag(42);
  child->SetTagObject(late);
  EXPECT_EQ(child->Tag(), 42);
  EXPECT_EQ(child->TagObject(), late);
  // form owns only child and late, so index 5 is out of range.
  EXPECT_THROW(form->Components(5), EListError);
}

TEST(Collections, ItemsAreOwnedNumberedAndNotified) {
  TOwned<TComponent> owner(Create<TComponent>(nullptr));
  TCountingCollection items(owner.get(), TItem::StaticClass());
  EXPECT_EQ(items.GetOwner(), owner.get());
  auto* first = static_cast<TItem*>(items.Add());
  auto* second = static_cast<TItem*>(items.Add());
  EXPECT_EQ(items.Count(), 2);
  EXPECT_EQ(first->ID(), 0);
  EXPECT_EQ(second->ID(), 1);
  EXPECT_EQ(second->Index(), 1);
  EXPECT_EQ(first->DisplayName(), "TItem");
  // Moving an item changes its Index but not its ID, so FindItemID(0) still returns first.
  second->SetIndex(0);
  EXPECT_EQ(items.Items(0), second);
  EXPECT_EQ(items.FindItemID(0), first);

  items.Updated.clear();
  first->Text = "x";
  first->Assign(second);  // Changed(false) reports the single item
  ASSERT_FALSE(items.Updated.empty());
  EXPECT_EQ(items.Updated.back(), first);

  int before = items.Updates;
  // Between BeginUpdate and EndUpdate, Update is not called; EndUpdate then calls it once with
  // nullptr.
  items.BeginUpdate();
  items.Add();
  items.Add();
  EXPECT_EQ(items.Updates, before) << "no updates while updating";
  items.EndUpdate();
  EXPECT_EQ(items.Updates, before + 1);
  EXPECT_EQ(items.Updated.back(), nullptr);

  // Two plus two added items make four; deleting one leaves three.
  items.Delete(0);
  EXPECT_EQ(items.Count(), 3);
  delete items.Items(0);  // an item freed directly leaves its collection
  EXPECT_EQ(items.Count(), 2);
  EXPECT_THROW(items.Items(2), EListError);
  // IDs 0 to 3 were issued, so the next item gets 4 even though two items are gone.
  EXPECT_EQ(items.Add()->ID(), 4) << "IDs are never reused";
  items.ClearAndResetID();
  EXPECT_EQ(items.Add()->ID(), 0);
}

TEST(Collections, AssignCopiesItemsAndItemsMoveBetweenCollections) {
  TCollection a(TItem::StaticClass());
  TCollection b(TItem::StaticClass());
  static_cast<TItem*>(a.Add())->Text = "one";
  static_cast<TItem*>(a.Add())->Text = "two";
  b.Add();
  // b's own item is replaced by copies of a's two, leaving exactly two.
  b.Assign(&a);
  ASSERT_EQ(b.Count(), 2);
  EXPECT_EQ(b.ItemAs<TItem>(1)->Text, "two");
  // With no owner, the path is the collection's class name and the item index.
  EXPECT_EQ(b.Items(1)->GetNamePath(), "TCollection[1]");

  TCollectionItem* moved = a.Items(0);
  // Moving the item changes both lists: a goes from 2 to 1, b from 2 to 3.
  moved->SetCollection(&b);
  EXPECT_EQ(a.Count(), 1);
  EXPECT_EQ(b.Count(), 3);
  EXPECT_EQ(moved->Collection(), &b);

  TComponent* notPersistentItem = Create<TComponent>(nullptr);
  // A TComponent is no collection to copy from, so Assign raises EConvertError.
  EXPECT_THROW(b.Assign(notPersistentItem), EConvertError);
  notPersistentItem->Free();
}

TEST(Components, NameAndTagArePublished) {
  TOwned<TComponent> form(Create<TComponent>(nullptr));
  TComponent* a = Create<TComponent>(form.get());
  Create<TComponent>(form.get())->SetName("Taken");
  // The lowercase "name" still finds the Name property.
  SetPropText(a, "name", "Button1");
  EXPECT_EQ(a->Name(), "Button1");
  // Writing Name through RTTI goes through the same setter, so the clash with "Taken" still
  // raises.
  EXPECT_THROW(SetPropText(a, "Name", "Taken"), EComponentError) << "the setter's checks apply";
  SetPropValue(a, "Tag", TValue::From<Int64>(7));
  EXPECT_EQ(GetPropText(a, "Tag"), "7");
  const TPropInfo* tag = GetPropInfo(TComponent::StaticClass(), "Tag");
  ASSERT_NE(tag, nullptr);
  // A nonzero Tag is stored; once reset to 0 it equals its default.
  EXPECT_TRUE(IsStoredProp(a, tag));
  a->SetTag(0);
  EXPECT_TRUE(IsDefaultValue(a, tag));
}
