// The base of the engine's own 3D scene objects (TNorvaleControl) and the routines every
// part of the engine uses on the framework's component tree: searches up and down, the
// ownership log, design toggles, vector values as text in form streams and the writers
// that set a 3D control's transform from a matrix.
//
// An engine control knows its engine children by qualified name (Controls). The dictionary
// does not own them (the component owner does). Every control remembers which engine
// controls hold a key pointing at it, so that freeing it drops all of those keys, also the
// stale ones a rename or a re-parenting left behind.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Norvale.Context.Backend.h"
#include "Norvale.Context.Types.h"
#include "Norvale.Controller.h"
#include "Norvale.DefTypes.h"
#include "Norvale.Utils.Math.h"
#include "fmx/Controls.h"
#include "fmx/Controls3D.h"
#include "fmx/IntRect.h"
#include "fmx/Types2D.h"
#include "fmx/Types3D.h"
#include "rtl/Classes.h"
#include "rtl/Exceptions.h"
#include "rtl/Fields.h"
#include "rtl/Generics.h"
#include "rtl/Rtti.h"
#include "rtl/Types.h"

namespace Norvale {

class TNorvaleControl;
// Makes deep copies of components (Norvale.Utils.Duplication).
class TNorvaleDuplicator;

// Filter of FindComponentDeepSearchByFilter.
using TComponentSearchFunc = std::function<bool(rtl::TComponent*)>;
// Engine children by qualified name.
using TNorvaleControls = rtl::TDictionary<std::string, TNorvaleControl*>;
// Hits of FindControlsByDeepSearch: True for a hit by a mesh's referenced name, False for
// a hit by key.
using TNorvaleControlHits = rtl::TDictionary<rtl::TComponent*, bool>;

// Objects that rebuild references a plain copy of their fields cannot: the duplicator calls
// DoDuplicate on every copy that supports it, once the copy exists.
class IDuplicatable {
 public:
  static constexpr const char* GUID = "{09D31EEA-C3FD-483A-9081-DE2DFBC790BC}";
  virtual void DoDuplicate(TNorvaleControl* ASource, TNorvaleDuplicator* ADuplicator) = 0;

 protected:
  ~IDuplicatable() = default;
};

// The copy a duplicator made of ASource; nil when it made none (always nil without a
// duplicator).
rtl::TObject* DuplicatedObject(TNorvaleDuplicator* ADuplicator, rtl::TObject* ASource);

// A definition that a control frees with itself (a primitive's, a standalone light's or
// camera's, a model's) may be shared by copies of that control. Each copy that takes it
// holds it; whoever lets go of it last frees it. Main thread, like the controls.
void HoldDefinition(TCustomDef* ADef);
// Lets go of ADef: true when no other holder is left and the caller frees it.
bool ReleaseDefinition(TCustomDef* ADef);

class TNorvaleControl : public fmx::TControl3D, public IDuplicatable {
  NV_CLASS(TNorvaleControl, fmx::TControl3D)
  NV_PUBLISHED_DECL(TNorvaleControl)
  NV_FIELDS_DECL(TNorvaleControl)
 public:
  explicit TNorvaleControl(rtl::TComponent* AOwner);
  ~TNorvaleControl() override;

  const std::string& QualifiedName() const { return FQualifiedName; }
  // Stores the name and, under an engine parent, registers this object there under it
  // ("control \"%s\" already exists in %s" on a clash, after the name is stored). The
  // previous key stays in the parent.
  void SetQualifiedName(const std::string& AValue);
  const TNorvaleControls& Controls() const { return FControls; }
  TCustomDef* Def() const { return FDef; }
  void SetDef(TCustomDef* AValue) { FDef = AValue; }
  // How a copy takes its source's definition (the duplicator's write of FDef): here it only
  // stores it; classes that free their definition let go of their own and hold the shared one.
  virtual void ShareDefinition(TCustomDef* AValue) { FDef = AValue; }
  bool FrustumCullingCheck() const { return FFrustumCullingCheck; }
  virtual void SetFrustumCullingCheck(bool AValue) { FFrustumCullingCheck = AValue; }
  // Stream properties the 3D control does not carry itself.
  bool VisibleContextMenu() const { return FVisibleContextMenu; }
  void SetVisibleContextMenu(bool AValue) { FVisibleContextMenu = AValue; }
  rtl::Integer Cursor() const { return FCursor; }
  void SetCursor(rtl::Integer AValue) { FCursor = AValue; }
  rtl::Integer DragMode() const { return FDragMode; }
  void SetDragMode(rtl::Integer AValue) { FDragMode = AValue; }
  // DragMode 1 (automatic): a press of the left button starts a drag.
  bool DragsAutomatically() const override { return FDragMode == 1; }

