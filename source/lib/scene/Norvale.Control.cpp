/*
 * Implements the engine's base 3D control and the free helpers the header declares. Each control
 * keeps a dictionary of engine children by name, and each child keeps back-links (FHolders) to the
 * controls whose dictionaries point at it. PutControl, DropControl and ForgetHolder are the only
 * code that changes these links, which lets the destructor remove every key that still points at a
 * freed control. Definitions shared by copies are counted in a mutex-guarded map, so that only the
 * last holder frees them. The rest is stateless: tree searches, vector text for form streams,
 * transforms from matrices and a hit test that narrows the framework's shared nearest distance.
 */
#include "Norvale.Control.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <mutex>
#include <string_view>

#include "Norvale.Context.h"
#include "Norvale.DefTypes.Utils.h"
#include "Norvale.Utils.Geometry.h"
#include "Norvale.Utils.Duplication.h"
#include "Norvale.Utils.Math.h"
#include "fmx/Objects3D.h"
#include "rtl/Format.h"
#include "rtl/Log.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TNorvaleControl, "Norvale.Control")
NV_PUBLISHED(TNorvaleControl) {
  using C = TNorvaleControl;
  // Entries that have only a name and a default declare stream defaults and add no accessors here.
  return {
      Prop("QualifiedName", &C::QualifiedName, &C::SetQualifiedName),
      Prop("HitTest").Default(false),
      Prop("Cursor", &C::Cursor, &C::SetCursor).Default(0),
      Prop("DragMode", &C::DragMode, &C::SetDragMode).Default(0),
      Prop("Locked").Default(false),
      Prop("VisibleContextMenu", &C::VisibleContextMenu, &C::SetVisibleContextMenu).Default(true),
      Prop("TwoSide").Default(false),
      Prop("Visible").Default(true),
      Prop("ZWrite").Default(true),
  };
}

NV_FIELDS(TNorvaleControl) {
  using C = TNorvaleControl;
  // FDef is written through ShareDefinition, so a duplicated control takes its source's definition
  // by way of its own class's override instead of a plain pointer copy.
  return {
      Field("FQualifiedName", &C::FQualifiedName),
      Field("FDef", &C::FDef).Writer(&C::ShareDefinition),
      Field("FFrustumCullingCheck", &C::FFrustumCullingCheck),
      Field("FVisibleContextMenu", &C::FVisibleContextMenu),
      Field("FCursor", &C::FCursor),
      Field("FDragMode", &C::FDragMode),
  };
}

namespace {

// Registration runs once, during static initialisation of this unit; the bool exists only to give
// the lambda something to initialise.
const bool GControlRegistered = [] {
  rtl::RegisterClass(TNorvaleControl::StaticClass());
  return true;
}();

bool IsDestroying(const rtl::TComponent* AComponent) {
  return AComponent->ComponentState().Contains(rtl::csDestroying);
}

// An installed hook decides when one is set; otherwise the name is unique when no global component
// has it.
bool IsUniqueGlobalComponentName(const std::string& AName) {
  if (rtl::IsUniqueGlobalComponentNameProc) return rtl::IsUniqueGlobalComponentNameProc(AName);
  return rtl::FindGlobalComponent(AName) == nullptr;
}

// "<class name without its leading T>_<32 lower-case hex digits>".
std::string GeneratedComponentName(const rtl::TObject* AObject) {
  // A class named TNorvaleCapsule gives the base "NorvaleCapsule"; a name without a leading T is
  // kept whole.
  std::string base = AObject->ClassName();
  if (!base.empty() && base[0] == 'T') base.erase(0, 1);
  std::string guid;
  // The GUID's braces and dashes are dropped and its hex digits lower-cased, which leaves 32
  // characters.
  for (char c : GUIDToString(TNorvaleGUID::NewGuid()))
    if (c != '{' && c != '}' && c != '-') guid += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return base + "_" + guid;
}

// The quaternion and Euler angles as given, with the framework's saved angles back at 0
// (so that the next change of RotationAngle turns from the angles as they are now).
void SetRotationState(fmx::TControl3D* AControl, const fmx::TQuaternion3D& AQuaternion, const fmx::TPoint3D& AAngles) {
  // The saved angles are reset before the quaternion and the angles are set, so a later
  // RotationAngle change starts from these values.
  AControl->ResetRotationAngle();
  AControl->SetQuaternion(AQuaternion);
  AControl->RotationAngle()->SetPointNoChange(AAngles);
}

}  // namespace

