// A material document read and written back member for member; its normal map is a texture
// asset, which the assets provide.
#include <gtest/gtest.h>

#include <string>

#include "Norvale.AssetsManager.h"
#include "Norvale.DefTypes.h"
#include "rtl/Json.h"
#include "common/TestSupport.h"

using namespace Norvale;
using rtl::TOwned;

using nvtest::ParseObject;

namespace {

// A layered material with every kind of child, written by hand in the document's member order.
const char* const kGoldenMaterial = R"({
  "Type": "Norvale.DefTypes.TMaterialDef", "Id": "Crate", "Type": "TNorvaleLayeredMaterial",
  "Model": "CrateModel", "Kind": 7,
  "UseOpacity": true, "Opacity": 0.5, "DoubleSided": true,
  "Diffuse": "0.5000 0.2500 0.1250 1.0000", "Ambient": "0.3500 0.3500 0.3500 1.0000",
  "Emissive": "0.0000 0.0000 0.0000 1.0000", "Specular": "0.1500 0.1500 0.1500 1.0000",
  "SpecPow": 8.0, "Brightness": 1.5,
  "ReflectionColor": "1.0000 1.0000 1.0000 1.0000", "ReflectionPower": 0.25, "UseReflection": true,
  "RefractionColor": "0.5000 0.5000 1.0000 1.0000", "RefractionPower": 0.0, "UseRefraction": false,
  "Metallic": 0.5, "Roughness": 0.75, "AO": 1.0,
  "UseClipping": false, "Clipping": "0.0000 0.0000 0.0000 0.5000",
  "UseAlphaCutoff": true, "AlphaCutoff": 0.125,
  "ParallaxOcclusionMapping": true, "ParallaxLevels": 32, "NormalIntensity": 2.0,
  "Tonemapping": 5, "TonemappingExposure": 1.25,
  "Textures": [
    {"Type": "Norvale.DefTypes.TTextureDef", "Id": "wood", "Channel": 0, "Flipping": "Vertical",
     "Tiling": "2.0000000 0.5000000", "IsDynamic": false, "IgnoreInArray": true, "Destination": "PixelShader",
     "Sampler": {"Type": "Norvale.DefTypes.TSamplerDef", "Id": "", "Kind": "Texture2D", "InternalFormat": 59,
                 "Format": 4, "DataType": 1, "BorderColor": "0.0000 0.0000 0.0000 0.0000", "MinFilter": "Linear",
                 "MagFilter": "Nearest", "WrapS": "Repeated", "WrapT": "MirroredRepeat", "WrapR": "ClampToEdge"},
     "Asset": {"Type": "Norvale.AssetsManager.TNorvaleTextureAsset", "Id": "{0A0B0C0D-0001-0002-0003-000000000001}",
               "Version": "1.3", "Filename": "wood+grain.png", "Extension": ".png",
               "OriginalFilename": "wood+grain.png"},
     "Extensions": [{"Type": "Norvale.DefTypes.TExtensionDef", "Id": "uv", "Properties": []}]},
    {"Type": "Norvale.DefTypes.TTextureDef", "Id": "normals", "Channel": 4, "Flipping": "",
     "Tiling": "1.0000000 1.0000000", "IsDynamic": true, "IgnoreInArray": false, "Destination": "VertexShader",
     "Sampler": {"Type": "Norvale.DefTypes.TSamplerDef", "Id": "s1", "Kind": "CubeMap", "InternalFormat": 23,
                 "Format": 2, "DataType": 6, "BorderColor": "1.0000 0.0000 0.0000 1.0000", "MinFilter": "Nearest",
                 "MagFilter": "Linear", "WrapS": "Clamp", "WrapT": "ClampToBorder", "WrapR": "Repeated"},
     "Asset": null}
  ],
  "Shaders": [
    {"Type": "Norvale.DefTypes.TShaderDef", "Id": "vs", "Kind": "VertexShader", "Language": "GLSL",
     "SourceCode": "void main()\r\n{\r\n}\r\n"},
    {"Type": "Norvale.DefTypes.TShaderDef", "Id": "fs", "Kind": "PixelShader", "Language": "HLSL",
     "SourceCode": ""}
  ],
  "BehaviourRefs": [
    {"Type": "Norvale.DefTypes.TBehaviourRefDef", "Id": "{11111111-2222-3333-4444-555555555555}", "Name": "Glow",
     "Reference": "{11111111-2222-3333-4444-555555555555}"}
  ],
  "Extensions": [
    {"Type": "Norvale.DefTypes.TExtensionDef", "Id": "physics",
     "Properties": [{"Name": "Friction", "Value": 2.0}, {"Name": "Epsilon", "Value": 0.00001},
                    {"Name": "Layers", "Value": 3}, {"Name": "Tag", "Value": "wood"},
                    {"Name": "Offset", "Value": {"RecordType": "TPoint3D", "Value": [1.0, 2.0, 3.5]}}]}
  ],
  "Materials": [
    {"Type": "Norvale.DefTypes.TMaterialDef", "Id": "Crate.Base", "Type": "", "Model": "CrateModel", "Kind": 9,
     "ShadingModel": 3, "UseTexturing": true, "UseTexture0": false, "UseLighting": true, "UseVertexColor": true,
     "UseSpecular": false, "UseOpacity": false, "Opacity": 1.0, "DoubleSided": false,
     "Diffuse": "0.7500 0.7500 0.7500 1.0000", "Ambient": "0.3500 0.3500 0.3500 1.0000",
     "Emissive": "0.0000 0.0000 0.0000 1.0000", "Specular": "0.1500 0.1500 0.1500 1.0000",
     "SpecPow": 0.5, "Brightness": 1.0, "ReflectionColor": "1.0000 1.0000 1.0000 1.0000", "ReflectionPower": 0.0,
     "UseReflection": false, "RefractionColor": "1.0000 1.0000 1.0000 1.0000", "RefractionPower": 0.0,
     "UseRefraction": false, "Metallic": 1.0, "Roughness": 1.0, "AO": 1.0, "UseClipping": true,
     "Clipping": "0.0000 0.0000 0.0000 0.0000", "UseAlphaCutoff": false, "AlphaCutoff": 0.0,
     "ParallaxOcclusionMapping": false, "ParallaxLevels": 0, "NormalIntensity": 0.0, "Tonemapping": 0,
     "TonemappingExposure": 0.0},
    {"Type": "Norvale.DefTypes.TMaterialDef", "Id": "Crate.Top", "Type": "", "Model": "CrateModel", "Kind": 42,
     "UseOpacity": false, "Opacity": 1.0, "DoubleSided": false,
     "Diffuse": "0.7500 0.7500 0.7500 1.0000", "Ambient": "0.3500 0.3500 0.3500 1.0000",
     "Emissive": "0.0000 0.0000 0.0000 1.0000", "Specular": "0.1500 0.1500 0.1500 1.0000",
     "SpecPow": 0.5, "Brightness": 1.0, "ReflectionColor": "1.0000 1.0000 1.0000 1.0000", "ReflectionPower": 0.0,
     "UseReflection": false, "RefractionColor": "1.0000 1.0000 1.0000 1.0000", "RefractionPower": 0.0,
     "UseRefraction": false, "Metallic": 1.0, "Roughness": 1.0, "AO": 1.0, "UseClipping": false,
     "Clipping": "0.0000 0.0000 0.0000 0.0000", "UseAlphaCutoff": false, "AlphaCutoff": 0.0,
     "ParallaxOcclusionMapping": false, "ParallaxLevels": 16, "NormalIntensity": 0.0, "Tonemapping": 11,
     "TonemappingExposure": 0.0}
  ]
})";