  // The name when it is unique, else "<class name without T>_<32 hex digits>" (at most 11
  // tries; when none is free the name stays as it was).
  void SetName(const std::string& AValue) override;
  void SetParent(fmx::TFmxObject* AValue) override;

  void DoDuplicate(TNorvaleControl* ASource, TNorvaleDuplicator* ADuplicator) override;
  // DoDuplicate's work: every (key, control) of ASource.Controls whose copy ACopyOf knows
  // is added here as (key, copy); the others are logged and skipped.
  void AddDuplicatedControls(TNorvaleControl* ASource,
                             const std::function<TNorvaleControl*(TNorvaleControl*)>& ACopyOf);
  // Raise EAbstractError unless a class overrides them.
  virtual void LoadFromDefinition(TCustomDef* ADef);
  virtual void StoreToDefinition(TCustomDef* ADef);

  // The first key whose value is AControl; empty when none.
  virtual std::string GetControlName(TNorvaleControl* AControl) const;
  virtual void AddControl(const std::string& AName, TNorvaleControl* AControl);
  // A missing key is ignored.
  virtual void RemoveControl(const std::string& AName);
  // Every key whose value is AControl.
  virtual void RemoveControl(TNorvaleControl* AControl);
  virtual void MoveControlTo(TNorvaleControl* AControl, TNorvaleControl* ANewOwner);
  virtual TNorvaleControl* FindControlByDeepSearch(const std::string& AName) const;
  virtual TNorvaleControl* FindControlByDefDeepSearch(TCustomDef* ADef);
  virtual void FindControlsByDeepSearch(const std::string& AName, TNorvaleControlHits* AResult) const;
  // The name a mesh was referenced under (meshes answer; other controls have none).
  virtual std::string ReferencedName() const { return {}; }
  // The size box in world space (the framework's global bounds).
  virtual fmx::TBoundingBox GetBoundingBox();
  // GetBoundingBox through the absolute matrix; a class whose GetBoundingBox is already in
  // world space answers that box as it is.
  virtual fmx::TBoundingBox GetAbsoluteBoundingBox();

  // With AAsProxy a framework proxy of this control owned by AOwner; otherwise a deep copy
  // owned by AOwner that shares this control's material sources.
  rtl::TComponent* Duplicate(rtl::TComponent* AOwner, bool AAsProxy);
  // Frees the owned components whose class is none of AClasses nor inherits from one.
  void DestroyComponentsButIgnoreClass(std::initializer_list<rtl::TClass> AClasses);

 protected:
  virtual void DoParentChanged(fmx::TFmxObject* AParent);
  // True when GetBoundingBox answers in local space; the base's box is already in world
  // space.
  virtual bool BoundingBoxIsLocal() const { return false; }
  // Depth test on, depth writes off and both faces for a translucent control that writes
  // depth, then the framework's own rendering.
  void Render() override;
  // The viewport draws every descendant itself.
  void RenderChildren() override {}
  void Resize3D() override;

 private:
  // The one place where keys enter and leave the dictionary, keeping the back-links.
  void PutControl(const std::string& AName, TNorvaleControl* AControl);
  void DropControl(const std::string& AName);
  void ForgetHolder(TNorvaleControl* AHolder);