namespace {

// Holders beyond the first of each shared definition.
struct TDefinitionHolders {
  // Holds only the holders beyond the first, so a definition with exactly one holder has no entry.
  std::mutex Lock;
  std::map<TCustomDef*, int> Extra;
};
TDefinitionHolders& DefinitionHolders() {
  // A function-local static, so it is built once on first use, and that first use is itself
  // thread-safe.
  static TDefinitionHolders holders;
  return holders;
}

}  // namespace

// Example: the source holds its definition, then a copy calls this and the count becomes 1. The
// first ReleaseDefinition takes it to 0, erases it and returns false. The second finds no entry
// and returns true, so that caller frees the definition.
void HoldDefinition(TCustomDef* ADef) {
  if (!ADef) return;
  TDefinitionHolders& h = DefinitionHolders();
  std::lock_guard guard(h.Lock);
  ++h.Extra[ADef];
}

bool ReleaseDefinition(TCustomDef* ADef) {
  if (!ADef) return false;
  TDefinitionHolders& h = DefinitionHolders();
  std::lock_guard guard(h.Lock);
  auto it = h.Extra.find(ADef);
  // No entry means the caller is the only holder left.
  if (it == h.Extra.end()) return true;
  if (--it->second == 0) h.Extra.erase(it);
  return false;
}

// --- TNorvaleControl --------------------------------------------------------------------------

TNorvaleControl::TNorvaleControl(rtl::TComponent* AOwner) : fmx::TControl3D(AOwner) {
  // Matches the published HitTest default of false. Being opaque also keeps Render's translucent
  // state change off until a class turns Opaque off.
  SetHitTest(false);
  SetOpaque(true);
}

// Runs in two steps: first the keys that other controls hold for this control are removed, then
// this control is taken out of the FHolders of every child it holds.
TNorvaleControl::~TNorvaleControl() {
  // Every key that points here goes, in whichever control holds it (a renamed or re-parented
  // control leaves keys behind that would otherwise point at freed memory).
  for (TNorvaleControl* holder : std::vector<TNorvaleControl*>(FHolders)) {
    // Every key is checked because one holder may keep this control under several names, for
    // example an old and a new qualified name.
    for (const std::string& key : holder->FControls.Keys())
      if (holder->FControls[key] == this) holder->FControls.Remove(key);
  }
  FHolders.clear();
  for (const auto& pair : FControls) pair.Value->ForgetHolder(this);
  FControls.Clear();
}

// The back-link is added only once, even when several keys of this dictionary point at the same
// control.
void TNorvaleControl::PutControl(const std::string& AName, TNorvaleControl* AControl) {
  FControls.Add(AName, AControl);
  if (AControl && std::find(AControl->FHolders.begin(), AControl->FHolders.end(), this) == AControl->FHolders.end())
    AControl->FHolders.push_back(this);
}

// The back-link goes only when no other key here still points at the control; ContainsValue is a
// linear scan of the dictionary.
void TNorvaleControl::DropControl(const std::string& AName) {
  TNorvaleControl* control = nullptr;
  if (!FControls.TryGetValue(AName, control)) return;
  FControls.Remove(AName);
  if (control && !FControls.ContainsValue(control)) control->ForgetHolder(this);
}

void TNorvaleControl::ForgetHolder(TNorvaleControl* AHolder) {
  FHolders.erase(std::remove(FHolders.begin(), FHolders.end(), AHolder), FHolders.end());
}

// The name is stored before AddControl can raise, so after a clash the new name is kept but not
// registered in the parent.
void TNorvaleControl::SetQualifiedName(const std::string& AValue) {
  FQualifiedName = AValue;
  if (auto* parent = dynamic_cast<TNorvaleControl*>(Parent())) parent->AddControl(FQualifiedName, this);
}

