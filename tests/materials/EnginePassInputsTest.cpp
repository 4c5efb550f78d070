// The default material reading the engine's own custom depth, reflection and refraction
// passes: their kinds are known without any registration by the caller, and the apply
// steps take their texture matrices and depth textures.
#include <gtest/gtest.h>

#include "MaterialTestSupport.h"
#include "Norvale.Controller.Passes.CustomDepth.h"
#include "Norvale.Controller.Passes.Environment.h"
#include "Norvale.Controller.Passes.Reflection.h"
#include "Norvale.Controller.Passes.Refraction.h"
#include "Norvale.Material.Default.h"
#include "context/GLEnvironment.h"

using namespace Norvale;

namespace {

using TSource = rtl::TOwned<TNorvaleDefaultMaterialSource>;

}  // namespace

// Needs no GL context: it only creates the four engine passes under one owner component and asks
// MaterialPassKind for each, so the kinds must come from the pass classes themselves.
TEST(EnginePassInputs, TheEnginesPassClassesAreOfTheirKinds) {
  rtl::TOwned<rtl::TComponent> owner(rtl::Create<rtl::TComponent>(nullptr));
  const struct {
    TNorvaleRenderPassController* Pass;
    TNorvaleMaterialPassKind Kind;
  } cases[] = {
      {rtl::Create<TNorvaleRenderPassCustomDepth>(owner.get(), "depth"), TNorvaleMaterialPassKind::CustomDepth},
      {rtl::Create<TNorvaleRenderPassReflection>(owner.get(), "mirror"), TNorvaleMaterialPassKind::Reflection},
      {rtl::Create<TNorvaleRenderPassRefraction>(owner.get(), "surface"), TNorvaleMaterialPassKind::Refraction},
      {rtl::Create<TNorvaleRenderPassEnvironment>(owner.get(), "env"), TNorvaleMaterialPassKind::Environment},
  };
  // The class name goes into the failure message, so a failing case names its pass.
  for (const auto& c : cases) EXPECT_EQ(MaterialPassKind(c.Pass), c.Kind) << c.Pass->ClassName();
  // Without a renderer the refraction pass has no depth texture.
  EXPECT_EQ(MaterialPassDepthTexture(cases[2].Pass), nullptr);
}

// Each case sets the enabled state of both passes and both powers together, then applies
// reflection and refraction; only a case with the passes enabled and a nonzero power expects the
// matrices to be taken.
TEST(EnginePassInputs, ReflectionAndRefractionGiveTheirTextureMatrices) {
  NV_REQUIRE_GL();
  nvtest::TTextureContext ctx;
  rtl::TOwned<rtl::TComponent> owner(rtl::Create<rtl::TComponent>(nullptr));
  auto* mirror = rtl::Create<TNorvaleRenderPassReflection>(owner.get(), "mirror");
  auto* surface = rtl::Create<TNorvaleRenderPassRefraction>(owner.get(), "surface");
  TSource s(rtl::Create<TNorvaleDefaultMaterialSource>(nullptr));
  TNorvaleDefaultMaterial* m = s->DefaultMaterial();
  s->SetReflections(true);
  s->SetRefractions(true);
  s->SetReflectionPass(mirror);
  s->SetRefractionPass(surface);
  const TNorvaleShaderData& d = m->ShaderData();
  // Case by case: enabled with power 0 and disabled with power 1 both leave the reflect matrix as
  // it was, and only enabled with power 1 takes it.
  const struct {
    bool Enabled;
    float Power;
    bool Taken;
  } cases[] = {{true, 0, false}, {false, 1, false}, {true, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Enabled << " " << c.Power);
    // Applying once before the settings change records the matrix the material holds going into
    // this case, which the else branch compares against; the refract matrix is not checked there.
    m->ApplyReflection(ctx.Get());  // the state before
    const fmx::TMatrix3D before = d.PassData.ReflectTextureMatrix;
    mirror->SetEnabled(c.Enabled);
    surface->SetEnabled(c.Enabled);
    s->SetReflectionPower(c.Power);
    s->SetRefractionPower(c.Power);
    m->ApplyReflection(ctx.Get());
    m->ApplyRefraction(ctx.Get());
    if (c.Taken) {
      // The reflect matrix must be the one the mirror pass gives for the same context with true as
      // its second argument.
      EXPECT_EQ(d.PassData.ReflectTextureMatrix, mirror->GetTextureMatrix(ctx.Get(), true));
      // The refract matrix is checked against the bias matrix alone, not against any matrix from
      // the surface pass.
      EXPECT_EQ(d.PassData.RefractTextureMatrix, PassBiasMatrix());
    } else {
      EXPECT_EQ(d.PassData.ReflectTextureMatrix, before);
    }
  }
}

// The source holds a reference to the depth pass that must be cleared when the pass is freed, so
// GetDepthPass returns null afterwards.
TEST(EnginePassInputs, AFreedDepthPassLeavesTheMaterialWithoutDepthInput) {
  rtl::TOwned<rtl::TComponent> owner(rtl::Create<rtl::TComponent>(nullptr));
  auto* depth = rtl::Create<TNorvaleRenderPassCustomDepth>(owner.get(), "depth");
  TSource s(rtl::Create<TNorvaleDefaultMaterialSource>(nullptr));
  s->SetDepthPass(depth);
  EXPECT_EQ(s->GetDepthPass(), depth);
  depth->Free();
  EXPECT_EQ(s->GetDepthPass(), nullptr);
}

TEST(EnginePassInputs, AnEnvironmentPassGivesTheTransposedBias) {
  NV_REQUIRE_GL();
  nvtest::TTextureContext ctx;
  rtl::TOwned<rtl::TComponent> owner(rtl::Create<rtl::TComponent>(nullptr));
  TSource s(rtl::Create<TNorvaleDefaultMaterialSource>(nullptr));
  s->SetEnvironment(true);
  s->SetEnvironmentPass(rtl::Create<TNorvaleRenderPassEnvironment>(owner.get(), "env"));
  // The environment result lands in the same ReflectTextureMatrix slot the reflection pass fills.
  s->DefaultMaterial()->ApplyEnvironment(ctx.Get());
  // The material's column-form bias, transposed: the passes' bias with its offsets in the last row.
  EXPECT_EQ(s->DefaultMaterial()->ShaderData().PassData.ReflectTextureMatrix, PassBiasMatrix());
}
