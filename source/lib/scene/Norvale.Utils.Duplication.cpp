#include "Norvale.Utils.Duplication.h"

#include <algorithm>
#include <utility>

#include "Norvale.Control.h"
#include "fmx/Controls3D.h"
#include "fmx/Objects3D.h"
#include "rtl/Format.h"
#include "rtl/Log.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleDuplicator, "Norvale.Utils.Duplication")

namespace {

// Runs a 3D control's own matrix-changed step (protected in the framework).
struct TMatrixStep : fmx::TControl3D {
  static void Run(fmx::TControl3D* AControl) { (AControl->*(&TMatrixStep::MatrixChanged))(); }
};

}  // namespace

rtl::TObject* DuplicatedObject(TNorvaleDuplicator* ADuplicator, rtl::TObject* ASource) {
  return ADuplicator ? ADuplicator->CopyOf(ASource) : nullptr;
}

TNorvaleDuplicator::TNorvaleDuplicator() {
  OnDuplicate = [](rtl::TComponent* ASource, rtl::TComponent* AClone, TNorvaleDuplicator* ADuplicator) {
    if (auto* duplicatable = dynamic_cast<IDuplicatable*>(AClone))
      duplicatable->DoDuplicate(dynamic_cast<TNorvaleControl*>(ASource), ADuplicator);
  };
}

bool TNorvaleDuplicator::ClassIgnored(rtl::TClass AClass) const {
  if (!AClass) return false;
  return std::any_of(FIgnoreClasses.begin(), FIgnoreClasses.end(),
                     [AClass](rtl::TClass AIgnored) { return AClass->InheritsFrom(AIgnored); });
}

rtl::TObject* TNorvaleDuplicator::CopyOf(rtl::TObject* ASource) const {
  rtl::TObject* copy = nullptr;
  if (ASource && FObjectMap.TryGetValue(ASource, copy)) return copy;
  return nullptr;
}

void TNorvaleDuplicator::AddObjectMap(rtl::TObject* ASource, rtl::TObject* AClone) {
  FObjectMap.Add(ASource, AClone);
  RunLateResolve();
}

void TNorvaleDuplicator::AddLateResolve(rtl::TObject* ASource, const rtl::TFieldInfo* AField, rtl::TObject* AClone) {
  FLateResolve.push_back({ASource, AField, AClone});
}

void TNorvaleDuplicator::RunLateResolve() {
  std::vector<TNorvaleLateResolveEntry> waiting;
  // Entries are taken out before a field is set, so a setter that copies further cannot
  // see a half-walked list.
  std::vector<TNorvaleLateResolveEntry> entries;
  entries.swap(FLateResolve);
  for (const TNorvaleLateResolveEntry& entry : entries) {
    rtl::TObject* copy = CopyOf(entry.Source);
    if (!copy) {
      waiting.push_back(entry);
      continue;
    }
    if (entry.Field->GetObject(entry.Ref) != copy) SetReference(entry.Ref, entry.Field, copy);
  }
  waiting.insert(waiting.end(), FLateResolve.begin(), FLateResolve.end());
  FLateResolve = std::move(waiting);
}

void TNorvaleDuplicator::SetReference(rtl::TObject* C, const rtl::TFieldInfo* AField, rtl::TObject* AValue) {
  AField->SetObject(C, AValue);
  // The copy learns when what it now refers to is freed (a shared material source may die
  // with the source object that owns it).
  auto* component = dynamic_cast<rtl::TComponent*>(C);
  auto* target = dynamic_cast<rtl::TComponent*>(AValue);
  if (component && target && component != target) target->FreeNotification(component);
}

rtl::TComponent* TNorvaleDuplicator::Duplicate(rtl::TComponent* AObj, rtl::TComponent* AOwner,
                                               TDuplicationFlags AFlags) {
  if (AFlags.Contains(TDuplicationFlag::dfIgnoreMaterials)) {
    const rtl::TClass materials = fmx::TMaterialSource::StaticClass();
    if (std::find(FIgnoreClasses.begin(), FIgnoreClasses.end(), materials) == FIgnoreClasses.end())
      FIgnoreClasses.push_back(materials);
  }
  rtl::TComponent* previousRoot = std::exchange(FRoot, AObj);
  rtl::TComponent* copy = nullptr;
  try {
    copy = RawDuplicate(AObj, AOwner);
  } catch (...) {
    FRoot = previousRoot;
    throw;
  }
  FRoot = previousRoot;
  RunLateResolve();
  for (const auto& pair : FResolveParent.ToArray()) {
    auto* clone = dynamic_cast<fmx::TFmxObject*>(pair.Key);
    if (!clone) continue;
    if (auto* parent = dynamic_cast<fmx::TFmxObject*>(CopyOf(pair.Value)))
      clone->SetParent(parent);
    else
      rtl::Log.d(rtl::Format("<WARNING> failed to resolve parent object - duplicated object not found for %s.%s",
                             {clone->ClassName(), clone->Name()}));
  }
  return copy;
}