void TNorvaleControl::SetName(const std::string& AValue) {
  // The control itself does not make its own name taken.
  auto isFree = [this](const std::string& AName) {
    if (!IsUniqueGlobalComponentName(AName)) return false;
    if (!Owner()) return true;
    rtl::TComponent* found = Owner()->FindComponent(AName);
    return !found || found == this;
  };
  std::string name = AValue;
  if (!isFree(name)) {
    bool found = false;
    // attempt runs from 0 to 10, which gives 11 tries. If none is free, name is still AValue and
    // goes to the inherited setter unchanged.
    for (int attempt = 0; attempt <= 10 && !found; ++attempt) {
      std::string candidate = GeneratedComponentName(this);
      if (isFree(candidate)) {
        name = candidate;
        found = true;
      }
    }
  }
  inherited::SetName(name);
}

void TNorvaleControl::SetParent(fmx::TFmxObject* AValue) {
  // The inherited call comes first, so DoParentChanged already sees the new parent.
  inherited::SetParent(AValue);
  DoParentChanged(AValue);
}

void TNorvaleControl::DoParentChanged(fmx::TFmxObject*) {}

// A resize goes through the same hook as a parent change, with the current parent.
void TNorvaleControl::Resize3D() { DoParentChanged(Parent()); }

void TNorvaleControl::Render() {
  // Runs only for a control that is not opaque but still writes depth; the states are set before
  // the framework draws.
  if (!Opaque() && ZWrite()) {
    if (fmx::TContext3D* context = Context())
      rtl::As<TNorvaleContext>(context)->SetContextStates(
          {fmx::TContextState::csZTestOn, fmx::TContextState::csZWriteOff, fmx::TContextState::csAllFace});
  }
  inherited::Render();
}

void TNorvaleControl::LoadFromDefinition(TCustomDef*) { RaiseAbstractError(); }
void TNorvaleControl::StoreToDefinition(TCustomDef*) { RaiseAbstractError(); }

// "First" means first in the dictionary's enumeration order, which does not follow insertion.
std::string TNorvaleControl::GetControlName(TNorvaleControl* AControl) const {
  for (const auto& pair : FControls)
    if (pair.Value == AControl) return pair.Key;
  return {};
}

void TNorvaleControl::AddControl(const std::string& AName, TNorvaleControl* AControl) {
  // The check runs before PutControl, so a clash leaves the dictionary and the back-links
  // unchanged.
  if (FControls.ContainsKey(AName))
    throw rtl::Exception(rtl::Format("control \"%s\" already exists in %s", {AName, FQualifiedName}));
  PutControl(AName, AControl);
}

void TNorvaleControl::RemoveControl(const std::string& AName) { DropControl(AName); }

void TNorvaleControl::RemoveControl(TNorvaleControl* AControl) {
  // The keys are collected first, so entries are not removed from FControls while it is being
  // enumerated.
  std::vector<std::string> keys;
  for (const auto& pair : FControls)
    if (pair.Value == AControl) keys.push_back(pair.Key);
  for (const std::string& key : keys) RemoveControl(key);
}

void TNorvaleControl::MoveControlTo(TNorvaleControl* AControl, TNorvaleControl* ANewOwner) {
  // A control that is not registered here still changes owner and parent, but it gets no key at
  // ANewOwner.
  const std::string name = GetControlName(AControl);
  if (!name.empty()) {
    RemoveControl(name);
    ANewOwner->AddControl(name, AControl);
  }
  // The owner changes before the parent, so the SetParent override's DoParentChanged runs with
  // both already moved.
  ANewOwner->InsertComponent(AControl);
  AControl->SetParent(ANewOwner);
}

TNorvaleControl* TNorvaleControl::FindControlByDeepSearch(const std::string& AName) const {
  if (AName.empty()) return nullptr;
  TNorvaleControl* result = nullptr;
  // A direct key wins before any search below; after that, depth-first over the children in
  // enumeration order.
  if (FControls.TryGetValue(AName, result)) return result;
  for (const auto& pair : FControls)
    if (TNorvaleControl* found = pair.Value->FindControlByDeepSearch(AName)) return found;
  return nullptr;
}

