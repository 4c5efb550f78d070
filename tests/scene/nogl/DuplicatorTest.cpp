// The component duplicator without the GL context (its leak checks run here): copies of
// engine controls with the components they own, references mapped to the copies, shared
// material sources and definitions, freed in either order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Norvale.Camera.h"
#include "Norvale.Control.h"
#include "Norvale.Light.h"
#include "Norvale.Mesh.h"
#include "Norvale.Utils.Duplication.h"
#include "fmx/Objects3D.h"
#include "rtl/Classes.h"
#include "rtl/Exceptions.h"
#include "rtl/Log.h"

namespace duptest {

using namespace Norvale;

// A control with a reference to another component, a dynamic array and a plain value.
class TDupHolder : public TNorvaleControl {
  // TDupHolder carries one field of each kind the duplicator treats differently: a component
  // reference that is remapped, a dynamic array that is skipped with a notice, and a plain int
  // that is copied.
  NV_CLASS(TDupHolder, TNorvaleControl)
  NV_FIELDS_DECL(TDupHolder)
 public:
  using TNorvaleControl::TNorvaleControl;
  // On copying, this maps to the copy of its target when that target is copied in the same run. A
  // target outside the copied tree leaves the copy's own value null and is recorded in
  // LateResolve.
  rtl::TComponent* FBuddy = nullptr;
  std::vector<int> FNumbers;
  int FCount = 0;
  // The base Notification runs first, then an opRemove naming the buddy resets FBuddy to null.
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) override {
    TNorvaleControl::Notification(AComponent, AOperation);
    if (AOperation == rtl::opRemove && AComponent == FBuddy) FBuddy = nullptr;
  }
};
NV_IMPLEMENT_CLASS(TDupHolder, "DuplicatorTests")
NV_FIELDS(TDupHolder) {
  // The field table lists each member under a text name; the duplicator's notice quotes that name,
  // as in TDupHolder.FNumbers.
  return {
      Field("FBuddy", &TDupHolder::FBuddy),
      Field("FNumbers", &TDupHolder::FNumbers),
      Field("FCount", &TDupHolder::FCount),
  };
}

// A helper component without an Assign of its own.
class TDupManager : public rtl::TComponent {
  NV_CLASS(TDupManager, rtl::TComponent)
 public:
  using rtl::TComponent::TComponent;
};
NV_IMPLEMENT_CLASS(TDupManager, "DuplicatorTests")

// Makes its manager in its constructor, as the model makes its animation manager.
class TDupManaged : public TNorvaleControl {
  NV_CLASS(TDupManaged, TNorvaleControl)
  NV_FIELDS_DECL(TDupManaged)
 public:
  // Every construction makes a manager owned by the new control, including the one the duplicator
  // makes for a copy, so a copy already has a manager before its fields are filled. The
  // sub-component test expects the source's manager to be mapped to that one rather than copied
  // again.
  explicit TDupManaged(rtl::TComponent* AOwner) : TNorvaleControl(AOwner) {
    FManager = rtl::Create<TDupManager>(this);
  }
  TDupManager* FManager = nullptr;
};
NV_IMPLEMENT_CLASS(TDupManaged, "DuplicatorTests")
NV_FIELDS(TDupManaged) { return {Field("FManager", &TDupManaged::FManager)}; }

// Counts the mesh definitions freed.
int GDefsFreed = 0;
// Counts destructions in GDefsFreed, which the definition tests reset and read to tell which
// definitions were freed.
class TDupMeshDef : public TMeshDef {
 public:
  using TMeshDef::TMeshDef;
  ~TDupMeshDef() override { ++GDefsFreed; }
};

// Makes and frees its own definition, as the primitives do.
class TDupPrimitive : public TNorvaleMesh {
  NV_CLASS(TDupPrimitive, TNorvaleMesh)
 public:
  // Each instance starts with a fresh TDupMeshDef, copies included. A copy that takes over its
  // source's definition frees this one, which gives the first count in the definition test.
  explicit TDupPrimitive(rtl::TComponent* AOwner) : TNorvaleMesh(AOwner) {
    SetDef(rtl::Create<TDupMeshDef>(static_cast<TCustomDef*>(nullptr)));
  }
};
NV_IMPLEMENT_CLASS(TDupPrimitive, "DuplicatorTests")

struct TDuplicatorTest : ::testing::Test {
  // Sources live under Root and copies go under Other, so a copied name never clashes with its
  // source unless a test copies into Root on purpose.
  rtl::TOwned<rtl::TComponent> Root{rtl::Create<rtl::TComponent>(nullptr)};
  rtl::TOwned<rtl::TComponent> Other{rtl::Create<rtl::TComponent>(nullptr)};
  // One duplicator per test keeps ObjectMap and LateResolve entries from other tests out of each
  // check.
  rtl::TOwned<TNorvaleDuplicator> Duplicator{rtl::Create<TNorvaleDuplicator>()};
  rtl::TLogCapture Log;

