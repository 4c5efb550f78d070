// Material behaviours: the hooks an item runs, in order, when a behaviour is attached, set
// again, replaced, cleared or its item deleted; the item's uniform block (taken, kept,
// replaced, freed, and on the GL context registered with the material's program and pushed
// to the GPU); removal notification; assignment; definitions; streaming registration.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "MaterialTestSupport.h"
#include "common/TestSupport.h"
#include "Norvale.Context.Backend.h"
#include "Norvale.Context.Shader.h"
#include "Norvale.Material.Behaviour.h"
#include "context/GLEnvironment.h"

using namespace Norvale;
using fmx::TContextShaderKind;

namespace {

// Anything other than VertexShader is named PixelShader, so the fragment stage logs as
// PixelShader.
const char* StageName(TContextShaderKind AKind) {
  return AKind == TContextShaderKind::VertexShader ? "VertexShader" : "PixelShader";
}

// Records every hook it runs as "<name>:<hook>". With AddBlock it declares a uniform block
// of its own in the fragment stage while it is attached.
class TRecordingBehaviour : public TNorvaleMaterialBehaviour {
 public:
  // ALog must outlive the behaviour, because every hook appends to it through FLog.
  TRecordingBehaviour(rtl::TComponent* AOwner, const std::string& AName, std::vector<std::string>& ALog)
      : TNorvaleMaterialBehaviour(AOwner), FLog(&ALog) {
    SetName(AName);
    // The attach and detach events are recorded with their sender; the tests expect the sender to
    // be the material.
    OnAttached = [this](rtl::TObject* ASender) { Record("attached", ASender); };
    OnDetached = [this](rtl::TObject* ASender) { Record("detached", ASender); };
  }

  bool Answer = true;  // what the register hook answers
  bool AddBlock = false;
  // The 16 bytes copied into each block the register hook makes; UBOSize then reads 16, and the
  // GPU reads back these four floats.
  float Tint[4] = {0.25f, 0.5f, 0.75f, 1.0f};
  std::vector<void*> Blocks;  // the blocks handed out
  rtl::TObject* LastSender = nullptr;

  void Apply(fmx::TMaterial*, fmx::TContext3D*, TNorvaleMaterialBehaviourItem*) override { Record("apply"); }

 protected:
  // Each time it answers true it mallocs a fresh copy of Tint, so every call yields a new address
  // and the item replaces its old block. The name matches the block id declared in
  // DoOnCreateShader.
  bool DoOnRegisterUniformBuffer(std::string& AName, void*& AUBO, Integer& AUBOSize) override {
    Record("register");
    if (!Answer) return false;
    AName = "BehaviourData";
    AUBO = std::malloc(sizeof(Tint));
    std::memcpy(AUBO, Tint, sizeof(Tint));
    AUBOSize = sizeof(Tint);
    Blocks.push_back(AUBO);
    return true;
  }
  // The base call is what sets Initialized, as ApplyInitialisesABehaviourOnce checks.
  void DoOnInitializeUniformBuffer(fmx::TMaterial* AMaterial, bool& AInitialized) override {
    Record("initialize");
    TNorvaleMaterialBehaviour::DoOnInitializeUniformBuffer(AMaterial, AInitialized);
  }
  void DoOnCreateShader(TNorvaleNodeBuilder* ABuilder, TContextShaderKind AKind) override {
    Record(std::string("create ") + StageName(AKind));
    if (!AddBlock || AKind != TContextShaderKind::PixelShader) return;
    // The block carries the behaviour's reference id, so DoOnRemoveShader can find it again among
    // the uniforms.
    auto* block = rtl::Create<TNorvaleGLSLUBO>(ABuilder, GetReferenceID());
    block->SetId("BehaviourData");
    // One vec4, the same 16 bytes as Tint.
    block->AddDeclaration("_Tint", TNorvaleShaderNodeVariableType::stVec4);
    ABuilder->Globals()->Uniforms()->Add(block);
  }
  void DoOnUpdateShader(TNorvaleNodeBuilder*, TContextShaderKind AKind) override {
    Record(std::string("update ") + StageName(AKind));
  }
  void DoOnRemoveShader(TNorvaleNodeBuilder* ABuilder, TContextShaderKind AKind) override {
    Record(std::string("remove ") + StageName(AKind));
    // Finds the block by class and reference id. It returns -1 when no block was added, with
    // AddBlock false or in the vertex stage, and then nothing is deleted.
    TNorvaleUniformsNode* uniforms = ABuilder->Globals()->Uniforms();
    const Integer index = uniforms->IndexOfReference(TNorvaleGLSLUBO::StaticClass(), GetReferenceID());
    if (index >= 0) uniforms->Delete(index);
  }