rtl::TComponent* TNorvaleDuplicator::RawDuplicate(rtl::TComponent* A, rtl::TComponent* AOwner) {
  if (ClassIgnored(A->ClassType())) {
    FObjectMap.AddOrSetValue(A, A);
    RunLateResolve();
    rtl::Log.d(rtl::Format("<WARNING> [RawDuplicate] Class ignored for duplication %s", {A->ClassName()}));
    return A;
  }
  if (auto* existing = dynamic_cast<rtl::TComponent*>(CopyOf(A))) {
    rtl::Log.d(rtl::Format("<WARNING> [RawDuplicate] Component already duplicated %s.%s", {A->ClassName(), A->Name()}));
    return existing;
  }
  rtl::TComponent* C = rtl::CreateComponent(A->ClassType(), AOwner);
  // The constructor saw its owner; the owner takes the copy for good once it carries its
  // name, below. Leaving now, before anything refers to the copy, keeps that move from
  // telling the owner's components that the copy went away.
  if (AOwner) AOwner->RemoveComponent(C);
  AddObjectMap(A, C);
  try {
    CopyFields(C, A);
    // C carries A's name now: an owner that already has a component of that name refuses it.
    if (AOwner) AOwner->InsertComponent(C);
  } catch (...) {
    Forget(A, C);
    C->Free();
    throw;
  }
  if (auto* object = dynamic_cast<fmx::TFmxObject*>(A); object && object->Parent()) {
    auto* clone = dynamic_cast<fmx::TFmxObject*>(C);
    if (auto* parent = dynamic_cast<fmx::TFmxObject*>(CopyOf(object->Parent())))
      clone->SetParent(parent);
    else
      FResolveParent.AddOrSetValue(C, object->Parent());
  }
  DuplicateChildren(A, C);
  if (auto* control = dynamic_cast<fmx::TControl3D*>(A)) TMatrixStep::Run(control);
  if (OnDuplicate) OnDuplicate(A, C, this);
  return C;
}

bool TNorvaleDuplicator::InCopiedTree(rtl::TObject* AObject) const {
  for (auto* c = dynamic_cast<rtl::TComponent*>(AObject); c; c = c->Owner())
    if (c == FRoot) return true;
  return false;
}

void TNorvaleDuplicator::Forget(rtl::TObject* ASource, rtl::TObject* AClone) {
  rtl::TObject* mapped = nullptr;
  if (FObjectMap.TryGetValue(ASource, mapped) && mapped == AClone) FObjectMap.Remove(ASource);
  FResolveParent.Remove(AClone);
  std::erase_if(FLateResolve, [AClone](const TNorvaleLateResolveEntry& AEntry) { return AEntry.Ref == AClone; });
}

void TNorvaleDuplicator::CopyFields(rtl::TObject* C, rtl::TObject* A) {
  for (const rtl::TFieldInfo* field : rtl::GetFieldList(C->ClassType())) {
    switch (field->Kind) {
      case rtl::TFieldKind::fkObject: {
        if (field->Name == "FOwner" || field->Name == "FParent") break;
        rtl::TObject* v = field->GetObject(A);
        if (field->Name == "FDef") {
          // The copy shares its source's definition.
          if (field->CanSetObject()) field->SetObject(C, v);
          break;
        }
        if (!v) break;
        if (rtl::TObject* copy = CopyOf(v)) {
          if (field->CanSetObject() && field->GetObject(C) != copy) SetReference(C, field, copy);
          break;
        }
        // A material source (or another ignored class) outside the copied tree is shared as
        // it is: nothing would ever map it.
        if (ClassIgnored(v->ClassType()) && !InCopiedTree(v)) {
          if (field->CanSetObject() && field->GetObject(C) != v) SetReference(C, field, v);
          break;
        }
        if (!field->HasMark()) {
          rtl::TObject* own = field->GetObject(C);
          auto* ownPersistent = dynamic_cast<rtl::TPersistent*>(own);
          auto* sourcePersistent = dynamic_cast<rtl::TPersistent*>(v);
          // Only an Assign the field's class implements itself: the base one raises.
          if (own && own != v && !ClassIgnored(field->FieldClass) && !field->Parameterized && field->HasOwnAssign &&
              ownPersistent && sourcePersistent) {
            ownPersistent->Assign(sourcePersistent);
            break;
          }
        }
        if (field->CanSetObject()) AddLateResolve(v, field, C);
        break;
      }
      case rtl::TFieldKind::fkDynArray:
        rtl::Log.d(rtl::Format("<NOTICE> DynArray field ignored %s.%s", {C->ClassName(), field->Name}));
        break;
      case rtl::TFieldKind::fkValue:
        field->CopyValue(C, A);
        break;
    }
  }
}

void TNorvaleDuplicator::DuplicateChildren(rtl::TComponent* A, rtl::TComponent* C) {
  const std::vector<rtl::TComponent*> owned = A->ComponentList();
  for (rtl::TComponent* K : owned) {
    // A child may have been freed by an earlier copy's constructor or fix-up.
    if (std::find(A->ComponentList().begin(), A->ComponentList().end(), K) == A->ComponentList().end()) continue;
    rtl::TObject* counterpart = nullptr;
    for (const rtl::TFieldInfo* field : rtl::GetFieldList(A->ClassType())) {
      if (!field->IsObject() || field->GetObject(A) != K) continue;
      rtl::TObject* own = field->GetObject(C);
      if (own && own != K) {
        counterpart = own;
        break;
      }
    }
    auto* counterpartComponent = dynamic_cast<rtl::TComponent*>(counterpart);
    if (!counterpartComponent) {
      RawDuplicate(K, C);
      continue;
    }
    // C's constructor made its own counterpart of K: that is K's copy.
    if (CopyOf(K)) {
      rtl::Log.d(rtl::Format("<WARNING> [DuplicateChildren] Child component already duplicated %s.%s",
                             {K->ClassName(), K->Name()}));
      continue;
    }
    AddObjectMap(K, counterpartComponent);
    DuplicateChildren(K, counterpartComponent);
  }
}

rtl::TComponent* FindComponentByExactClass(rtl::TComponent* AComponent, rtl::TClass AClass) {
  if (!AComponent) return nullptr;
  if (AComponent->ClassType() == AClass) return AComponent;
  for (rtl::TComponent* child : AComponent->ComponentList())
    if (rtl::TComponent* found = FindComponentByExactClass(child, AClass)) return found;
  return nullptr;
}

}  // namespace Norvale
