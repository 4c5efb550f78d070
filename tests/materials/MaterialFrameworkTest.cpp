// The framework parts the materials stand on: the material's initialise, change and apply
// hooks, the custom material's shader pair, and the shader manager, where registering a
// name again gives it to the new shader while holders keep the old one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MaterialTestSupport.h"
#include "context/GLEnvironment.h"
#include "fmx/Materials.h"
#include "fmx/Shaders.h"

using namespace fmx;

namespace {

// Records each hook call in Calls, and exposes the protected DoChange and SetShaders through
// Change and Hold.
class TProbeMaterial : public TCustomMaterial {
 public:
  std::vector<std::string> Calls;
  void Change() { DoChange(); }
  // The material co-owns the shaders through the shared pointers. Passing nullptr drops its hold.
  void Hold(std::shared_ptr<TContextShader> AVertex, std::shared_ptr<TContextShader> APixel) {
    SetShaders(std::move(AVertex), std::move(APixel));
  }

 protected:
  void DoInitialize() override { Calls.push_back("initialize"); }
  // Calls the base hook after recording, so that Modified is set and OnChange fires as the test
  // expects.
  void DoChange() override {
    Calls.push_back("change");
    TCustomMaterial::DoChange();
  }
};

TContextShaderSource Source(const std::string& AText) {
  return TContextShaderSource::Create(TContextShaderArch::GLSL, AText, {});
}

}  // namespace

// Creation runs DoInitialize exactly once. Change then sets Modified and fires OnChange once, with
// the material as sender, and SetModified(false) clears the flag. A fresh material has no vertex
// shader.
TEST(FrameworkMaterial, InitialiseAndChangeHooks) {
  rtl::TOwned<TProbeMaterial> material(rtl::Create<TProbeMaterial>());
  EXPECT_EQ(material->Calls, (std::vector<std::string>{"initialize"})) << "once, after construction";
  EXPECT_FALSE(material->Modified());
  int fired = 0;
  material->OnChange = [&](rtl::TObject* ASender) {
    EXPECT_EQ(ASender, material.get());
    ++fired;
  };
  material->Change();
  EXPECT_TRUE(material->Modified());
  EXPECT_EQ(fired, 1);
  material->SetModified(false);
  EXPECT_FALSE(material->Modified());
  EXPECT_EQ(material->GetMaterialProperty(TMaterial::TProperty::ModelViewProjection), "MVPMatrix");
  EXPECT_EQ(material->VertexShader(), nullptr);
}

// Re-registering the name makes the manager return the new shader, while a material that holds the
// old one keeps it.
TEST(FrameworkShaders, RegisteringANameAgainKeepsHeldShadersWhole) {
  TContextShader* first = TShaderManager::RegisterShaderFromData("FrameworkShaders.vs", TContextShaderKind::VertexShader,
                                                                 "", {Source("void main(){}")});
  rtl::TOwned<TProbeMaterial> holder(rtl::Create<TProbeMaterial>());
  holder->Hold(TShaderManager::GetSharedShader("FrameworkShaders.vs"), nullptr);
  EXPECT_EQ(holder->VertexShader(), first);
  TContextShader* second = TShaderManager::RegisterShaderFromData("FrameworkShaders.vs", TContextShaderKind::VertexShader,
                                                                  "", {Source("void main(){ }")});
  EXPECT_NE(second, first);
  EXPECT_EQ(TShaderManager::GetShader("FrameworkShaders.vs"), second);
  EXPECT_EQ(holder->VertexShader(), first);
  EXPECT_EQ(first->Name(), "FrameworkShaders.vs");
  // The first code, "void main(){}", has 13 characters. The second adds a space and has 14, so 13
  // shows the held shader was not overwritten by the re-registration.
  EXPECT_EQ(first->GetSourceByArch(TContextShaderArch::GLSL).Code.size(), 13u) << "the held shader is whole";
  // Drops the material's hold before the name is unregistered.
  holder->Hold(nullptr, nullptr);  // the last holder lets it go
  TShaderManager::UnregisterShader("FrameworkShaders.vs");
  EXPECT_EQ(TShaderManager::GetShader("FrameworkShaders.vs"), nullptr);
  EXPECT_EQ(TShaderManager::GetSharedShader("FrameworkShaders.vs"), nullptr);
  // Unregistering a name that is not registered changes nothing.
  TShaderManager::UnregisterShader("FrameworkShaders.vs");  // unknown: nothing
}

// With no pair, Apply leaves the current program as it was. With a pair, it makes current a
// program whose vertex stage is the held vertex shader's handle.
TEST(FrameworkMaterial, ApplySelectsThePairOnTheContext) {
  NV_REQUIRE_GL();
  nvtest::TTextureContext ctx;
  const char* vertex = "#version 430\nin vec3 a_Position;\nvoid main(){ gl_Position = vec4(a_Position, 1.0); }\n";
  const char* pixel = "#version 430\nout vec4 o_Color;\nvoid main(){ o_Color = vec4(1.0); }\n";
  TShaderManager::RegisterShaderFromData("FrameworkMaterial.vs", TContextShaderKind::VertexShader, "", {Source(vertex)});
  TShaderManager::RegisterShaderFromData("FrameworkMaterial.ps", TContextShaderKind::PixelShader, "", {Source(pixel)});
  rtl::TOwned<TProbeMaterial> material(rtl::Create<TProbeMaterial>());
  // What an earlier case left current (the program cache is process-wide) stays so.
  Norvale::TShaderProgram* const before = Norvale::TNorvaleContext::GetCurrentProgram();
  material->Apply(ctx.Get());  // no pair: nothing
  EXPECT_EQ(Norvale::TNorvaleContext::GetCurrentProgram(), before);
  material->Hold(TShaderManager::GetSharedShader("FrameworkMaterial.vs"),
                 TShaderManager::GetSharedShader("FrameworkMaterial.ps"));
  material->Apply(ctx.Get());
  Norvale::TShaderProgram* program = Norvale::TNorvaleContext::GetCurrentProgram();
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(program->VS(), material->VertexShader()->Handle());
  // Releasing the material drops its holds, so unregistering both names frees the last references
  // to the stages.
  material.reset();
  TShaderManager::UnregisterShader("FrameworkMaterial.vs");
  TShaderManager::UnregisterShader("FrameworkMaterial.ps");
  EXPECT_EQ(Norvale::TNorvaleContext::GetCurrentProgram(), nullptr) << "the program went with its stages";
}