 private:
  // Prefixes the behaviour's name, so Glow and Other can be told apart in one log; LastSender
  // changes only when a sender is given.
  void Record(const std::string& AHook, rtl::TObject* ASender = nullptr) {
    FLog->push_back(Name() + ":" + AHook);
    if (ASender) LastSender = ASender;
  }
  std::vector<std::string>* FLog;
};

using TLog = std::vector<std::string>;

class MaterialBehaviour : public ::testing::Test {
 protected:
  MaterialBehaviour() {
    // A source with no owner; the fixture frees it.
    Source.reset(rtl::Create<TNorvaleDefaultMaterialSource>(static_cast<rtl::TComponent*>(nullptr)));
    Source->SetName("Source");
    Glow.reset(new TRecordingBehaviour(nullptr, "Glow", Log));
    Glow->AfterConstruction();
    Other.reset(new TRecordingBehaviour(nullptr, "Other", Log));
    Other->AfterConstruction();
  }
  TNorvaleDefaultMaterial* Material() const { return Source->DefaultMaterial(); }
  // The default material's behaviour collection; behaviours are attached to it through the source.
  TNorvaleMaterialBehaviourCollection* Items() const { return Material()->Behaviours(); }
  // Attaches Glow and clears the record of it.
  TNorvaleMaterialBehaviourItem* AttachGlow() {
    // Index 0 is Glow's item only while nothing else is attached.
    Source->AttachMaterialBehaviour(Glow.get());
    Log.clear();
    return Items()->Items(0);
  }

  // Declared first and so freed last: hooks that run while the behaviours and the source go still
  // have a log to write to.
  TLog Log;
  // Declared before the source: freed after it.
  rtl::TOwned<TRecordingBehaviour> Glow;
  rtl::TOwned<TRecordingBehaviour> Other;
  rtl::TOwned<TNorvaleDefaultMaterialSource> Source;
};

}  // namespace

TEST_F(MaterialBehaviour, AttachRunsTheCreateHooksThenRebuilds) {
  ASSERT_NE(Material(), nullptr);
  EXPECT_EQ(Items()->Material(), Material());
  int changes = 0;
  // Counts OnChange calls during the attach.
  Material()->OnChange = [&](rtl::TObject*) { ++changes; };
  Source->AttachMaterialBehaviour(Glow.get());
  // Create hooks for both stages, then the attached event, then the update hooks of the rebuild.
  EXPECT_EQ(Log, (TLog{"Glow:create VertexShader", "Glow:create PixelShader", "Glow:attached",
                       "Glow:update VertexShader", "Glow:update PixelShader"}));
  EXPECT_EQ(Glow->LastSender, Material());
  // One change event for the whole attach.
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(Material()->NeedsShaderUpdate());
  ASSERT_EQ(Items()->Count(), 1);
  // The display name is the source's name and the behaviour's name joined by an underscore.
  EXPECT_EQ(Items()->Items(0)->DisplayName(), "Source_Glow");
  EXPECT_EQ(Items()->Items(0)->Behaviour(), Glow.get());
  EXPECT_TRUE(Source->MaterialBehaviourAttached(Glow.get()));
  EXPECT_EQ(Source->IndexOfMaterialBehaviour(Glow.get()), 0);
  EXPECT_EQ(Source->IndexOfMaterialBehaviour(Other.get()), -1);
  // Attached already: nothing.
  Log.clear();
  // Attaching a behaviour that is already attached adds no item and runs no hook.
  Source->AttachMaterialBehaviour(Glow.get());
  EXPECT_TRUE(Log.empty());
  EXPECT_EQ(Items()->Count(), 1);
  // Every later rebuild runs the update hooks.
  Material()->SetUseLighting(true);
  // A setting that rebuilds the shaders runs only the update hooks, without create or attached.
  EXPECT_EQ(Log, (TLog{"Glow:update VertexShader", "Glow:update PixelShader"}));
}

