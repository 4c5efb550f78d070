/*
 * Checks engine controls without a GL context: name clashes, the dictionary of child controls kept
 * under qualified names and how freeing, reparenting and moving keep it consistent, duplication,
 * bounding boxes, the local matrix, the pose writers and the upward and deep component searches.
 * TSceneTestControl adds a settable referenced name and a switch for a local-space box, and
 * TSceneTestViewport answers the viewport interface with fixed neutral values so upward searches
 * have something to stop at. Most tests create their objects on the fixture's owner, so one owner
 * holds every control a test makes, while parent links are set separately through NewControl.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "Norvale.Control.h"
#include "Norvale.Utils.Math.h"
#include "fmx/Objects3D.h"
#include "rtl/Classes.h"
#include "rtl/Exceptions.h"
#include "rtl/Log.h"

namespace {

using fmx::TPoint3D;
using Norvale::TNorvaleControl;

// An engine control that names the mesh it was referenced under and may answer its
// bounding box in local space, as meshes do.
class TSceneTestControl : public TNorvaleControl {
  NV_CLASS(TSceneTestControl, TNorvaleControl)
 public:
  using TNorvaleControl::TNorvaleControl;
  // Returned by ReferencedName, which FindControlsByDeepSearch also matches against, so one
  // control can be found under a name other than its key.
  std::string FReferencedName;
  // Drives both GetBoundingBox and BoundingBoxIsLocal, so the two answers always agree and
  // GetAbsoluteBoundingBox knows whether the box still needs the absolute matrix.
  bool FLocalBox = false;
  std::string ReferencedName() const override { return FReferencedName; }
  fmx::TBoundingBox GetBoundingBox() override {
    return FLocalBox ? LocalBounds() : TNorvaleControl::GetBoundingBox();
  }

 protected:
  bool BoundingBoxIsLocal() const override { return FLocalBox; }
};
NV_IMPLEMENT_CLASS(TSceneTestControl, "SceneTests")

// Stands in for the viewport in the upward searches.
class TSceneTestViewport : public fmx::TFmxObject, public Norvale::INorvaleViewport {
  NV_CLASS(TSceneTestViewport, fmx::TFmxObject)
 public:
  using fmx::TFmxObject::TFmxObject;
  // Answers with itself, so FindViewport results can be compared directly with the test object.
  fmx::TFmxObject* GetViewportObject() override { return this; }
  fmx::TContext3D* GetContext() override { return nullptr; }
  Norvale::TRenderer* GetCurrentRenderer() override { return nullptr; }
  void SetCurrentRenderer(Norvale::TRenderer*) override {}
  Norvale::TRenderer* GetMainPassRenderer() override { return nullptr; }
  fmx::TCamera* GetCurrentCamera() override { return nullptr; }
  rtl::Single GetViewportScale() override { return 1; }
  rtl::Single GetViewportWidth() override { return 0; }
  rtl::Single GetViewportHeight() override { return 0; }
  fmx::TAlphaColor GetViewportColor() override { return fmx::TAlphaColor{}; }
  void ApplyLightSettings(fmx::TContext3D*) override {}
  void AddRenderPass(rtl::TComponent*) override {}
  void RemoveRenderPass(rtl::TComponent*) override {}
  void UpdateRenderPasses() override {}
};
NV_IMPLEMENT_CLASS(TSceneTestViewport, "SceneTests")

template <class T = TNorvaleControl>
T* NewControl(rtl::TComponent* AOwner, fmx::TFmxObject* AParent = nullptr) {
  // Owner and parent are independent: the owner frees the control, the parent places it in the
  // tree, and the parent is set only when one is given.
  T* control = rtl::Create<T>(AOwner);
  if (AParent) control->SetParent(AParent);
  return control;
}

// Returns what() of any std::exception the action throws, or a fixed text when nothing is thrown,
// so a missing exception shows up as a mismatch rather than a crash; other thrown types are not
// caught.
std::string ExceptionText(const std::function<void()>& AAction) {
  try {
    AAction();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

// Each axis is compared on its own with the same tolerance, so a failure names the axis that
// drifted.
void ExpectPointNear(const TPoint3D& AActual, const TPoint3D& AExpected, float ATolerance = 1e-4f) {
  EXPECT_NEAR(AActual.X, AExpected.X, ATolerance);
  EXPECT_NEAR(AActual.Y, AExpected.Y, ATolerance);
  EXPECT_NEAR(AActual.Z, AExpected.Z, ATolerance);
}

// The sixteen entries are read as one contiguous run starting at m11, and the index is attached to
// any failure.
void ExpectMatrixNear(const fmx::TMatrix3D& AActual, const fmx::TMatrix3D& AExpected, float ATolerance = 1e-4f) {
  const float* a = &AActual.m11;
  const float* e = &AExpected.m11;
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(a[i], e[i], ATolerance) << "entry " << i;
}

class NorvaleControlTest : public ::testing::Test {
 protected:
  // Shared owner for the test's controls; FOwner->ComponentCount() later shows whether freed
  // controls left its list.
  rtl::TOwned<rtl::TComponent> FOwner{rtl::Create<rtl::TComponent>(nullptr)};
};

// --- Construction and naming --------------------------------------------------------------------

TEST_F(NorvaleControlTest, StartsOpaqueWithoutHitTestAndWithFrustumCulling) {
  auto* control = NewControl(FOwner.get());
  EXPECT_TRUE(control->Opaque());
  EXPECT_FALSE(control->HitTest());
  EXPECT_TRUE(control->FrustumCullingCheck());
  EXPECT_TRUE(control->VisibleContextMenu());
  EXPECT_TRUE(control->Controls().IsEmpty());
  EXPECT_EQ(control->Def(), nullptr);
  // The class is registered under this qualified string, which FindComponentUpwards also accepts
  // in place of a class.
  EXPECT_EQ(rtl::GetClass("Norvale.Control.TNorvaleControl"), TNorvaleControl::StaticClass());
}

// A clash gives the class name without its leading T, an underscore and 32 lowercase hex digits,
// e.g. NorvaleControl_... for TNorvaleControl and SceneTestControl_... for TSceneTestControl.
TEST_F(NorvaleControlTest, AFreeNameIsKeptAndAClashGivesAGeneratedName) {
  auto* first = NewControl(FOwner.get());
  auto* second = NewControl(FOwner.get());
  auto* other = NewControl<TSceneTestControl>(FOwner.get());
  first->SetName("Crate");
  EXPECT_EQ(first->Name(), "Crate");
  // Setting its own name again does not count as a clash.
  first->SetName("Crate");
  EXPECT_EQ(first->Name(), "Crate");
  second->SetName("Crate");
  EXPECT_TRUE(std::regex_match(second->Name(), std::regex("NorvaleControl_[0-9a-f]{32}"))) << second->Name();
  other->SetName("crate");  // names compare without case
  EXPECT_TRUE(std::regex_match(other->Name(), std::regex("SceneTestControl_[0-9a-f]{32}"))) << other->Name();
  EXPECT_NE(second->Name(), other->Name());
}

TEST_F(NorvaleControlTest, ANameTakenGloballyIsReplacedAndNothingPassesLeavesTheNameUnchanged) {
  // The hook is process-wide, so it is saved and restored; only non-fatal EXPECTs come before the
  // restore, so it runs even when a check fails.
  auto previous = rtl::IsUniqueGlobalComponentNameProc;
  int asked = 0;
  // Rejects just "Global", so that one name is swapped for a generated one and any other name
  // passes.
  rtl::IsUniqueGlobalComponentNameProc = [&asked](const std::string& AName) {
    ++asked;
    return AName != "Global";
  };
  auto* control = NewControl(FOwner.get());
  control->SetName("Global");
  EXPECT_TRUE(std::regex_match(control->Name(), std::regex("NorvaleControl_[0-9a-f]{32}")));
  // No name is free: the first test plus eleven generated names, then the name goes to the
  // framework as it was given.
  rtl::IsUniqueGlobalComponentNameProc = [&asked](const std::string&) {
    ++asked;
    return false;
  };
  // Reset so the count covers only the next SetName: 1 test of "Other" plus 11 generated names
  // gives 12.
  asked = 0;
  control->SetName("Other");
  EXPECT_EQ(asked, 12);
  EXPECT_EQ(control->Name(), "Other");
  rtl::IsUniqueGlobalComponentNameProc = previous;
}

// --- Engine children by qualified name ------------------------------------------------------

TEST_F(NorvaleControlTest, TwoQualifiedNamesGiveTwoKeysAndRemovingTheControlDropsBoth) {
  // The second qualified name adds a key instead of replacing the first, so the parent holds two
  // keys for one control.
  auto* parent = NewControl(FOwner.get());
  auto* child = NewControl(FOwner.get(), parent);
  child->SetQualifiedName("first");
  child->SetQualifiedName("second");
  EXPECT_EQ(child->QualifiedName(), "second");
  ASSERT_EQ(parent->Controls().Count(), 2);
  EXPECT_EQ(parent->Controls().Items("first"), child);
  EXPECT_EQ(parent->Controls().Items("second"), child);
  // With two keys, GetControlName answers "first", and after removal an unknown control gives the
  // empty string.
  EXPECT_EQ(parent->GetControlName(child), "first");
  parent->RemoveControl(child);
  EXPECT_TRUE(parent->Controls().IsEmpty());
  EXPECT_EQ(parent->GetControlName(child), "");
}

TEST_F(NorvaleControlTest, AQualifiedNameWithoutEngineParentRegistersNowhere) {
  // TDummy is a framework object but not an engine control, so the child has no dictionary to
  // join, yet its qualified name is still stored.
  auto* dummy = NewControl<fmx::TDummy>(FOwner.get());
  auto* child = NewControl(FOwner.get(), dummy);
  child->SetQualifiedName("loose");
  EXPECT_EQ(child->QualifiedName(), "loose");
}

// Both keys of the renamed child must go when it is freed, leaving only the sibling's key: count
// 1.
TEST_F(NorvaleControlTest, FreeingARenamedControlLeavesNoKeyBehind) {
  auto* parent = NewControl(FOwner.get());
  auto* child = NewControl(FOwner.get(), parent);
  auto* sibling = NewControl(FOwner.get(), parent);
  child->SetQualifiedName("old");
  child->SetQualifiedName("new");
  sibling->SetQualifiedName("sibling");
  rtl::Free(child);
  EXPECT_EQ(parent->Controls().Count(), 1);
  EXPECT_FALSE(parent->Controls().ContainsKey("old"));
  // A stale key would hand out freed memory here (AddressSanitizer reports it).
  EXPECT_EQ(parent->FindControlByDeepSearch("old"), nullptr);
  EXPECT_EQ(parent->FindControlByDeepSearch("missing"), nullptr);
}

TEST_F(NorvaleControlTest, FreeingAReparentedControlDropsTheKeyOfItsFormerParent) {
  auto* parent = NewControl(FOwner.get());
  auto* other = NewControl(FOwner.get());
  auto* child = NewControl(FOwner.get(), parent);
  child->SetQualifiedName("child");
  // The key stays in the former parent, and freeing the child still clears it there, so cleanup
  // follows where the key was registered, not the current parent.
  child->SetParent(other);
  // Changing the parent neither moves nor drops the key.
  EXPECT_TRUE(parent->Controls().ContainsKey("child"));
  EXPECT_TRUE(other->Controls().IsEmpty());
  rtl::Free(child);
  EXPECT_TRUE(parent->Controls().IsEmpty());
}

TEST_F(NorvaleControlTest, AHolderFreedFirstIsNotReachedByItsControlsLater) {
  // AddControl registers a key without making the holder a parent; the holder here has no owner,
  // so it is freed on its own before the control.
  auto* holder = NewControl(nullptr);
  auto* control = NewControl(FOwner.get());
  holder->AddControl("control", control);
  rtl::Free(holder);
  rtl::Free(control);  // must not reach the freed holder (AddressSanitizer reports it)
  // A parent frees its children first, which drop their own keys.
  auto* parent = NewControl(nullptr);
  auto* child = NewControl(FOwner.get(), parent);
  child->SetQualifiedName("child");
  rtl::Free(parent);
  EXPECT_EQ(FOwner->ComponentCount(), 0);
}

TEST_F(NorvaleControlTest, AClashingKeyRaisesWithTheMessage) {
  // The parent's qualified name "root" appears in the clash message, which has the form control
  // "<key>" already exists in <parent name>.
  auto* parent = NewControl(FOwner.get());
  parent->SetQualifiedName("root");
  auto* a = NewControl(FOwner.get(), parent);
  auto* b = NewControl(FOwner.get(), parent);
  a->SetQualifiedName("wheel");
  EXPECT_EQ(ExceptionText([&] { b->SetQualifiedName("wheel"); }), "control \"wheel\" already exists in root");
  // The name is stored before the registration fails.
  EXPECT_EQ(b->QualifiedName(), "wheel");
  EXPECT_EQ(parent->Controls().Items("wheel"), a);
  EXPECT_EQ(ExceptionText([&] { parent->AddControl("wheel", b); }), "control \"wheel\" already exists in root");
  // Removing a key that is not there is accepted silently and leaves the count at 1.
  parent->RemoveControl(std::string("absent"));  // ignored
  EXPECT_EQ(parent->Controls().Count(), 1);
}

TEST_F(NorvaleControlTest, DeepSearchesFollowTheDictionaries) {
  auto* root = NewControl(FOwner.get());
  auto* arm = NewControl(FOwner.get(), root);
  auto* hand = NewControl(FOwner.get(), arm);
  arm->SetQualifiedName("arm");
  hand->SetQualifiedName("hand");
  // The grandchild is reached through arm's dictionary, so the search descends through each
  // child's own keys.
  EXPECT_EQ(root->FindControlByDeepSearch("arm"), arm);
  EXPECT_EQ(root->FindControlByDeepSearch("hand"), hand);
  EXPECT_EQ(root->FindControlByDeepSearch(""), nullptr);
  EXPECT_EQ(root->FindControlByDeepSearch("foot"), nullptr);

  rtl::TOwned<Norvale::TTransformDef> armDef(rtl::Create<Norvale::TTransformDef>(nullptr));
  rtl::TOwned<Norvale::TTransformDef> handDef(rtl::Create<Norvale::TTransformDef>(nullptr));
  rtl::TOwned<Norvale::TTransformDef> otherDef(rtl::Create<Norvale::TTransformDef>(nullptr));
  arm->SetDef(armDef.get());
  hand->SetDef(handDef.get());
  EXPECT_EQ(root->FindControlByDefDeepSearch(handDef.get()), hand);
  // The def search also checks the control it starts from, since arm finds its own def.
  EXPECT_EQ(arm->FindControlByDefDeepSearch(armDef.get()), arm);
  EXPECT_EQ(root->FindControlByDefDeepSearch(otherDef.get()), nullptr);
  // The root's Def is nullptr by default, yet searching for nullptr gives null, so a null def
  // never counts as a match.
  EXPECT_EQ(root->FindControlByDefDeepSearch(nullptr), nullptr);
}

TEST_F(NorvaleControlTest, FindControlsByDeepSearchTellsKeyHitsFromReferencedNameHits) {
  auto* root = NewControl(FOwner.get());
  auto* byKey = NewControl(FOwner.get(), root);
  auto* group = NewControl(FOwner.get(), root);
  auto* byReference = NewControl<TSceneTestControl>(FOwner.get(), group);
  auto* deepKey = NewControl(FOwner.get(), group);
  byKey->SetQualifiedName("door");
  group->SetQualifiedName("group");
  // byReference is keyed "door_instance" but references "door", so it matches only through
  // ReferencedName; deepKey matches by key inside group's dictionary.
  byReference->SetQualifiedName("door_instance");
  byReference->FReferencedName = "door";
  deepKey->SetQualifiedName("door");
  Norvale::TNorvaleControlHits hits;
  root->FindControlsByDeepSearch("door", &hits);
  // Hits map each found control to a flag: false for a key match, true for a referenced-name
  // match, three hits in all.
  ASSERT_EQ(hits.Count(), 3);
  EXPECT_FALSE(hits.Items(byKey));
  EXPECT_TRUE(hits.Items(byReference));
  EXPECT_FALSE(hits.Items(deepKey));
  // An empty name returns before the list is touched, so nullptr is accepted here, while a real
  // name with no list raises "result list not assigned".
  root->FindControlsByDeepSearch("", nullptr);  // nothing for an empty name
  EXPECT_EQ(ExceptionText([&] { root->FindControlsByDeepSearch("door", nullptr); }), "result list not assigned");
}

TEST_F(NorvaleControlTest, MoveControlToCarriesKeyOwnerAndParent) {
  rtl::TOwned<rtl::TComponent> otherOwner(rtl::Create<rtl::TComponent>(nullptr));
  auto* from = NewControl(FOwner.get());
  auto* to = NewControl(otherOwner.get());
  auto* child = NewControl(FOwner.get(), from);
  child->SetQualifiedName("child");
  // Moving carries the key into the target's dictionary and makes the target both owner and parent
  // of the child.
  from->MoveControlTo(child, to);
  EXPECT_TRUE(from->Controls().IsEmpty());
  EXPECT_EQ(to->Controls().Items("child"), child);
  EXPECT_EQ(child->Owner(), to);
  EXPECT_EQ(child->Parent(), to);
  // Without a key the control still moves.
  auto* loose = NewControl(FOwner.get(), from);
  from->MoveControlTo(loose, to);
  EXPECT_EQ(loose->Owner(), to);
  EXPECT_EQ(loose->Parent(), to);
  // The keyless control adds no key, so the target still holds just the one from child.
  EXPECT_EQ(to->Controls().Count(), 1);
}

// --- Duplication ---------------------------------------------------------------------------------

TEST_F(NorvaleControlTest, DuplicateAsProxyGivesAProxyOtherwiseACopy) {
  auto* control = NewControl(FOwner.get());
  // With true the result is a TProxyObject on the given owner whose SourceObject is the original
  // control.
  rtl::TComponent* proxy = control->Duplicate(FOwner.get(), true);
  auto* asProxy = dynamic_cast<fmx::TProxyObject*>(proxy);
  ASSERT_NE(asProxy, nullptr);
  EXPECT_EQ(asProxy->Owner(), FOwner.get());
  EXPECT_EQ(asProxy->SourceObject(), control);
  auto* owner = rtl::Create<rtl::TComponent>(FOwner.get());
  // With false the copy has the same class and the same name under its new owner; the copy is
  // distinct from the source.
  rtl::TComponent* copy = control->Duplicate(owner, false);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, control);
  EXPECT_EQ(copy->ClassType(), control->ClassType());
  EXPECT_EQ(copy->Owner(), owner);
  EXPECT_EQ(copy->Name(), control->Name());
}

TEST_F(NorvaleControlTest, DoDuplicateMapsKeysToCopiesAndWarnsAboutTheRest) {
  auto* source = NewControl(FOwner.get());
  auto* wheel = NewControl(FOwner.get(), source);
  auto* door = NewControl(FOwner.get(), source);
  wheel->SetQualifiedName("wheel");
  door->SetQualifiedName("door");
  auto* copy = NewControl(FOwner.get());
  auto* wheelCopy = NewControl(FOwner.get(), copy);
  rtl::TLogCapture log;
  // For each source key the callback is asked for the copy; wheel maps to wheelCopy, and door gets
  // nullptr, which logs the warning with its key.
  copy->AddDuplicatedControls(source, [&](TNorvaleControl* AControl) { return AControl == wheel ? wheelCopy : nullptr; });
  ASSERT_EQ(copy->Controls().Count(), 1);
  EXPECT_EQ(copy->Controls().Items("wheel"), wheelCopy);
  EXPECT_TRUE(log.Contains("<WARNING> TNorvaleControl.DoDuplicate - cannot find duplicated control door"));
  // A key already there raises the dictionary's own error.
  EXPECT_THROW(copy->AddDuplicatedControls(source, [&](TNorvaleControl*) { return wheelCopy; }), rtl::Exception);
  // Without a duplicator no copy is known.
  log.Clear();
  auto* empty = NewControl(FOwner.get());
  // With no duplicator, neither key of source finds a copy, which gives one warning per key: two
  // log lines.
  empty->DoDuplicate(source, nullptr);
  EXPECT_TRUE(empty->Controls().IsEmpty());
  EXPECT_EQ(log.Lines().size(), 2u);
}

TEST_F(NorvaleControlTest, DestroyComponentsButIgnoreClassKeepsTheListedClasses) {
  auto* control = NewControl(FOwner.get());
  // The control owns four components: the test control, a TDummy, a plain TComponent and a plain
  // engine control.
  auto* keptControl = NewControl<TSceneTestControl>(control);
  NewControl<fmx::TDummy>(control);
  auto* keptComponent = rtl::Create<rtl::TComponent>(control);
  NewControl(control);
  // Classes are matched by inheritance, so listing TComponent keeps all four components.
  control->DestroyComponentsButIgnoreClass({TSceneTestControl::StaticClass(), rtl::TComponent::StaticClass()});
  EXPECT_EQ(control->ComponentCount(), 4);  // every class inherits from TComponent
  // Only the TSceneTestControl survives; TDummy, the plain component and the plain engine control
  // are destroyed.
  control->DestroyComponentsButIgnoreClass({TSceneTestControl::StaticClass()});
  ASSERT_EQ(control->ComponentCount(), 1);
  EXPECT_EQ(control->Components(0), keptControl);
  (void)keptComponent;
}

TEST_F(NorvaleControlTest, TheBaseHasNoDefinitionReadersOfItsOwn) {
  auto* control = NewControl(FOwner.get());
  // The base class gives no definition reader or writer, so both calls raise EAbstractError even
  // for a null definition.
  EXPECT_THROW(control->LoadFromDefinition(nullptr), Norvale::EAbstractError);
  EXPECT_THROW(control->StoreToDefinition(nullptr), Norvale::EAbstractError);
}

// --- Bounding boxes -----------------------------------------------------------------------------

TEST_F(NorvaleControlTest, TheBaseBoundingBoxIsInWorldSpaceAndNotTransformedTwice) {
  auto* parent = NewControl(FOwner.get());
  parent->Position()->SetPoint({10, 0, 0});
  auto* control = NewControl(FOwner.get(), parent);
  control->Scale()->SetPoint({2, 2, 2});
  control->Position()->SetPoint({0, 5, 0});
  // The control's absolute position is (10,5,0), from the parent's (10,0,0) plus its own (0,5,0),
  // and the expected box spans 1 unit each way from it: (9,4,-1) to (11,6,1).
  const fmx::TBoundingBox box = control->GetBoundingBox();
  ExpectPointNear({box.Left, box.Top, box.Near}, {9, 4, -1});
  ExpectPointNear({box.Right, box.Bottom, box.Far}, {11, 6, 1});
  const fmx::TBoundingBox absolute = control->GetAbsoluteBoundingBox();
  // The base box is already in world space, so the absolute box must equal it rather than pass
  // through the matrix again.
  EXPECT_EQ(absolute, box);
  // A class with a local box goes through the absolute matrix once.
  auto* local = NewControl<TSceneTestControl>(FOwner.get(), parent);
  local->FLocalBox = true;
  local->Scale()->SetPoint({2, 2, 2});
  // Here the local box goes through the absolute matrix once; with no own position the result is
  // centred on the parent's (10,0,0): (9,-1,-1) to (11,1,1).
  const fmx::TBoundingBox localAbsolute = local->GetAbsoluteBoundingBox();
  ExpectPointNear({localAbsolute.Left, localAbsolute.Top, localAbsolute.Near}, {9, -1, -1});
  ExpectPointNear({localAbsolute.Right, localAbsolute.Bottom, localAbsolute.Far}, {11, 1, 1});
}

// --- Local matrix --------------------------------------------------------------------------------

struct TLocalMatrixCase {
  // Used as the name suffix of each instantiated case.
  const char* Name;
  TPoint3D Scale;
  TPoint3D Position;
  bool ScaleApplied;
  bool PositionApplied;
};

class UpdateControlLocalMatrixTest : public ::testing::TestWithParam<TLocalMatrixCase> {};

TEST_P(UpdateControlLocalMatrixTest, SkipsNearIdentityScaleAndNearZeroPosition) {
  const TLocalMatrixCase& c = GetParam();
  rtl::TOwned<TNorvaleControl> control(rtl::Create<TNorvaleControl>(nullptr));
  // The matrix is built by the explicit UpdateControlLocalMatrix call below; a fixed 0.5 radian
  // turn about Z is used as the rotation.
  control->Scale()->SetPointNoChange(c.Scale);
  control->Position()->SetPointNoChange(c.Position);
  const fmx::TQuaternion3D rotation = fmx::TQuaternion3D::Create(TPoint3D{0, 0, 1}, 0.5f);
  control->SetQuaternion(rotation);
  Norvale::UpdateControlLocalMatrix(control.get());
  fmx::TMatrix3D expected = fmx::TMatrix3D::Identity();
  // Expected product is scale, then rotation, then translation; EXPECT_EQ needs the function to
  // multiply in exactly this order.
  if (c.ScaleApplied) expected = expected * fmx::TMatrix3D::CreateScaling(c.Scale);
  expected = expected * fmx::TMatrix3D::Create(rotation);
  if (c.PositionApplied) expected = expected * fmx::TMatrix3D::CreateTranslation(c.Position);
  EXPECT_EQ(control->LocalMatrix(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    LocalMatrix, UpdateControlLocalMatrixTest,
    ::testing::Values(TLocalMatrixCase{"NearOneScale", {1.00005f, 1, 1}, {0, 0, 0}, false, false},
                      TLocalMatrixCase{"Scale", {1.001f, 1, 1}, {0, 0, 0}, true, false},
                      TLocalMatrixCase{"NearZeroPosition", {1, 1, 1}, {0.0005f, 0, 0}, false, false},
                      TLocalMatrixCase{"Position", {1, 1, 1}, {0.002f, 0, 0}, false, true},
                      TLocalMatrixCase{"Both", {2, 3, 4}, {1, 2, 3}, true, true}),
    [](const ::testing::TestParamInfo<TLocalMatrixCase>& AInfo) { return std::string(AInfo.param.Name); });

TEST_F(NorvaleControlTest, UpdateControlLocalMatrixAppliesTheIdentityRotationToo) {
  auto* control = NewControl(FOwner.get());
  // Only a position is set; the default identity rotation is still multiplied in, and the result
  // equals a pure translation.
  control->Position()->SetPointNoChange({1, 2, 3});
  Norvale::UpdateControlLocalMatrix(control);
  EXPECT_EQ(control->LocalMatrix(), fmx::TMatrix3D::CreateTranslation({1, 2, 3}));
  // A null control is accepted without effect.
  Norvale::UpdateControlLocalMatrix(nullptr);
}

// --- Pose writers ----------------------------------------------------------------------------------

TEST_F(NorvaleControlTest, SetControlAbsoluteTransformPlacesInWorldSpace) {
  auto* parent = NewControl(FOwner.get());
  parent->Position()->SetPoint({10, 0, 0});
  auto* control = NewControl(FOwner.get(), parent);
  control->Scale()->SetPoint({3, 3, 3});
  fmx::TMatrix rotation;
  Norvale::EulerAnglesToMatrix3x3({0, 0, 90}, 0, rotation);
  // The parent sits at (10,0,0), so a world target of (12,1,0) gives a local position of (2,1,0);
  // a 90-degree turn about Z gives angles (0,0,90); the true flag keeps the existing scale of 3.
  Norvale::SetControlAbsoluteTransform(control, {12, 1, 0}, rotation, {2, 2, 2}, true);
  ExpectPointNear(control->Position()->Point(), {2, 1, 0});
  ExpectPointNear(control->AbsolutePosition(), {12, 1, 0});
  ExpectPointNear(control->Scale()->Point(), {3, 3, 3});  // kept
  ExpectPointNear(control->RotationAngle()->Point(), {0, 0, 90});
  // With false the given scale 2 replaces it, and the local matrix becomes scale, then rotation,
  // then translation.
  Norvale::SetControlAbsoluteTransform(control, {12, 1, 0}, rotation, {2, 2, 2}, false);
  ExpectPointNear(control->Scale()->Point(), {2, 2, 2});
  const fmx::TMatrix3D expected = fmx::TMatrix3D::CreateScaling({2, 2, 2}) *
                                  fmx::TMatrix3D::Create(control->Quaternion()) *
                                  fmx::TMatrix3D::CreateTranslation({2, 1, 0});
  ExpectMatrixNear(control->LocalMatrix(), expected);
  // The identity rotation gives angles of 0, and a later angle change turns from there.
  fmx::TMatrix identity;
  Norvale::EulerAnglesToMatrix3x3({0, 0, 0}, 0, identity);
  // An absolute position of (10,0,0) equals the parent's, so the local position becomes (0,0,0).
  Norvale::SetControl3DAbsoluteTransform(control, {10, 0, 0}, identity);
  ExpectPointNear(control->RotationAngle()->Point(), {0, 0, 0});
  ExpectPointNear(control->Position()->Point(), {0, 0, 0});
  control->RotationAngle()->SetZ(90);
  const fmx::TQuaternion3D turned = control->Quaternion();
  // The quaternion is rebuilt from the new angle: 90 degrees is 1.5707964 radians about Z.
  const fmx::TQuaternion3D expectedTurn = fmx::TQuaternion3D::Create(TPoint3D{0, 0, 1}, 1.5707964f);
  ExpectPointNear(turned.ImagPart, expectedTurn.ImagPart);
  EXPECT_NEAR(turned.RealPart, expectedTurn.RealPart, 1e-4f);
}

TEST_F(NorvaleControlTest, SetControlLocalMatrixKeepsTheMatrixAsGiven) {
  auto* control = NewControl(FOwner.get());
  fmx::TMatrix rotation;
  Norvale::EulerAnglesToMatrix3x3({30, 0, 0}, 0, rotation);
  const fmx::TMatrix3D matrix = fmx::TMatrix3D::CreateScaling({2, 2, 2}) * Norvale::Matrix3x3ToMatrix3D(rotation) *
                                fmx::TMatrix3D::CreateTranslation({1, 2, 3});
  // With the three part flags on, the matrix is stored unchanged and split into position (1,2,3),
  // scale 2 and angles (30,0,0); the angles get a looser tolerance of 1e-3.
  Norvale::SetControlLocalMatrix(control, matrix, true, true, true, false);
  EXPECT_EQ(control->LocalMatrix(), matrix);
  ExpectPointNear(control->Position()->Point(), {1, 2, 3});
  ExpectPointNear(control->Scale()->Point(), {2, 2, 2});
  ExpectPointNear(control->RotationAngle()->Point(), {30, 0, 0}, 1e-3f);
  // Without the parts: position and scale stay, the rotation is the identity.
  auto* plain = NewControl(FOwner.get());
  plain->RotationAngle()->SetPoint({0, 45, 0});
  // Although plain was turned 45 degrees about Y first, its angles end at zero and its quaternion
  // at the identity, while the matrix is stored as given.
  Norvale::SetControlLocalMatrix(plain, matrix, false, false, false, true);
  EXPECT_EQ(plain->LocalMatrix(), matrix);
  ExpectPointNear(plain->Position()->Point(), {0, 0, 0});
  ExpectPointNear(plain->Scale()->Point(), {1, 1, 1});
  ExpectPointNear(plain->RotationAngle()->Point(), {0, 0, 0});
  EXPECT_EQ(plain->Quaternion(), fmx::TQuaternion3D::Identity());
}

// --- Searching up and down -------------------------------------------------------------------------

TEST_F(NorvaleControlTest, UpwardSearchesStartAboveTheObject) {
  auto* viewport = NewControl<TSceneTestViewport>(FOwner.get());
  auto* outer = NewControl(FOwner.get(), viewport);
  auto* inner = NewControl<TSceneTestControl>(FOwner.get(), outer);
  EXPECT_EQ(Norvale::FindViewport(outer), viewport);
  EXPECT_EQ(Norvale::FindViewport(inner), viewport);
  EXPECT_EQ(Norvale::FindViewport(viewport), nullptr);
  // Starting at outer, the first TNorvaleControl found is outer; inner itself is the only
  // TSceneTestControl, so that search gives null.
  EXPECT_EQ(Norvale::FindComponentUpwards(inner, TNorvaleControl::StaticClass()), outer);
  EXPECT_EQ(Norvale::FindComponentUpwards(inner, TSceneTestControl::StaticClass()), nullptr);
  EXPECT_EQ(Norvale::FindComponentUpwards(inner, std::string("Norvale.Control.TNorvaleControl")), outer);
  // An unknown qualified class name finds nothing rather than raising.
  EXPECT_EQ(Norvale::FindComponentUpwards(inner, std::string("Norvale.Control.TNoSuchClass")), nullptr);
  // Inner's chain leads up to the viewport; the viewport itself gives null.
  EXPECT_EQ(Norvale::FindTopOwner(inner), viewport);
  EXPECT_EQ(Norvale::FindTopOwner(viewport), nullptr);
  // Without a parent the walk starts at the owner when it is a framework object.
  auto* owned = NewControl(viewport);
  EXPECT_EQ(Norvale::FindViewport(owned), viewport);
  auto* orphan = NewControl(FOwner.get());
  EXPECT_EQ(Norvale::FindViewport(orphan), nullptr);
}

class ComponentTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tree is built by ownership only: Root owns A and B, and A owns A1; no parents are set.
    FRoot->SetName("Root");
    FA = rtl::Create<TNorvaleControl>(FRoot.get());
    FA->SetName("A");
    FA1 = rtl::Create<TSceneTestControl>(FA);
    FA1->SetName("A1");
    FB = rtl::Create<TSceneTestControl>(FRoot.get());
    FB->SetName("B");
  }
  rtl::TOwned<rtl::TComponent> FRoot{rtl::Create<rtl::TComponent>(nullptr)};
  TNorvaleControl* FA = nullptr;
  TSceneTestControl* FA1 = nullptr;
  TSceneTestControl* FB = nullptr;
};

TEST_F(ComponentTreeTest, DeepSearchesArePreOrder) {
  // The start component is itself tested first, so searching Root for "Root" returns it.
  EXPECT_EQ(Norvale::FindComponentDeepSearch(FRoot.get(), "Root"), FRoot.get());
  EXPECT_EQ(Norvale::FindComponentDeepSearch(FRoot.get(), "A1"), FA1);
  // Name matching here is case-sensitive: "a1" finds nothing, unlike the name clash check.
  EXPECT_EQ(Norvale::FindComponentDeepSearch(FRoot.get(), "a1"), nullptr);
  // A1 is found before B because A's subtree is visited before B; A matches TNorvaleControl before
  // its subclass child A1.
  EXPECT_EQ(Norvale::FindComponentDeepSearchByClass(FRoot.get(), TSceneTestControl::StaticClass()), FA1);
  EXPECT_EQ(Norvale::FindComponentDeepSearchByClass(FRoot.get(), TNorvaleControl::StaticClass()), FA);
  // A null filter finds nothing instead of raising.
  EXPECT_EQ(Norvale::FindComponentDeepSearchByFilter(FRoot.get(), nullptr), nullptr);
  EXPECT_EQ(Norvale::FindComponentDeepSearchByFilter(FRoot.get(), [](rtl::TComponent* C) { return C->Name() == "B"; }),
            FB);
  // The vector already holds Root, which is not a TNorvaleControl; results are appended without
  // clearing, giving Root, A, A1, B.
  std::vector<rtl::TComponent*> found{FRoot.get()};
  Norvale::FindAllComponentsByClass(FRoot.get(), TNorvaleControl::StaticClass(), found);
  EXPECT_EQ(found, (std::vector<rtl::TComponent*>{FRoot.get(), FA, FA1, FB}));
}

TEST_F(ComponentTreeTest, HierarchyLogDoublesTheIndent) {
  std::string log = "start\r\n";
  Norvale::LogComponentHierarchy(FRoot.get(), "ab", log);
  // The indent doubles per level: "ab" at Root, "abab" at A and B, "abababab" at A1; each line is
  // the name, the class in brackets and CRLF, appended to what was there.
  EXPECT_EQ(log,
            "start\r\n"
            "abRoot (TComponent)\r\n"
            "ababA (TNorvaleControl)\r\n"
            "ababababA1 (TSceneTestControl)\r\n"
            "ababB (TSceneTestControl)\r\n");
  std::string plain;
  // An empty indent stays empty at every depth, and starting at A logs only A's subtree.
  Norvale::LogComponentHierarchy(FA, "", plain);
  EXPECT_EQ(plain, "A (TNorvaleControl)\r\nA1 (TSceneTestControl)\r\n");
}

TEST_F(ComponentTreeTest, DesignTogglesReachEveryOwnedComponent) {
  // The designing state is set on the root and every component it owns, down through A to A1.
  Norvale::EnableDesigning(FRoot.get());
  for (rtl::TComponent* c : std::vector<rtl::TComponent*>{FRoot.get(), FA, FA1, FB})
    EXPECT_TRUE(c->ComponentState().Contains(rtl::csDesigning)) << c->Name();
  // Disabling from A clears A and A1 but leaves B, which A does not own.
  Norvale::DisableDesigning(FA);
  EXPECT_FALSE(FA1->ComponentState().Contains(rtl::csDesigning));
  EXPECT_TRUE(FB->ComponentState().Contains(rtl::csDesigning));
}

}  // namespace