  std::string FQualifiedName;
  TNorvaleControls FControls;
  TCustomDef* FDef = nullptr;
  bool FFrustumCullingCheck = true;
  bool FVisibleContextMenu = true;
  rtl::Integer FCursor = 0;
  rtl::Integer FDragMode = 0;
  // Engine controls whose Controls hold at least one key pointing at this one.
  std::vector<TNorvaleControl*> FHolders;
};

// Rebuilds the local matrix from Scale (skipped within 1e-4 of 1), the quaternion (always)
// and Position (skipped within 0.001 of 0), then marks the absolute matrix stale, rebuilds
// the rendering list and repaints. Nothing while the control is being destroyed.
void UpdateControlLocalMatrix(fmx::TControl3D* AControl);

// The framework's hit test of AControl at AAbsolute (a scene point), with the ray and the hit
// given back: a child's own hit first, else AControl itself when the ray meets it nearer than
// the shared nearest distance under the searched projection (which it then lowers). AHit is
// nil when nothing was hit; the ray and intersection are in world space.
bool HitTestControl(fmx::TControl3D* AControl, const fmx::TPointF& AAbsolute, fmx::TVector3D& ARayPos,
                    fmx::TControl3D*& AHit, fmx::TPoint3D& AIntersection, fmx::TVector3D& ARayDir);

// --- Searching up ---------------------------------------------------------------------------

// The first object above AObject (its parent chain, starting at its owner when it has no
// parent and the owner is a framework object) of class AClass or a descendant.
fmx::TFmxObject* FindComponentUpwards(fmx::TFmxObject* AObject, rtl::TClass AClass);
// The class found by its qualified name ("Norvale.Control.TNorvaleControl"); nil for an
// unknown name.
fmx::TFmxObject* FindComponentUpwards(fmx::TFmxObject* AObject, const std::string& AQualifiedName);
// FindViewport(AObject) lives with the render passes (Norvale.Controller) and is reached
// from here under the same name: the nearest viewport above AObject, nil when none.
// The top of AObject's parent chain; nil without a parent.
fmx::TFmxObject* FindTopOwner(fmx::TFmxObject* AObject);

// --- Searching down (pre-order over owned components, the start included) ---------------

rtl::TComponent* FindComponentDeepSearch(rtl::TComponent* AComponent, const std::string& AName);
rtl::TComponent* FindComponentDeepSearchByClass(rtl::TComponent* AComponent, rtl::TClass AClass);
rtl::TComponent* FindComponentDeepSearchByFilter(rtl::TComponent* AComponent, const TComponentSearchFunc& ACallback);
// Appends every hit; AReturn is not cleared.
void FindAllComponentsByClass(rtl::TComponent* AComponent, rtl::TClass AClass,
                              std::vector<rtl::TComponent*>& AReturn);
// One line per component, "<indent><Name> (<ClassName>)\r\n"; the indent doubles per level.
void LogComponentHierarchy(rtl::TComponent* AComponent, const std::string& AIndent, std::string& AResult);

// --- Design mode -----------------------------------------------------------------------------

void EnableDesigning(rtl::TComponent* AComponent);
void DisableDesigning(rtl::TComponent* AComponent);

// --- Vector values as text in form streams ---------------------------------------------------
// Written as "(a,b,c)" with the invariant float text; read by splitting at ",", "(" and ")",
// dropping the text before the first separator. Bad text is swallowed: the fields read
// before the failure keep their new values, the others their old ones.

void ReadPointField(fmx::TPoint& AField, rtl::TReader& AReader);
void WritePointField(const fmx::TPoint& AField, rtl::TWriter& AWriter);
void ReadPointFField(fmx::TPointF& AField, rtl::TReader& AReader);
void WritePointFField(const fmx::TPointF& AField, rtl::TWriter& AWriter);
void ReadPoint3DField(fmx::TPoint3D& AField, rtl::TReader& AReader);
void WritePoint3DField(const fmx::TPoint3D& AField, rtl::TWriter& AWriter);
// Integers rounded half to even.
void ReadSize3DField(TSize3D& AField, rtl::TReader& AReader);
void WriteSize3DField(const TSize3D& AField, rtl::TWriter& AWriter);
void ReadVector3DField(fmx::TVector3D& AField, rtl::TReader& AReader);
void WriteVector3DField(const fmx::TVector3D& AField, rtl::TWriter& AWriter);
// The imaginary part first, the real part last.
void ReadQuaternionField(fmx::TQuaternion3D& AField, rtl::TReader& AReader);
void WriteQuaternionField(const fmx::TQuaternion3D& AField, rtl::TWriter& AWriter);
void ReadAlphaColorFField(fmx::TAlphaColorF& AField, rtl::TReader& AReader);
void WriteAlphaColorFField(const fmx::TAlphaColorF& AField, rtl::TWriter& AWriter);
void ReadPlaneFField(TPlaneF& AField, rtl::TReader& AReader);
void WritePlaneFField(const TPlaneF& AField, rtl::TWriter& AWriter);

// --- Transforms from matrices (nothing while the control is being destroyed) ----------------

// The absolute position, the scale (unless AKeepScale), the rotation of ARotation as
// quaternion and Euler angles; then UpdateControlLocalMatrix.
void SetControlAbsoluteTransform(TNorvaleControl* AControl, const fmx::TPoint3D& APosition,
                                 const fmx::TMatrix& ARotation, const fmx::TPoint3D& AScale, bool AKeepScale);
void SetControl3DAbsoluteTransform(fmx::TControl3D* AControl, const fmx::TPoint3D& APosition,
                                   const fmx::TMatrix& ARotation);
// Takes AMatrix as the local matrix unchanged; position, scale and rotation are read back
// from it on request (without rotation: the identity).
void SetControlLocalMatrix(fmx::TControl3D* AControl, const fmx::TMatrix3D& AMatrix, bool APosition, bool AScale,
                           bool ARotation, bool ARepaint);

}  // namespace Norvale