TNorvaleControl* TNorvaleControl::FindControlByDefDeepSearch(TCustomDef* ADef) {
  if (!ADef) return nullptr;
  // Matches by pointer identity of the definition, starting with this control.
  if (ADef == FDef) return this;
  for (const auto& pair : FControls)
    if (TNorvaleControl* found = pair.Value->FindControlByDefDeepSearch(ADef)) return found;
  return nullptr;
}

void TNorvaleControl::FindControlsByDeepSearch(const std::string& AName, TNorvaleControlHits* AResult) const {
  // An empty name returns before AResult is checked, so a null AResult raises only for a non-empty
  // name.
  if (AName.empty()) return;
  if (!AResult) throw rtl::Exception("result list not assigned");
  // All of this level is collected before going deeper. A key match is recorded as false, a
  // referenced-name match as true, and the key test comes first.
  for (const auto& pair : FControls) {
    if (pair.Key == AName)
      AResult->Add(pair.Value, false);
    else if (pair.Value->ReferencedName() == AName)
      AResult->Add(pair.Value, true);
  }
  for (const auto& pair : FControls) pair.Value->FindControlsByDeepSearch(AName, AResult);
}

fmx::TBoundingBox TNorvaleControl::GetBoundingBox() { return GlobalBounds(); }

fmx::TBoundingBox TNorvaleControl::GetAbsoluteBoundingBox() {
  // A box that is already in world space is returned as it is; otherwise the local box is carried
  // through the absolute matrix.
  if (!BoundingBoxIsLocal()) return GetBoundingBox();
  return TransformBoundingBox(GetBoundingBox(), AbsoluteMatrix());
}

rtl::TComponent* TNorvaleControl::Duplicate(rtl::TComponent* AOwner, bool AAsProxy) {
  if (AAsProxy) {
    auto* proxy = rtl::Create<fmx::TProxyObject>(AOwner);
    proxy->SetSourceObject(this);
    return proxy;
  }
  auto duplicator = rtl::CreateOwned<TNorvaleDuplicator>();
  // dfIgnoreMaterials is what makes the copy share the source's material sources instead of
  // copying them.
  return duplicator->Duplicate(this, AOwner, {TDuplicationFlag::dfIgnoreMaterials});
}

void TNorvaleControl::DoDuplicate(TNorvaleControl* ASource, TNorvaleDuplicator* ADuplicator) {
  // A copy that is not an engine control turns into null here, and AddDuplicatedControls logs it
  // as not found.
  AddDuplicatedControls(ASource, [ADuplicator](TNorvaleControl* AControl) {
    return dynamic_cast<TNorvaleControl*>(DuplicatedObject(ADuplicator, AControl));
  });
}

void TNorvaleControl::AddDuplicatedControls(TNorvaleControl* ASource,
                                            const std::function<TNorvaleControl*(TNorvaleControl*)>& ACopyOf) {
  if (!ASource || ASource->FControls.IsEmpty()) return;
  // The pairs are copied to an array before the loop, and every source key is kept as it is.
  for (const auto& pair : ASource->FControls.ToArray()) {
    if (TNorvaleControl* copy = ACopyOf(pair.Value))
      PutControl(pair.Key, copy);
    else
      rtl::Log.d(rtl::Format("<WARNING> TNorvaleControl.DoDuplicate - cannot find duplicated control %s", {pair.Key}));
  }
}

void TNorvaleControl::DestroyComponentsButIgnoreClass(std::initializer_list<rtl::TClass> AClasses) {
  int index = 0;
  // index moves on only past a kept component. Freeing a component takes it out of the owner's
  // list, so the next one slides into the same index.
  while (index < ComponentCount()) {
    rtl::TComponent* component = Components(index);
    const bool keep = std::any_of(AClasses.begin(), AClasses.end(),
                                  [component](rtl::TClass AClass) { return component->InheritsFrom(AClass); });
    if (keep)
      ++index;
    else
      component->Free();
  }
}

// --- Local matrix -------------------------------------------------------------------------------

