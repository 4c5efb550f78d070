// TNorvaleDuplicator: deep copies of a component with the components it owns. Each copy is
// made through its class's virtual constructor and gets the fields its class declares in its
// field table (rtl/Fields.h); references between the copied objects are mapped to the copies,
// also when the referred object is copied later, copies are parented as their sources were,
// and every copy that supports IDuplicatable then fixes up what a field copy cannot.
#pragma once

#include <functional>
#include <vector>

#include "rtl/Classes.h"
#include "rtl/Fields.h"
#include "rtl/Generics.h"
#include "rtl/Types.h"

namespace Norvale {

class TNorvaleDuplicator;

enum class TDuplicationFlag : rtl::Byte { dfAsReference, dfIgnoreMaterials };
using TDuplicationFlags = rtl::TSet<TDuplicationFlag>;

// An object field of Ref to point at the copy of Source once there is one.
struct TNorvaleLateResolveEntry {
  rtl::TObject* Source = nullptr;
  const rtl::TFieldInfo* Field = nullptr;
  rtl::TObject* Ref = nullptr;
};

using TOnNorvaleDuplicate =
    std::function<void(rtl::TComponent* ASource, rtl::TComponent* AClone, TNorvaleDuplicator* ADuplicator)>;

class TNorvaleDuplicator : public rtl::TObject {
  NV_CLASS(TNorvaleDuplicator, rtl::TObject)
 public:
  TNorvaleDuplicator();

  // Classes not copied: a component of one of them (or of a descendant) is its own copy.
  std::vector<rtl::TClass>& IgnoreClasses() { return FIgnoreClasses; }
  // Source object -> copy (ignored objects map to themselves).
  const rtl::TDictionary<rtl::TObject*, rtl::TObject*>& ObjectMap() const { return FObjectMap; }
  // Copy -> its source's parent, for parents not yet copied when the copy was made.
  const rtl::TDictionary<rtl::TObject*, rtl::TObject*>& ResolveParent() const { return FResolveParent; }
  const std::vector<TNorvaleLateResolveEntry>& LateResolve() const { return FLateResolve; }
  // Called after each component is copied; by default calls the copy's DoDuplicate when it
  // supports IDuplicatable.
  TOnNorvaleDuplicate OnDuplicate;

  bool ClassIgnored(rtl::TClass AClass) const;
  // The copy of ASource, nil when there is none.
  rtl::TObject* CopyOf(rtl::TObject* ASource) const;
  // Raises the dictionary's duplicate-key error for a source already mapped.
  void AddObjectMap(rtl::TObject* ASource, rtl::TObject* AClone);
  void AddLateResolve(rtl::TObject* ASource, const rtl::TFieldInfo* AField, rtl::TObject* AClone);
  // Points every waiting field whose object has a copy by now at that copy.
  void RunLateResolve();

  // The copy of AObj, owned by AOwner. dfAsReference has no effect here.
  rtl::TComponent* Duplicate(rtl::TComponent* AObj, rtl::TComponent* AOwner, TDuplicationFlags AFlags);

 private:
  rtl::TComponent* RawDuplicate(rtl::TComponent* A, rtl::TComponent* AOwner);
  void CopyFields(rtl::TObject* C, rtl::TObject* A);
  void DuplicateChildren(rtl::TComponent* A, rtl::TComponent* C);
  // Sets the object field of C; a component it now refers to tells C when it is freed.
  static void SetReference(rtl::TObject* C, const rtl::TFieldInfo* AField, rtl::TObject* AValue);
  // Whether AObject is owned, directly or further down, by the component being copied.
  bool InCopiedTree(rtl::TObject* AObject) const;
  // Takes a copy that could not join its owner out of the maps before it is freed.
  void Forget(rtl::TObject* ASource, rtl::TObject* AClone);

  rtl::TComponent* FRoot = nullptr;
  std::vector<rtl::TClass> FIgnoreClasses;
  rtl::TDictionary<rtl::TObject*, rtl::TObject*> FObjectMap;
  rtl::TDictionary<rtl::TObject*, rtl::TObject*> FResolveParent;
  std::vector<TNorvaleLateResolveEntry> FLateResolve;
};

// Depth-first over owned components (AComponent first, then its components in order): the
// first whose class is exactly AClass; nil when none.
rtl::TComponent* FindComponentByExactClass(rtl::TComponent* AComponent, rtl::TClass AClass);

}  // namespace Norvale