  // Copies ASource and the components it owns under AOwner through the fixture's duplicator and
  // returns the top copy; it throws whatever Duplicate throws.
  rtl::TComponent* Copy(rtl::TComponent* ASource, rtl::TComponent* AOwner, TDuplicationFlags AFlags = {}) {
    return Duplicator->Duplicate(ASource, AOwner, AFlags);
  }
};

}  // namespace duptest

using namespace duptest;

// Owned components are copied in order. When first is copied, second has no copy yet, so first's
// reference must be resolved once second is copied; second's reference to first maps at once.
TEST_F(TDuplicatorTest, AReferenceToASiblingCopiedLaterEndsAtItsCopy) {
  auto* top = rtl::Create<TDupHolder>(Root.get());
  auto* first = rtl::Create<TDupHolder>(top);
  auto* second = rtl::Create<TDupHolder>(top);
  auto* outside = rtl::Create<TDupHolder>(Root.get());
  first->FBuddy = second;   // copied after first
  second->FBuddy = first;   // copied before second
  top->FBuddy = outside;    // never copied
  auto* copy = dynamic_cast<TDupHolder*>(Copy(top, Other.get()));
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(copy->ComponentCount(), 2);
  auto* firstCopy = dynamic_cast<TDupHolder*>(copy->Components(0));
  auto* secondCopy = dynamic_cast<TDupHolder*>(copy->Components(1));
  ASSERT_TRUE(firstCopy && secondCopy);
  EXPECT_EQ(firstCopy->FBuddy, secondCopy);
  EXPECT_EQ(secondCopy->FBuddy, firstCopy);
  // A reference nothing maps keeps the copy's own value.
  EXPECT_EQ(copy->FBuddy, nullptr);
  // The reference to outside, which nothing maps, stays as the single LateResolve entry.
  EXPECT_TRUE(Duplicator->LateResolve().size() == 1 && Duplicator->LateResolve()[0].Source == outside);
}

// Only FCount carries over: 7 reaches the copy, while the three numbers are dropped and FNumbers
// keeps the empty vector its constructor gave it.
TEST_F(TDuplicatorTest, ADynamicArrayIsLeftAtTheConstructorsValueWithANotice) {
  auto* source = rtl::Create<TDupHolder>(Root.get());
  source->FNumbers = {1, 2, 3};
  source->FCount = 7;
  auto* copy = dynamic_cast<TDupHolder*>(Copy(source, Other.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->FNumbers.empty());
  EXPECT_EQ(copy->FCount, 7);
  EXPECT_TRUE(Log.Contains("<NOTICE> DynArray field ignored TDupHolder.FNumbers"));
}

// Copying into Root clashes with the source's own name. The checks after the throw require that
// the half-made copy is gone from Root and that no ObjectMap entry survives the failed run.
TEST_F(TDuplicatorTest, ANamedComponentCopiedIntoItsOwnOwnerFailsAndTheCopyIsFreed) {
  auto* source = rtl::Create<TDupHolder>(Root.get());
  source->SetName("Holder1");
  const int before = Root->ComponentCount();
  try {
    Copy(source, Root.get());
    FAIL() << "no error";
  } catch (const rtl::EComponentError& e) {
    EXPECT_STREQ(e.what(), "A component named Holder1 already exists");
  }
  EXPECT_EQ(Root->ComponentCount(), before);
  EXPECT_EQ(Duplicator->ObjectMap().Count(), 0);
  // Another owner takes the copy under the same name.
  rtl::TComponent* copy = Copy(source, Other.get());
  EXPECT_EQ(copy->Name(), "Holder1");
  EXPECT_EQ(copy->Owner(), Other.get());
}

// The copy's constructor already made a TDupManager. The copy ends with exactly one owned
// component, and CopyOf maps the source's manager to it, so the manager was not copied a second
// time.
TEST_F(TDuplicatorTest, ASubComponentWithoutItsOwnAssignIsMappedToTheCopysOwn) {
  auto* source = rtl::Create<TDupManaged>(Root.get());
  auto* copy = dynamic_cast<TDupManaged*>(Copy(source, Other.get()));
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy->FManager, nullptr);
  EXPECT_NE(copy->FManager, source->FManager);
  EXPECT_EQ(copy->ComponentCount(), 1);
  EXPECT_EQ(Duplicator->CopyOf(source->FManager), copy->FManager);
}