void UpdateControlLocalMatrix(fmx::TControl3D* AControl) {
  if (!AControl || IsDestroying(AControl)) return;
  // The product is scale × rotation × translation. A part within its tolerance is left out: a
  // position of (0.0005, 0, 0) gives no translation, and a scale of 1.00005 on each axis gives no
  // scaling.
  fmx::TMatrix3D m = fmx::TMatrix3D::Identity();
  const fmx::TPoint3D scale = AControl->Scale()->Point();
  auto near = [](Single A, Single B, Single AEpsilon) { return std::fabs(A - B) <= AEpsilon; };
  if (!(near(scale.X, 1, 1e-4f) && near(scale.Y, 1, 1e-4f) && near(scale.Z, 1, 1e-4f)))
    m = m * fmx::TMatrix3D::CreateScaling(scale);
  m = m * fmx::TMatrix3D::Create(AControl->Quaternion());
  const fmx::TPoint3D position = AControl->Position()->Point();
  if (!(near(position.X, 0, 0.001f) && near(position.Y, 0, 0.001f) && near(position.Z, 0, 0.001f)))
    m = m * fmx::TMatrix3D::CreateTranslation(position);
  AControl->SetLocalMatrix(m);
}

// --- Searching up -------------------------------------------------------------------------------

fmx::TFmxObject* FindComponentUpwards(fmx::TFmxObject* AObject, rtl::TClass AClass) {
  if (!AObject || !AClass) return nullptr;
  // The object itself is never tested. The owner is used only when there is no parent, and the
  // walk then continues up the parents from there.
  fmx::TFmxObject* current = AObject->Parent();
  if (!current) current = dynamic_cast<fmx::TFmxObject*>(AObject->Owner());
  for (; current; current = current->Parent())
    if (current->InheritsFrom(AClass)) return current;
  return nullptr;
}

fmx::TFmxObject* FindComponentUpwards(fmx::TFmxObject* AObject, const std::string& AQualifiedName) {
  // RTTI lookup of the type; an unknown name gives nil before any walk.
  const rtl::TRttiInstanceType* type = rtl::TRttiContext().FindType(AQualifiedName);
  if (!type) return nullptr;
  return FindComponentUpwards(AObject, type->MetaclassType());
}

fmx::TFmxObject* FindTopOwner(fmx::TFmxObject* AObject) {
  // A root object, one without a parent, gives nil rather than itself.
  if (!AObject || !AObject->Parent()) return nullptr;
  fmx::TFmxObject* top = AObject->Parent();
  while (top->Parent()) top = top->Parent();
  return top;
}

// --- Searching down -----------------------------------------------------------------------------

rtl::TComponent* FindComponentDeepSearchByFilter(rtl::TComponent* AComponent, const TComponentSearchFunc& ACallback) {
  if (!AComponent || !ACallback) return nullptr;
  // Pre-order: the start is tested first, then each child's whole subtree before the next child.
  if (ACallback(AComponent)) return AComponent;
  // Walks a copy of the owned list, so a callback that changes ownership does not disturb the
  // loop.
  for (rtl::TComponent* child : std::vector<rtl::TComponent*>(AComponent->ComponentList()))
    if (rtl::TComponent* found = FindComponentDeepSearchByFilter(child, ACallback)) return found;
  return nullptr;
}

rtl::TComponent* FindComponentDeepSearch(rtl::TComponent* AComponent, const std::string& AName) {
  return FindComponentDeepSearchByFilter(AComponent,
                                         [&AName](rtl::TComponent* AItem) { return AItem->Name() == AName; });
}

rtl::TComponent* FindComponentDeepSearchByClass(rtl::TComponent* AComponent, rtl::TClass AClass) {
  if (!AClass) return nullptr;
  return FindComponentDeepSearchByFilter(AComponent,
                                         [AClass](rtl::TComponent* AItem) { return AItem->InheritsFrom(AClass); });
}

void FindAllComponentsByClass(rtl::TComponent* AComponent, rtl::TClass AClass,
                              std::vector<rtl::TComponent*>& AReturn) {
  if (!AComponent || !AClass) return;
  // Pre-order, the start included; hits are appended after whatever AReturn already holds.
  if (AComponent->InheritsFrom(AClass)) AReturn.push_back(AComponent);
  for (rtl::TComponent* child : AComponent->ComponentList()) FindAllComponentsByClass(child, AClass, AReturn);
}