TEST_F(MaterialBehaviour, SettingTheSameBehaviourAgainRunsNoRemoveHooks) {
  TNorvaleMaterialBehaviourItem* item = AttachGlow();
  // Setting the item's own behaviour again skips the remove and detached hooks, but create,
  // attached and both update hooks all run again.
  item->SetBehaviour(Glow.get());
  EXPECT_EQ(Log, (TLog{"Glow:create VertexShader", "Glow:create PixelShader", "Glow:attached",
                       "Glow:update VertexShader", "Glow:update PixelShader"}));
}

TEST_F(MaterialBehaviour, ClearingTheBehaviourRunsTheRemoveHooks) {
  TNorvaleMaterialBehaviourItem* item = AttachGlow();
  int changes = 0;
  Material()->OnChange = [&](rtl::TObject*) { ++changes; };
  // Removal hooks for both stages, then detached, with no update hooks after.
  item->SetBehaviour(nullptr);
  EXPECT_EQ(Log, (TLog{"Glow:remove VertexShader", "Glow:remove PixelShader", "Glow:detached"}));
  EXPECT_EQ(Glow->LastSender, Material());
  EXPECT_EQ(item->Behaviour(), nullptr);
  EXPECT_EQ(changes, 1) << "the shaders are rebuilt";
}

TEST_F(MaterialBehaviour, ReplacingTheBehaviour) {
  TNorvaleMaterialBehaviourItem* item = AttachGlow();
  // The old behaviour is removed and detached first, then the new one is created, attached and
  // updated; Glow gets no update hooks.
  item->SetBehaviour(Other.get());
  EXPECT_EQ(Log, (TLog{"Glow:remove VertexShader", "Glow:remove PixelShader", "Glow:detached",
                       "Other:create VertexShader", "Other:create PixelShader", "Other:attached",
                       "Other:update VertexShader", "Other:update PixelShader"}));
  EXPECT_EQ(item->Behaviour(), Other.get());
}

TEST_F(MaterialBehaviour, DeletingTheItemRunsNoHooks) {
  TNorvaleMaterialBehaviourItem* item = AttachGlow();
  // Gives the item a block, so detaching has one to free.
  item->OnRegisterUniformBuffer(Material(), nullptr, nullptr);
  ASSERT_NE(item->UBO(), nullptr);
  Log.clear();
  Source->DetachMaterialBehaviour(Glow.get());  // frees the item and its block
  EXPECT_TRUE(Log.empty());
  EXPECT_EQ(Items()->Count(), 0);
  EXPECT_FALSE(Source->MaterialBehaviourAttached(Glow.get()));
  Source->DetachMaterialBehaviour(Glow.get());  // not attached: nothing
  Source->AttachMaterialBehaviour(Glow.get());
  Source->AttachMaterialBehaviour(Other.get());
  Log.clear();
  // Clearing every item runs no hooks either.
  Source->ClearMaterialsBehaviours();
  EXPECT_TRUE(Log.empty());
  EXPECT_EQ(Items()->Count(), 0);
}

TEST_F(MaterialBehaviour, ASetterWithoutAMaterialStoresNothing) {
  // A collection with no material: SetBehaviour leaves its item empty.
  rtl::TOwned<TNorvaleMaterialBehaviourCollection> loose(rtl::Create<TNorvaleMaterialBehaviourCollection>());
  TNorvaleMaterialBehaviourItem* item = loose->Add();
  item->SetBehaviour(Glow.get());
  EXPECT_EQ(item->Behaviour(), nullptr);
  // Items of a plain owned collection store no behaviour either.
  rtl::TOwned<rtl::TOwnedCollection> plain(rtl::Create<rtl::TOwnedCollection>(
      static_cast<rtl::TPersistent*>(nullptr), TNorvaleMaterialBehaviourItem::StaticClass()));
  auto* plainItem = static_cast<TNorvaleMaterialBehaviourItem*>(plain->Add());
  plainItem->SetBehaviour(Glow.get());
  EXPECT_EQ(plainItem->Behaviour(), nullptr);
  EXPECT_TRUE(Log.empty());

  // Another material class: the invalid cast, before anything changes.
  fmx::TColorMaterial colour;
  // A colour material is the wrong class: SetBehaviour raises EInvalidCast before it stores
  // anything or runs a hook.
  loose->SetMaterial(&colour);
  EXPECT_THROW(item->SetBehaviour(Glow.get()), rtl::EInvalidCast);
  EXPECT_EQ(item->Behaviour(), nullptr);
  EXPECT_TRUE(Log.empty());
}