TEST_F(TDuplicatorTest, ParentsFollowTheCopiesAndTheControlsKeysToo) {
  auto* top = rtl::Create<TDupHolder>(Root.get());
  for (const char* key : {"wheel", "door"}) {
    // Each child is both owned and parented by top, and carries a qualified name that
    // Controls().Items looks up.
    auto* child = rtl::Create<TDupHolder>(top);
    child->SetParent(top);
    child->SetQualifiedName(key);
  }
  // The children's copies must be parented to the copy, not to top, and must be distinct objects
  // from the originals.
  auto* copy = dynamic_cast<TDupHolder*>(top->Duplicate(Other.get(), false));
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(copy->Controls().Count(), 2);
  for (const char* key : {"wheel", "door"}) {
    TNorvaleControl* child = copy->Controls().Items(key);
    EXPECT_EQ(child->Parent(), copy) << key;
    EXPECT_EQ(child->Owner(), copy) << key;
    EXPECT_EQ(child->QualifiedName(), key);
    EXPECT_NE(child, top->Controls().Items(key));
  }
  // The top's own parent has no copy: the copy stays without one, with a warning.
  auto* parent = rtl::Create<TDupHolder>(Root.get());
  top->SetParent(parent);
  rtl::TOwned<TNorvaleDuplicator> second(rtl::Create<TNorvaleDuplicator>());
  auto* loose = dynamic_cast<fmx::TFmxObject*>(second->Duplicate(top, Other.get(), {}));
  EXPECT_EQ(loose->Parent(), nullptr);
  EXPECT_TRUE(Log.Contains("<WARNING> failed to resolve parent object - duplicated object not found for TDupHolder."));
}

// A mesh with a material source of its own (a child), copied with materials ignored, and
// the two freed in either order.
class TDuplicatorMaterialTest : public TDuplicatorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TDuplicatorMaterialTest, ACopySharesItsSourcesChildMaterialSourceUntilItIsFreed) {
  // true frees the source mesh first and false frees the copy first; the instantiation names these
  // SourceFirst and CopyFirst.
  const bool sourceFirst = GetParam();
  auto* mesh = rtl::Create<TNorvaleMesh>(Root.get());
  auto* material = rtl::Create<fmx::TMaterialSource>(mesh);
  material->SetParent(mesh);
  mesh->SetMaterialSource(material);
  // With dfIgnoreMaterials, the material source's class is not copied. The duplicator maps the
  // material to itself, so the copy points at the source's material and owns nothing.
  auto* copy = dynamic_cast<TNorvaleMesh*>(Copy(mesh, Other.get(), {TDuplicationFlag::dfIgnoreMaterials}));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->MaterialSource(), material);
  EXPECT_EQ(Duplicator->CopyOf(material), material);
  EXPECT_TRUE(Log.Contains("<WARNING> [RawDuplicate] Class ignored for duplication TMaterialSource"));
  EXPECT_EQ(copy->ComponentCount(), 0);
  if (sourceFirst) {
    // Freeing the mesh frees the material it owns. The copy only references that material, so its
    // MaterialSource must be cleared.
    mesh->Free();
    // The material source went with its mesh; the copy was told.
    EXPECT_EQ(copy->MaterialSource(), nullptr);
    copy->Free();
  } else {
    // Freeing the copy leaves the source's material in place.
    copy->Free();
    EXPECT_EQ(mesh->MaterialSource(), material);
    mesh->Free();
  }
}

INSTANTIATE_TEST_SUITE_P(FreeOrder, TDuplicatorMaterialTest, ::testing::Values(true, false),
                         [](const auto& AInfo) { return AInfo.param ? "SourceFirst" : "CopyFirst"; });

// Here Root owns the material, not the mesh, so copying leaves it shared; freeing it clears the
// reference in both the source and the copy.
TEST_F(TDuplicatorTest, AFormOwnedMaterialSourceStaysShared) {
  auto* material = rtl::Create<fmx::TMaterialSource>(Root.get());
  auto* mesh = rtl::Create<TNorvaleMesh>(Root.get());
  mesh->SetMaterialSource(material);
  auto* copy = dynamic_cast<TNorvaleMesh*>(mesh->Duplicate(Other.get(), false));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->MaterialSource(), material);
  material->Free();
  EXPECT_EQ(copy->MaterialSource(), nullptr);
  EXPECT_EQ(mesh->MaterialSource(), nullptr);
}