void LogComponentHierarchy(rtl::TComponent* AComponent, const std::string& AIndent, std::string& AResult) {
  if (!AComponent) return;
  AResult += AIndent + rtl::Format("%s (%s)", {AComponent->Name(), AComponent->ClassName()}) + "\r\n";
  // The indent doubles per level: "  " gives "    " and then "        ". An empty indent stays
  // empty at every depth.
  for (rtl::TComponent* child : AComponent->ComponentList()) LogComponentHierarchy(child, AIndent + AIndent, AResult);
}

// --- Design mode ----------------------------------------------------------------------------------

void EnableDesigning(rtl::TComponent* AComponent) {
  if (AComponent) AComponent->SetDesigning(true, true);
}

void DisableDesigning(rtl::TComponent* AComponent) {
  if (AComponent) AComponent->SetDesigning(false, true);
}

// --- Vector values as text --------------------------------------------------------------------------

namespace {

const rtl::TFormatSettings& InvariantSettings() {
  // Invariant settings give the same decimal separator under any locale; they are built once.
  static const rtl::TFormatSettings settings = rtl::TFormatSettings::Invariant();
  return settings;
}

std::string FloatText(double AValue) { return rtl::FloatToStr(AValue, InvariantSettings()); }

std::string JoinValues(std::initializer_list<std::string> AValues) {
  // Example: {"1","2"} gives "(1,2)", and an empty list gives "()".
  std::string text = "(";
  bool first = true;
  for (const std::string& value : AValues) {
    if (!first) text += ",";
    text += value;
    first = false;
  }
  return text + ")";
}

// The tokens after the first separator, empty ones included.
std::vector<std::string> FieldTokens(const std::string& AText) {
  // Example: "(1,2,3)" splits into ["", "1", "2", "3", ""]. Dropping the first token leaves ["1",
  // "2", "3", ""]: text before the first separator is lost, and the trailing empty token is never
  // read for three fields.
  std::vector<std::string> tokens(1);
  for (char c : AText) {
    if (c == ',' || c == '(' || c == ')')
      tokens.emplace_back();
    else
      tokens.back() += c;
  }
  tokens.erase(tokens.begin());
  return tokens;
}

// Fills the fields in order from the tokens until one is missing or is no number.
void ReadFloats(rtl::TReader& AReader, std::initializer_list<Single*> AFields) {
  const std::vector<std::string> tokens = FieldTokens(AReader.ReadString());
  std::size_t index = 0;
  for (Single* field : AFields) {
    double value = 0;
    // Stops at the first missing or bad token, so earlier fields keep their new values and later
    // ones their old values.
    if (index >= tokens.size() || !rtl::TryStrToFloat(tokens[index], value, InvariantSettings())) return;
    *field = static_cast<Single>(value);
    ++index;
  }
}

template <class Convert>
void ReadIntegers(rtl::TReader& AReader, std::initializer_list<rtl::Integer*> AFields, Convert AConvert) {
  const std::vector<std::string> tokens = FieldTokens(AReader.ReadString());
  std::size_t index = 0;
  for (rtl::Integer* field : AFields) {
    rtl::Integer value = 0;
    if (index >= tokens.size() || !AConvert(tokens[index], value)) return;
    *field = value;
    ++index;
  }
}

}  // namespace

void ReadPointField(fmx::TPoint& AField, rtl::TReader& AReader) {
  ReadIntegers(AReader, {&AField.X, &AField.Y},
               [](const std::string& AText, rtl::Integer& AValue) { return rtl::TryStrToInt(AText, AValue); });
}

void WritePointField(const fmx::TPoint& AField, rtl::TWriter& AWriter) {
  AWriter.WriteString(JoinValues({rtl::IntToStr(AField.X), rtl::IntToStr(AField.Y)}));
}

void ReadPointFField(fmx::TPointF& AField, rtl::TReader& AReader) { ReadFloats(AReader, {&AField.X, &AField.Y}); }

void WritePointFField(const fmx::TPointF& AField, rtl::TWriter& AWriter) {
  AWriter.WriteString(JoinValues({FloatText(AField.X), FloatText(AField.Y)}));
}