TEST_F(MaterialBehaviour, AbstractHooksRaise) {
  // The base class, with none of its hooks overridden.
  rtl::TOwned<TNorvaleMaterialBehaviour> plain(rtl::Create<TNorvaleMaterialBehaviour>(static_cast<rtl::TComponent*>(nullptr)));
  TNorvaleMaterialBehaviourItem* item = AttachGlow();
  // Glow's removal runs in full before plain's create hook raises.
  EXPECT_THROW(item->SetBehaviour(plain.get()), EAbstractError);
  EXPECT_EQ(Log, (TLog{"Glow:remove VertexShader", "Glow:remove PixelShader", "Glow:detached"}));
  EXPECT_EQ(item->Behaviour(), plain.get()) << "stored before its create hook failed";
  // An empty item: only the create hook runs, and it raises.
  TNorvaleMaterialBehaviourItem* second = Items()->Add();
  EXPECT_THROW(second->SetBehaviour(plain.get()), EAbstractError);
  EXPECT_EQ(second->Behaviour(), plain.get());
  // Apply initialises first, then reaches the abstract apply and raises.
  EXPECT_THROW(second->Apply(Material(), nullptr), EAbstractError);
  EXPECT_TRUE(plain->Initialized()) << "the base initialisation ran before the abstract apply";
  EXPECT_THROW(second->OnRegisterUniformBuffer(Material(), nullptr, nullptr), EAbstractError);
  EXPECT_THROW(second->OnUpdateShader(Material()->VertexShaderNode(), TContextShaderKind::VertexShader), EAbstractError);
  // The items are dropped while plain still exists; plain is freed when the test returns, before
  // the fixture's source.
  Items()->Clear();
}

TEST_F(MaterialBehaviour, TheUniformBlock) {
  TNorvaleMaterialBehaviourItem* item = AttachGlow();
  // With a null context and program, the block is taken onto the item only.
  item->OnRegisterUniformBuffer(Material(), nullptr, nullptr);
  ASSERT_EQ(Glow->Blocks.size(), 1u);
  EXPECT_EQ(item->UBO(), Glow->Blocks[0]);
  // 16 bytes, Tint's four floats.
  EXPECT_EQ(item->UBOSize(), 16);
  EXPECT_EQ(static_cast<const float*>(item->UBO())[2], 0.75f);
  // A register hook answering False keeps the block.
  Glow->Answer = false;
  item->OnRegisterUniformBuffer(Material(), nullptr, nullptr);
  EXPECT_EQ(item->UBO(), Glow->Blocks[0]);
  EXPECT_EQ(item->UBOSize(), 16);
  // The same block again changes nothing; a new one replaces (and frees) the old one.
  item->SetUBO(item->UBO(), 99);
  // The same pointer with another size is ignored, so the size stays 16.
  EXPECT_EQ(item->UBOSize(), 16);
  Glow->Answer = true;
  // A new block replaces the first, which the item frees.
  item->OnRegisterUniformBuffer(Material(), nullptr, nullptr);
  ASSERT_EQ(Glow->Blocks.size(), 2u);
  EXPECT_EQ(item->UBO(), Glow->Blocks[1]);
  // Null with size 0 drops the block and frees it.
  item->SetUBO(nullptr, 0);
  EXPECT_EQ(item->UBO(), nullptr);
  EXPECT_EQ(item->UBOSize(), 0);
  // A block of size 0 is still freed when replaced.
  item->SetUBO(std::malloc(1), 0);
  // The 1-byte block was set with size 0, and clearing still frees it.
  item->SetUBO(nullptr, 0);
  // Without a behaviour nothing is asked.
  Log.clear();
  // With the behaviour cleared, register, Apply and update ask nothing of it.
  item->SetBehaviour(nullptr);
  Log.clear();
  item->OnRegisterUniformBuffer(Material(), nullptr, nullptr);
  item->Apply(Material(), nullptr);
  item->OnUpdateShader(Material()->VertexShaderNode(), TContextShaderKind::VertexShader);
  EXPECT_TRUE(Log.empty());
}