// A definition a control frees with itself is shared by its copies and freed once, by the
// last of them; the one the copy's constructor made is freed when it is replaced.
class TDuplicatorDefinitionTest : public TDuplicatorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TDuplicatorDefinitionTest, AnOwnDefinitionIsFreedByTheLastHolder) {
  const bool sourceFirst = GetParam();
  // GDefsFreed is global, so each parameter run restarts it from zero.
  GDefsFreed = 0;
  auto* source = rtl::Create<TDupPrimitive>(Root.get());
  // The copy's constructor makes definition one, which is freed when the copy takes the source's
  // (count 1). The second copy frees its own the same way (count 2). Freeing any holder but the
  // last frees nothing; the last one frees the shared definition (count 3).
  auto* copy = dynamic_cast<TDupPrimitive*>(source->Duplicate(Other.get(), false));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Def(), source->Def());
  EXPECT_EQ(GDefsFreed, 1);  // the copy's own
  auto* second = dynamic_cast<TDupPrimitive*>(copy->Duplicate(Other.get(), false));
  EXPECT_EQ(second->Def(), source->Def());
  EXPECT_EQ(GDefsFreed, 2);
  auto* def = dynamic_cast<TMeshDef*>(source->Def());
  ASSERT_NE(def, nullptr);
  (sourceFirst ? static_cast<rtl::TComponent*>(source) : copy)->Free();
  EXPECT_EQ(GDefsFreed, 2);
  EXPECT_EQ(second->Def(), static_cast<TCustomDef*>(def));
  EXPECT_EQ(def->GetOwnerRef(), nullptr);  // still there
  second->Free();
  EXPECT_EQ(GDefsFreed, 2);
  (sourceFirst ? static_cast<rtl::TComponent*>(copy) : source)->Free();
  EXPECT_EQ(GDefsFreed, 3);
}

// Lights and cameras report a standalone definition. Each copy is expected to share its source's
// definition and keep it alive, whichever side is freed first.
TEST_P(TDuplicatorDefinitionTest, AStandaloneLightsAndCamerasDefinitionIsShared) {
  const bool sourceFirst = GetParam();
  auto* light = rtl::Create<TNorvaleLight>(Root.get());
  auto* camera = rtl::Create<TNorvaleCamera>(Root.get());
  ASSERT_TRUE(light->DefIsStandalone() && camera->DefIsStandalone());
  auto* lightCopy = dynamic_cast<TNorvaleLight*>(Copy(light, Other.get()));
  auto* cameraCopy = dynamic_cast<TNorvaleCamera*>(Copy(camera, Other.get()));
  ASSERT_TRUE(lightCopy && cameraCopy);
  EXPECT_EQ(lightCopy->Def(), light->Def());
  EXPECT_EQ(cameraCopy->Def(), camera->Def());
  if (sourceFirst) {
    light->Free();
    camera->Free();
    // Still alive: the copies hold them.
    EXPECT_EQ(lightCopy->Def()->GetOwnerRef(), nullptr);
    EXPECT_EQ(cameraCopy->Def()->GetOwnerRef(), nullptr);
    lightCopy->Free();
    cameraCopy->Free();
  } else {
    lightCopy->Free();
    cameraCopy->Free();
    EXPECT_EQ(light->Def()->GetOwnerRef(), nullptr);
    EXPECT_EQ(camera->Def()->GetOwnerRef(), nullptr);
    light->Free();
    camera->Free();
  }
}

INSTANTIATE_TEST_SUITE_P(FreeOrder, TDuplicatorDefinitionTest, ::testing::Values(true, false),
                         [](const auto& AInfo) { return AInfo.param ? "SourceFirst" : "CopyFirst"; });

// The search starts at the component given, so root itself matches TComponent. It goes down
// through owned components, reaching the manager and the mesh under holder. Matching is on the
// exact class, so TDupPrimitive does not count for TNorvaleMesh, and a null root gives null.
TEST(DuplicatorRoutines, FindComponentByExactClassSkipsDescendants) {
  rtl::TOwned<rtl::TComponent> root(rtl::Create<rtl::TComponent>(nullptr));
  auto* holder = rtl::Create<TDupManaged>(root.get());
  auto* mesh = rtl::Create<TDupPrimitive>(holder);
  EXPECT_EQ(FindComponentByExactClass(root.get(), TDupManager::StaticClass()), holder->FManager);
  EXPECT_EQ(FindComponentByExactClass(root.get(), TDupPrimitive::StaticClass()), mesh);
  EXPECT_EQ(FindComponentByExactClass(root.get(), TNorvaleMesh::StaticClass()), nullptr);
  EXPECT_EQ(FindComponentByExactClass(root.get(), rtl::TComponent::StaticClass()), root.get());
  EXPECT_EQ(FindComponentByExactClass(nullptr, rtl::TComponent::StaticClass()), nullptr);
}