void ReadPoint3DField(fmx::TPoint3D& AField, rtl::TReader& AReader) {
  ReadFloats(AReader, {&AField.X, &AField.Y, &AField.Z});
}

void WritePoint3DField(const fmx::TPoint3D& AField, rtl::TWriter& AWriter) {
  AWriter.WriteString(JoinValues({FloatText(AField.X), FloatText(AField.Y), FloatText(AField.Z)}));
}

void ReadSize3DField(TSize3D& AField, rtl::TReader& AReader) {
  // Example: "(10.4,2.5,3)" gives Width 10, Height 2 and Depth 3.
  ReadIntegers(AReader, {&AField.Width, &AField.Height, &AField.Depth},
               [](const std::string& AText, rtl::Integer& AValue) {
                 double value = 0;
                 if (!rtl::TryStrToFloat(AText, value, InvariantSettings())) return false;
                 AValue = static_cast<rtl::Integer>(rtl::Round(value));
                 return true;
               });
}

void WriteSize3DField(const TSize3D& AField, rtl::TWriter& AWriter) {
  // The integer fields pass through FloatText, so they are written as float text.
  AWriter.WriteString(JoinValues({FloatText(AField.Width), FloatText(AField.Height), FloatText(AField.Depth)}));
}

void ReadVector3DField(fmx::TVector3D& AField, rtl::TReader& AReader) {
  ReadFloats(AReader, {&AField.X, &AField.Y, &AField.Z, &AField.W});
}

void WriteVector3DField(const fmx::TVector3D& AField, rtl::TWriter& AWriter) {
  AWriter.WriteString(JoinValues({FloatText(AField.X), FloatText(AField.Y), FloatText(AField.Z), FloatText(AField.W)}));
}

void ReadQuaternionField(fmx::TQuaternion3D& AField, rtl::TReader& AReader) {
  // The stream order is X, Y, Z of the imaginary part, then the real part.
  ReadFloats(AReader, {&AField.ImagPart.X, &AField.ImagPart.Y, &AField.ImagPart.Z, &AField.RealPart});
}

void WriteQuaternionField(const fmx::TQuaternion3D& AField, rtl::TWriter& AWriter) {
  AWriter.WriteString(JoinValues({FloatText(AField.ImagPart.X), FloatText(AField.ImagPart.Y),
                                  FloatText(AField.ImagPart.Z), FloatText(AField.RealPart)}));
}

void ReadAlphaColorFField(fmx::TAlphaColorF& AField, rtl::TReader& AReader) {
  ReadFloats(AReader, {&AField.R, &AField.G, &AField.B, &AField.A});
}

void WriteAlphaColorFField(const fmx::TAlphaColorF& AField, rtl::TWriter& AWriter) {
  AWriter.WriteString(JoinValues({FloatText(AField.R), FloatText(AField.G), FloatText(AField.B), FloatText(AField.A)}));
}

void ReadPlaneFField(TPlaneF& AField, rtl::TReader& AReader) {
  ReadFloats(AReader, {&AField.NX, &AField.NY, &AField.NZ, &AField.D});
}

void WritePlaneFField(const TPlaneF& AField, rtl::TWriter& AWriter) {
  AWriter.WriteString(JoinValues(
      {FloatText(AField.NX), FloatText(AField.NY), FloatText(AField.NZ), FloatText(AField.D)}));
}

// --- Transforms from matrices ----------------------------------------------------------------------

namespace {

void ApplyAbsoluteTransform(fmx::TControl3D* AControl, const fmx::TPoint3D& APosition, const fmx::TMatrix& ARotation,
                            const fmx::TPoint3D* AScale) {
  // The absolute position is set first, and the scale is set without change handling.
  // UpdateControlLocalMatrix then builds the local matrix from all parts in one pass.
  AControl->SetAbsolutePosition(APosition);
  if (AScale) AControl->Scale()->SetPointNoChange(*AScale);
  const fmx::TQuaternion3D quaternion = Matrix3x3ToQuaternion(ARotation);
  fmx::TPoint3D angles;
  // The Euler angles come from the same quaternion, so the RotationAngle shown agrees with the
  // rotation applied.
  QuaternionToEulerAngles(quaternion, 0, angles);
  SetRotationState(AControl, quaternion, angles);
  UpdateControlLocalMatrix(AControl);
}

}  // namespace