TEST_F(MaterialBehaviour, ApplyInitialisesABehaviourOnce) {
  TNorvaleMaterialBehaviourItem* item = AttachGlow();
  // Not initialised until the first Apply.
  EXPECT_FALSE(Glow->Initialized());
  item->Apply(Material(), nullptr);
  // The first Apply runs initialize, then apply.
  EXPECT_EQ(Log, (TLog{"Glow:initialize", "Glow:apply"}));
  EXPECT_TRUE(Glow->Initialized());
  // Another material's item pointing at the same behaviour: no second initialisation.
  rtl::TOwned<TNorvaleDefaultMaterialSource> second(
      rtl::Create<TNorvaleDefaultMaterialSource>(static_cast<rtl::TComponent*>(nullptr)));
  // The same behaviour attached to a second material's item.
  second->AttachMaterialBehaviour(Glow.get());
  Log.clear();
  second->Behaviours()->Items(0)->Apply(second->Material(), nullptr);
  item->Apply(Material(), nullptr);
  // Initialized lives on the behaviour, so neither item initialises it again.
  EXPECT_EQ(Log, (TLog{"Glow:apply", "Glow:apply"}));
  // The second source goes before Glow is freed.
  second.reset();
}

TEST_F(MaterialBehaviour, AssignCopiesNameAndBehaviourButNotTheBlock) {
  TNorvaleMaterialBehaviourItem* item = AttachGlow();
  item->OnRegisterUniformBuffer(Material(), nullptr, nullptr);
  Log.clear();
  TNorvaleMaterialBehaviourItem* copy = Items()->Add();
  // Assign copies the name and the behaviour without running hooks, and leaves the copy without a
  // block.
  copy->Assign(item);
  EXPECT_EQ(copy->DisplayName(), "Source_Glow");
  EXPECT_EQ(copy->Behaviour(), Glow.get());
  EXPECT_EQ(copy->UBO(), nullptr);
  EXPECT_EQ(copy->UBOSize(), 0);
  EXPECT_TRUE(Log.empty()) << "no hooks";
  rtl::TOwned<rtl::TOwnedCollection> plain(
      rtl::Create<rtl::TOwnedCollection>(static_cast<rtl::TPersistent*>(nullptr), rtl::TCollectionItem::StaticClass()));
  // Assigning into a plain collection item raises EConvertError.
  EXPECT_THROW(plain->Add()->Assign(item), rtl::EConvertError);

  // The material's collection setter assigns into its own collection.
  rtl::TOwned<TNorvaleDefaultMaterialSource> second(
      rtl::Create<TNorvaleDefaultMaterialSource>(static_cast<rtl::TComponent*>(nullptr)));
  // SetBehaviours assigns, so the second material gets its own two items (the original and its
  // copy), tied to its own material.
  second->DefaultMaterial()->SetBehaviours(Items());
  ASSERT_EQ(second->Behaviours()->Count(), 2);
  EXPECT_EQ(second->Behaviours()->Items(1)->Behaviour(), Glow.get());
  EXPECT_EQ(second->Behaviours()->Material(), second->Material());
  EXPECT_TRUE(Log.empty());
}

TEST_F(MaterialBehaviour, RemovalNotificationClearsTheItems) {
  TNorvaleMaterialBehaviourItem* item = AttachGlow();
  // Removal of another component leaves the item alone and so does insertion of Glow; only removal
  // of Glow clears it.
  Items()->Notification(Other.get(), rtl::opRemove);
  EXPECT_EQ(item->Behaviour(), Glow.get());
  Items()->Notification(Glow.get(), rtl::opInsert);
  EXPECT_EQ(item->Behaviour(), Glow.get());
  Items()->Notification(Glow.get(), rtl::opRemove);
  EXPECT_EQ(item->Behaviour(), nullptr);
  EXPECT_TRUE(Log.empty()) << "neither hooks nor events";
}