struct MaterialAssetFixture : testing::Test {
  MaterialAssetFixture() {
    model->SetId("CrateModel");
    model->AddNewMaterialBehaviour()->SetId("{11111111-2222-3333-4444-555555555555}");
  }
  // The model owns its materials, so everything created with it as owner is freed with it.
  TOwned<TModelDef> model{rtl::Create<TModelDef>()};
};

TEST_F(MaterialAssetFixture, GoldenMaterialReadsAndWritesBackMemberForMember) {
  auto golden = ParseObject(kGoldenMaterial);
  // Created with an empty Id; FromJSON then gives it the Id "Crate".
  auto* material = rtl::Create<TMaterialDef>(model.get(), "");  // the model's dictionary owns it
  material->FromJSON(model.get(), golden.get());
  // Both trees are formatted with an indent of 2 and compared as text. Member order, nulls and
  // number formatting must therefore match the golden document exactly, for example four decimals
  // in colours and seven in tilings.
  EXPECT_EQ(material->ToJSON()->Format(2), golden->Format(2));

  // Reading the document registers the material in the model under the Id it read.
  EXPECT_EQ(model->GetMaterial("Crate"), material);
  ASSERT_NE(model->GetMaterial("Crate.Base"), nullptr);
  // Each layered child is also registered in the model, in document order.
  EXPECT_EQ(model->GetMaterial("Crate.Base"), material->GetLayeredMaterialByIndex(0));
  EXPECT_EQ(material->GetLayeredMaterial("Crate.Top"), material->GetLayeredMaterialByIndex(1));
  EXPECT_EQ(material->TypeName(), "TNorvaleLayeredMaterial");
  EXPECT_FALSE(material->UseClipping());  // present: read as given, whatever the clipping alpha
  // The stored value 5 reads back as tmReinhard.
  EXPECT_EQ(material->Tonemapping(), TNorvaleTonemapping::tmReinhard);
  EXPECT_EQ(material->GetLayeredMaterialByIndex(1)->Kind(), static_cast<TMaterialDefKind>(42));  // kept as read
  ASSERT_NE(material->GetMaterialBehaviourRefByDisplayName("Glow"), nullptr);
  // The reference resolves to the behaviour the fixture added to the model.
  EXPECT_EQ(material->GetMaterialBehaviourRefByDisplayName("Glow")->Reference(), model->Behaviours()[0]);
  // The "normals" texture sits at channel 4 with a CubeMap sampler, and
  // GetTexture(TColorChannelDef::Normal) returns it. The "wood" texture at channel 0 makes the
  // Diffuse channel exist, while no texture occupies AO.
  EXPECT_EQ(material->GetTexture(TColorChannelDef::Normal)->Sampler()->TextureKind(), TNorvaleTextureKind::CubeMap);
  EXPECT_TRUE(material->TextureChannelExists(TColorChannelDef::Diffuse));
  EXPECT_FALSE(material->TextureChannelExists(TColorChannelDef::AO));
  EXPECT_EQ(material->GetShader(TContextShaderKindEx::PixelShader)->Language(), TShaderLanguage::HLSL);
  // Only the "wood" texture carries an asset, since the other's Asset is null, so the model holds
  // exactly one texture asset.
  EXPECT_EQ(model->TextureAssets().Count(), 1);

  const TExtensionDef* physics = material->GetExtension("physics");
  ASSERT_NE(physics, nullptr);
  // The written form of a number decides its type: 2.0 and 0.00001 read as Double, while 3 without
  // a point reads as Integer.
  EXPECT_EQ(physics->Properties()["Friction"].TypeName(), "Double");
  EXPECT_EQ(physics->Properties()["Friction"].AsExtended(), 2.0);
  EXPECT_EQ(physics->Properties()["Epsilon"].TypeName(), "Double");
  EXPECT_EQ(physics->Properties()["Epsilon"].AsExtended(), 1E-5);
  EXPECT_EQ(physics->Properties()["Layers"].TypeName(), "Integer");
  // The layered material's size is larger than the size of its first child alone.
  EXPECT_GT(material->GetSize(), material->GetLayeredMaterialByIndex(0)->GetSize());
}

}  // namespace