void SetControlAbsoluteTransform(TNorvaleControl* AControl, const fmx::TPoint3D& APosition,
                                 const fmx::TMatrix& ARotation, const fmx::TPoint3D& AScale, bool AKeepScale) {
  if (!AControl || IsDestroying(AControl)) return;
  // A null scale pointer is how AKeepScale leaves the current scale alone.
  ApplyAbsoluteTransform(AControl, APosition, ARotation, AKeepScale ? nullptr : &AScale);
}

void SetControl3DAbsoluteTransform(fmx::TControl3D* AControl, const fmx::TPoint3D& APosition,
                                   const fmx::TMatrix& ARotation) {
  if (!AControl || IsDestroying(AControl)) return;
  // Never touches the scale, whatever ARotation holds.
  ApplyAbsoluteTransform(AControl, APosition, ARotation, nullptr);
}

void SetControlLocalMatrix(fmx::TControl3D* AControl, const fmx::TMatrix3D& AMatrix, bool APosition, bool AScale,
                           bool ARotation, bool ARepaint) {
  if (!AControl || IsDestroying(AControl)) return;
  if (APosition) AControl->Position()->SetPointNoChange(GetMatrixTranslation(AMatrix));
  if (AScale) AControl->Scale()->SetPointNoChange(GetMatrixScale(AMatrix));
  if (ARotation) {
    const fmx::TQuaternion3D quaternion = MatrixToQuaternion(AMatrix);
    fmx::TPoint3D angles;
    QuaternionToEulerAngles(quaternion, 0, angles);
    SetRotationState(AControl, quaternion, angles);
  } else {
    // Without rotation the stored rotation becomes the identity while AMatrix may still rotate, so
    // the parts can disagree with the local matrix.
    SetRotationState(AControl, fmx::TQuaternion3D::Identity(), {});
  }
  // The matrix as given, not rebuilt from its parts.
  AControl->SetLocalMatrix(AMatrix);
  if (ARepaint) AControl->Repaint();
}

bool HitTestControl(fmx::TControl3D* AControl, const fmx::TPointF& AAbsolute, fmx::TVector3D& ARayPos,
                    fmx::TControl3D*& AHit, fmx::TPoint3D& AIntersection, fmx::TVector3D& ARayDir) {
  AHit = nullptr;
  const auto& children = AControl->ChildrenList();
  // Every visible child is asked, last to first, and a later answer replaces an earlier one. The
  // hit kept is therefore the one from the child nearest the start of the list.
  for (auto it = children.rbegin(); it != children.rend(); ++it)
    if (auto* c = dynamic_cast<fmx::TControl3D*>(*it); c && c->Visible())
      if (fmx::TControl3D* hit = c->ObjectAtPoint(AAbsolute)) AHit = hit;
  if (AHit) return true;
  // The control must have a context, be visible and hit-testable, and use the projection being
  // searched.
  if (!AControl->Context() || !AControl->Visible() || !AControl->HitTest() ||
      AControl->Projection() != fmx::GlobalProjection)
    return false;
  if (!AControl->PickRay(AAbsolute, ARayPos, ARayDir)) return false;
  if (!AControl->RayCastIntersect(ARayPos.ToPoint3D(), ARayDir.ToPoint3D(), AIntersection)) return false;
  fmx::TPoint3D from = ARayPos.ToPoint3D();
  // Under camera projection the distance is measured from the current camera; without a camera
  // there is no hit.
  if (AControl->Projection() == fmx::TProjection::Camera) {
    fmx::TCamera* camera = AControl->Viewport()->GetCurrentCamera();
    if (!camera) return false;
    from = camera->AbsolutePosition();
  }
  const Single distance = (AIntersection - from).Length();
  // Example: with a shared distance of 10, a hit at 4 wins and lowers it to 4. A later control hit
  // at 6 is then rejected.
  if (distance >= fmx::GlobalDistance) return false;
  fmx::GlobalDistance = distance;
  AHit = AControl;
  return true;
}

}  // namespace Norvale