// A behaviour owned elsewhere (by the form that owns the source too) is freed: the
// source forwards the removal to its material's items.
TEST(MaterialBehaviourOwnedElsewhere, FreeingItClearsTheItemsThroughTheSource) {
  TLog log;
  rtl::TOwned<rtl::TComponent> form(rtl::Create<rtl::TComponent>(static_cast<rtl::TComponent*>(nullptr)));
  // The form owns both the source and the behaviour.
  auto* source = rtl::Create<TNorvaleDefaultMaterialSource>(form.get());
  source->SetName("Source");
  auto* behaviour = new TRecordingBehaviour(form.get(), "Glow", log);
  behaviour->AfterConstruction();
  source->AttachMaterialBehaviour(behaviour);
  TNorvaleMaterialBehaviourItem* item = source->Behaviours()->Items(0);
  ASSERT_EQ(item->Behaviour(), behaviour);
  log.clear();
  // The item is cleared quietly, with no detached event or remove hooks.
  behaviour->Free();
  EXPECT_EQ(item->Behaviour(), nullptr);
  EXPECT_TRUE(log.empty());
  form.reset();  // frees the source with its material
}

TEST(MaterialBehaviourIdentity, UniqueIDAndDefinitions) {
  rtl::TOwned<TNorvaleMaterialBehaviour> a(rtl::Create<TNorvaleMaterialBehaviour>(static_cast<rtl::TComponent*>(nullptr)));
  rtl::TOwned<TNorvaleMaterialBehaviour> b(rtl::Create<TNorvaleMaterialBehaviour>(static_cast<rtl::TComponent*>(nullptr)));
  // A braced GUID layout, different for each behaviour.
  EXPECT_TRUE(nvtest::FitsPattern(a->UniqueID(), "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}")) << a->UniqueID();
  EXPECT_NE(a->UniqueID(), b->UniqueID());
  EXPECT_EQ(a->Def(), nullptr);
  EXPECT_FALSE(a->Initialized());
  // The reference id is the object's address, which DoOnCreateShader and DoOnRemoveShader use to
  // tag and find the block.
  EXPECT_EQ(a->GetReferenceID(), reinterpret_cast<NativeUInt>(a.get()));

  rtl::TOwned<TMaterialBehaviourDef> def(rtl::Create<TMaterialBehaviourDef>());
  // Storing copies UniqueID into the definition's Id.
  a->StoreToDefinition(def.get());
  EXPECT_EQ(def->Id(), a->UniqueID());
  def->SetId("{00000000-0000-0000-0000-000000000001}");
  // Loading takes the id back but leaves Def unset.
  b->LoadFromDefinition(def.get());
  EXPECT_EQ(b->UniqueID(), "{00000000-0000-0000-0000-000000000001}");
  EXPECT_EQ(b->Def(), nullptr) << "loading does not set the definition";

  rtl::TOwned<TBehaviourDef> other(rtl::Create<TBehaviourDef>());
  // A TBehaviourDef that is not a TMaterialBehaviourDef, or a null definition, raises EInvalidCast
  // on load and on store.
  EXPECT_THROW(a->LoadFromDefinition(other.get()), rtl::EInvalidCast);
  EXPECT_THROW(a->StoreToDefinition(other.get()), rtl::EInvalidCast);
  EXPECT_THROW(a->LoadFromDefinition(nullptr), rtl::EInvalidCast);
}

TEST(MaterialBehaviourIdentity, RegisteredForStreaming) {
  // Found both by its bare name and by its unit-qualified name.
  EXPECT_EQ(rtl::GetClass("TNorvaleMaterialBehaviour"), TNorvaleMaterialBehaviour::StaticClass());
  EXPECT_EQ(rtl::GetClass("Norvale.Material.Behaviour.TNorvaleMaterialBehaviour"),
            TNorvaleMaterialBehaviour::StaticClass());
  EXPECT_TRUE(rtl::IsPublishedProp(TNorvaleMaterialBehaviour::StaticClass(), "OnAttached"));
  EXPECT_TRUE(rtl::IsPublishedProp(TNorvaleMaterialBehaviour::StaticClass(), "OnDetached"));
  EXPECT_TRUE(rtl::IsPublishedProp(TNorvaleMaterialBehaviourItem::StaticClass(), "DisplayName"));
  EXPECT_TRUE(rtl::IsPublishedProp(TNorvaleMaterialBehaviourItem::StaticClass(), "Behaviour"));
  // Created from its class found by name.
  rtl::TOwned<rtl::TComponent> made(rtl::CreateComponent(rtl::FindClass("TNorvaleMaterialBehaviour"), nullptr));
  EXPECT_TRUE(rtl::Is<TNorvaleMaterialBehaviour>(made.get()));
}

// --- On the GL context ----------------------------------------------------------------------

namespace {

// The contents of the program's GPU buffer for block AName.
std::vector<float> ReadBack(TShaderProgram& AProgram, const std::string& AName) {
  // Empty when the program has no block of that name or the block has no GPU buffer yet.
  PUniformBufferStruct entry = AProgram.GetUniformBufferByName(AName);
  if (!entry || !entry->Buffer) return {};
  // Size is in bytes, four per float.
  std::vector<float> values(static_cast<std::size_t>(entry->Size / 4));
  // Bind, read the whole buffer, then unbind so later GL calls find no buffer bound there.
  glBindBuffer(GL_UNIFORM_BUFFER, entry->Buffer->Handle());
  glGetBufferSubData(GL_UNIFORM_BUFFER, 0, entry->Size, values.data());
  glBindBuffer(GL_UNIFORM_BUFFER, 0);
  return values;
}

}  // namespace

TEST_F(MaterialBehaviour, APushedBlockReadsBackFromTheGPU) {
  NV_REQUIRE_GL();
  nvtest::TTextureContext ctx;
  // Glow declares its block in the fragment stage when it is attached.
  Glow->AddBlock = true;
  Source->AttachMaterialBehaviour(Glow.get());
  TNorvaleDefaultMaterial* material = Material();
  // The generated fragment source carries the block's declaration.
  ASSERT_NE(Material()->FragmentShaderNode()->ToString().find("uniform BehaviourData{"), std::string::npos);
  // Shaders are registered and made current, so GetCurrentProgram has a program to register blocks
  // with.
  material->RegisterShaders();
  ctx->SetShaders(material->VertexShader(), nullptr, nullptr, nullptr, material->PixelShader());
  TShaderProgram* program = TNorvaleContext::GetCurrentProgram();
  ASSERT_NE(program, nullptr);
  TNorvaleMaterialBehaviourItem* item = Items()->Items(0);

  // Given a program, the item also registers its block there by name, pointing at the item's
  // memory.
  item->OnRegisterUniformBuffer(material, ctx.Get(), program);
  ASSERT_GE(program->IndexOfUniformBuffer("BehaviourData"), 0);
  EXPECT_EQ(program->GetUniformBufferByName("BehaviourData")->Data, item->UBO());
  // Copies each block's data to its GPU buffer; ReadBack then finds Tint's values.
  program->PushUniformBuffers();
  EXPECT_EQ(ReadBack(*program, "BehaviourData"), (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f}));

  // A new block replaces the old one in the program's registry too (which would otherwise
  // keep pointing at the freed block).
  Glow->Tint[0] = 0.125f;
  // Tint was changed before this new block was made, so the readback shows 0.125 first.
  item->OnRegisterUniformBuffer(material, ctx.Get(), program);
  ASSERT_EQ(Glow->Blocks.size(), 2u);
  EXPECT_EQ(program->GetUniformBufferByName("BehaviourData")->Data, Glow->Blocks[1]);
  program->PushUniformBuffers();
  EXPECT_EQ(ReadBack(*program, "BehaviourData"), (std::vector<float>{0.125f, 0.5f, 0.75f, 1.0f}));

  // Letting the block go takes it out of the program.
  item->SetUBO(nullptr, 0);
  // SetUBO(nullptr, 0) removes the block from the program as well as from the item.
  EXPECT_EQ(program->IndexOfUniformBuffer("BehaviourData"), -1);
  program->PushUniformBuffers();

  // Freed with its item while registered: the program forgets it first.
  item->OnRegisterUniformBuffer(material, ctx.Get(), program);
  ASSERT_GE(program->IndexOfUniformBuffer("BehaviourData"), 0);
  // Detaching frees the item with its block, and the program loses the entry at the same time.
  Source->DetachMaterialBehaviour(Glow.get());
  EXPECT_EQ(program->IndexOfUniformBuffer("BehaviourData"), -1);
  program->PushUniformBuffers();
  // None of the pushes raised a GL error, the last one included, made after the block was gone.
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}
