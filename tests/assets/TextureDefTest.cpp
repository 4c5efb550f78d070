// Texture and sampler definitions: their text rules, asset resolution with and without a
// package, the flip bookkeeping of GetAssetBitmapInstance, and the texture asset itself.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "Norvale.AssetsManager.h"
#include "Norvale.DefTypes.h"
#include "definitions/CaseLabel.h"
#include "fmx/Bitmaps.h"
#include "rtl/Exceptions.h"
#include "rtl/Json.h"
#include "rtl/Log.h"
#include "rtl/Streams.h"
#include "runtime/TempDir.h"
#include "common/TestSupport.h"

using namespace Norvale;
using rtl::TJSONObject;
using rtl::TOwned;

using nvtest::MessageOf;
using nvtest::ParseObject;

namespace {

// Two distinct asset ids. TexturesOfOneFileShareOneAsset compares GUIDToString of an asset id with
// kGuid1 as text, so these must be in the form GUIDToString gives back.
const char* const kGuid1 = "{0A0B0C0D-0001-0002-0003-000000000001}";
const char* const kGuid2 = "{0A0B0C0D-0001-0002-0003-000000000002}";

// Builds an asset object whose Extension is always ".png". With the default short type name,
// AssetJSON(kGuid1, "a.png") gives
// {"Type":"TNorvaleTextureAsset","Id":"{...}","Filename":"a.png","Extension":".png"}. The loader
// accepts that short name, as the tests that use it show.
std::string AssetJSON(const char* AId, const std::string& AFilename, const char* AType = "TNorvaleTextureAsset") {
  return std::string(R"({"Type":")") + AType + R"(","Id":")" + AId + R"(","Filename":")" + AFilename +
         R"(","Extension":".png"})";
}

// Wraps an asset object in a texture definition with Id "t". AExtra is spliced in directly after
// "Id":"t", so it must begin with a comma, as in the package test. An empty AExtra leaves only
// Type, Id and Asset.
std::string TextureJSON(const std::string& AAsset, const std::string& AExtra = "") {
  return R"({"Type":"Norvale.DefTypes.TTextureDef","Id":"t")" + AExtra + R"(,"Asset":)" + AAsset + "}";
}

// A 2x2 image whose top-left pixel is red and bottom-left pixel blue.
void WriteImage(const std::string& AFilename) {
  // The bitmap is cleared first so the two pixels not set are white. SetPixel takes x then y, so
  // (0, 1) is the bottom-left pixel. A vertical flip therefore brings blue to the top-left, and a
  // horizontal flip moves red to Pixels()[1].
  fmx::TBitmap bitmap(2, 2);
  bitmap.Clear(fmx::claWhite);
  fmx::TBitmapData data;
  // A failing ASSERT returns from this helper only. The calling test goes on, and its later colour
  // checks fail instead.
  ASSERT_TRUE(bitmap.Map(fmx::TMapAccess::Write, data));
  data.SetPixel(0, 0, fmx::claRed);
  data.SetPixel(0, 1, fmx::claBlue);
  // SaveToFile comes after Unmap, so the file holds the pixels written through the map.
  bitmap.Unmap(data);
  bitmap.SaveToFile(AFilename);
}

// Pixels() is read row by row, so index 0 is (0, 0). It is red in the image as written and blue
// once the image is flipped vertically.
fmx::TAlphaColor TopLeft(const fmx::TBitmap& ABitmap) { return fmx::TAlphaColor(ABitmap.Pixels()[0]); }

// --- Samplers ------------------------------------------------------------------------------------

TEST(SamplerDefTest, DefaultsAndRoundTrip) {
  // The expected text fixes every default and the order in which ToJSON writes the members. The
  // numeric formats are compared as stored numbers.
  TSamplerDef sampler;
  EXPECT_EQ(sampler.ToJSON()->ToString(),
            R"({"Type":"Norvale.DefTypes.TSamplerDef","Id":"","Kind":"Texture2D","InternalFormat":59,"Format":4,)"
            R"("DataType":1,"BorderColor":"0.0000 0.0000 0.0000 0.0000","MinFilter":"Linear","MagFilter":"Linear",)"
            R"("WrapS":"ClampToEdge","WrapT":"ClampToEdge","WrapR":"ClampToEdge"})");
  // One member of each kind is changed (kind, format, filter, wrap, colour), so the round trip
  // exercises each reader.
  sampler.SetTextureKind(TNorvaleTextureKind::Array2D);
  sampler.SetInternalFormat(TPixelFormatEx::RGBA32F);
  sampler.SetMagFilter(fmx::TTextureFilter::Nearest);
  sampler.SetWrapR(TNorvaleTextureWrap::MirroredRepeat);
  sampler.SetBorderColor({1, 0.5f, 0, 1});
  TSamplerDef back;
  // The sampler is read with no model. Comparing the two ToJSON texts shows every member survives,
  // including the border colour that is written with four decimals.
  back.FromJSON(nullptr, sampler.ToJSON().get());
  EXPECT_EQ(back.ToJSON()->ToString(), sampler.ToJSON()->ToString());
}

TEST(SamplerDefTest, TextRules) {
  TSamplerDef sampler;
  // Enum names are matched without regard to case ("CUBEMAP", "NEAREST", "REPEATED"). Texts that
  // are no sampler name ("repeat") fall back to ClampToEdge.
  auto doc = ParseObject(R"({"Kind":"CUBEMAP","InternalFormat":300,"Format":-1,"DataType":200,"MinFilter":"NEAREST",)"
                   R"("MagFilter":"bilinear","WrapS":"REPEATED","WrapT":"repeat","WrapR":"clamptoedge"})");
  sampler.FromJSON(nullptr, doc.get());
  EXPECT_EQ(sampler.TextureKind(), TNorvaleTextureKind::CubeMap);
  EXPECT_EQ(static_cast<int>(sampler.InternalFormat()), 255);  // no byte value: no format
  // -1 lies outside a byte just as 300 does, and ends in the same 255.
  EXPECT_EQ(static_cast<int>(sampler.Format()), 255);
  EXPECT_EQ(static_cast<int>(sampler.DataType()), 200);  // kept as read
  EXPECT_EQ(sampler.MinFilter(), fmx::TTextureFilter::Nearest);
  EXPECT_EQ(sampler.MagFilter(), fmx::TTextureFilter::Linear);
  EXPECT_EQ(sampler.WrapS(), TNorvaleTextureWrap::Repeated);
  EXPECT_EQ(sampler.WrapT(), TNorvaleTextureWrap::ClampToEdge);  // the texture-level text is no sampler text
  EXPECT_EQ(sampler.WrapR(), TNorvaleTextureWrap::ClampToEdge);
  // A second read into the same sampler shows which members depend on the first read. An unknown
  // kind "volume" gives Texture2D, an empty MinFilter keeps Nearest, and an absent InternalFormat
  // goes back to its default.
  auto other = ParseObject(R"({"Kind":"volume","MinFilter":""})");
  sampler.FromJSON(nullptr, other.get());
  EXPECT_EQ(sampler.TextureKind(), TNorvaleTextureKind::Texture2D);
  EXPECT_EQ(sampler.MinFilter(), fmx::TTextureFilter::Nearest);  // an empty text keeps it
  EXPECT_EQ(sampler.InternalFormat(), TPixelFormatEx::RGBA8);     // absent: the default again
  // The absent WrapS keeps the value of the first read, unlike the absent InternalFormat.
  EXPECT_EQ(sampler.WrapS(), TNorvaleTextureWrap::Repeated);
}

// --- Texture text rules --------------------------------------------------------------------------

struct TWrapCase {
  // The inside of a JSON object without its braces; the test adds the braces.
  const char* Members;
  // The WrapS the texture must report after reading Members.
  TNorvaleTextureWrap WrapS;
};
// Gives gtest a readable label for each case instead of the raw bytes of the struct.
void PrintTo(const TWrapCase& ACase, std::ostream* AOut) { *AOut << nvtest::CaseLabel(ACase.Members); }

class TextureWrapTest : public testing::TestWithParam<TWrapCase> {};

TEST_P(TextureWrapTest, SamplerWinsOverTheTextureLevel) {
  TMaterialDef material(nullptr, "m");
  TTextureDef texture(&material, TColorChannelDef::Diffuse, nullptr, false);
  // The case text becomes a whole object. It has no "Asset", so only the wrap members matter.
  auto doc = ParseObject(std::string("{") + GetParam().Members + "}");
  texture.FromJSON(nullptr, doc.get());
  EXPECT_EQ(texture.WrapS(), GetParam().WrapS) << GetParam().Members;
}

// At texture level, WrapS takes lower-case texts such as "repeat", "clamp_to_border" and "clamp",
// in any case. The sampler name "Repeated" is not one of them and gives ClampToEdge. A Sampler
// object decides, whichever member comes first, but it reads only sampler names: "clamp_to_border"
// inside it, or an empty Sampler, yields ClampToEdge.
INSTANTIATE_TEST_SUITE_P(
    Wraps, TextureWrapTest,
    testing::Values(TWrapCase{R"("WrapS":"repeat","Sampler":{"WrapS":"MirroredRepeat"})", TNorvaleTextureWrap::MirroredRepeat},
                    TWrapCase{R"("WrapS":"repeat")", TNorvaleTextureWrap::Repeated},
                    TWrapCase{R"("WrapS":"Repeated")", TNorvaleTextureWrap::ClampToEdge},
                    TWrapCase{R"("WrapS":"MIRRORED_REPEAT")", TNorvaleTextureWrap::MirroredRepeat},
                    TWrapCase{R"("WrapS":"clamp_to_border")", TNorvaleTextureWrap::ClampToBorder},
                    TWrapCase{R"("WrapS":"clamp")", TNorvaleTextureWrap::Clamp},
                    TWrapCase{R"("WrapS":"","Sampler":{"WrapS":"clamp_to_border"})", TNorvaleTextureWrap::ClampToEdge},
                    TWrapCase{R"("Sampler":{"WrapS":"ClampToBorder"},"WrapS":"repeat")", TNorvaleTextureWrap::ClampToBorder},
                    TWrapCase{R"("Sampler":{})", TNorvaleTextureWrap::ClampToEdge}));

TEST(TextureDefTest, ConstructedAndReadValues) {
  TMaterialDef material(nullptr, "m");
  // A newly constructed texture flips vertically, tiles (1, 1) and targets the pixel shader.
  TTextureDef texture(&material, TColorChannelDef::Specular, nullptr, false);
  EXPECT_EQ(texture.Flipping(), TTextureFlippings({TTextureFlipping::Vertical}));
  EXPECT_EQ(texture.Tiling(), (fmx::TPointF{1, 1}));
  EXPECT_EQ(texture.Destination(), fmx::TContextShaderKind::PixelShader);
  // The sampler is embedded as its own ToJSON text. With no asset assigned, "Asset" is written as
  // null. The flipping set is written as names.
  EXPECT_EQ(texture.ToJSON()->ToString(),
            R"({"Type":"Norvale.DefTypes.TTextureDef","Id":"","Channel":3,"Flipping":"Vertical",)"
            R"("Tiling":"1.0000000 1.0000000","IsDynamic":false,"IgnoreInArray":false,"Destination":"PixelShader",)"
            R"("Sampler":)" + texture.Sampler()->ToJSON()->ToString() + R"(,"Asset":null})");

  // Channel 99 is kept although no named channel has it, and an empty Tiling keeps (1, 1). A
  // missing "Flipping" clears the set rather than keeping Vertical.
  auto doc = ParseObject(R"({"Id":"t","Channel":99,"Tiling":"","Destination":"VERTEXSHADER","Asset":null})");
  texture.FromJSON(nullptr, doc.get());
  EXPECT_TRUE(texture.Flipping().Empty());  // no "Flipping": the empty set
  EXPECT_EQ(static_cast<int>(texture.Channel()), 99);
  EXPECT_EQ(texture.Tiling(), (fmx::TPointF{1, 1}));
  EXPECT_EQ(texture.Destination(), fmx::TContextShaderKind::VertexShader);
  EXPECT_EQ(texture.AssetRef(), nullptr);

  // Both texts contain Horizontal. The second shows the list is split at commas, spaces and case
  // are ignored, and a repeated name is accepted. "vertex" is no destination name, and the
  // destination goes back to PixelShader instead of keeping VertexShader.
  for (const char* text : {"Horizontal,Vertical", "horizontal, Vertical,Horizontal"}) {
    auto flips = ParseObject(std::string(R"({"Flipping":")") + text + R"(","Destination":"vertex"})");
    texture.FromJSON(nullptr, flips.get());
    EXPECT_EQ(texture.Destination(), fmx::TContextShaderKind::PixelShader);
    EXPECT_TRUE(texture.Flipping().Contains(TTextureFlipping::Horizontal)) << text;
  }

  // Adding the same name twice makes two entries, and GetExtension returns the first.
  // RemoveExtension then takes away one, which leaves a Count of 1.
  texture.AddExtension("a");
  texture.AddExtension("a");
  EXPECT_EQ(texture.GetExtension("a"), (*texture.Extensions())[0]);
  texture.RemoveExtension("a");
  EXPECT_EQ(texture.Extensions()->Count(), 1);
  // The remaining extension is written as an array of objects, each starting with its Type.
  EXPECT_EQ(texture.ToJSON()->GetValue("Extensions")->ToString().substr(0, 9), R"([{"Type":)");
  texture.ClearExtensions();
  EXPECT_EQ(texture.Extensions()->Count(), 0);
}

TEST(TextureDefTest, AssetObjectsOfOtherTypesAreRefused) {
  TMaterialDef material(nullptr, "m");
  TTextureDef texture(&material, TColorChannelDef::Diffuse, nullptr, false);
  // An asset object without "Type" raises before any class is looked up.
  auto untyped = ParseObject(R"({"Asset":{"Id":"x"}})");
  EXPECT_EQ(MessageOf([&] { texture.FromJSON(nullptr, untyped.get()); }), "failed to load asset - type not set");
  // A typed asset of another class raises with that class name. After both failures AssetRef is
  // still null.
  auto other = ParseObject(TextureJSON(AssetJSON(kGuid1, "a.png", "Norvale.AssetsManager.TNorvaleModelAsset")));
  EXPECT_EQ(MessageOf([&] { texture.FromJSON(nullptr, other.get()); }),
            "TextureDef contains a not compatible asset: Norvale.AssetsManager.TNorvaleModelAsset");
  EXPECT_EQ(texture.AssetRef(), nullptr);

  // A texture without a material can't reach a package. Reading an asset raises the same message,
  // so asset resolution asks for the package first.
  TTextureDef loose(nullptr, TColorChannelDef::Diffuse, nullptr, false);
  EXPECT_EQ(MessageOf([&] { loose.GetAssetsPackage(); }), "failed to get package - material of TTextureDef not assigned");
  auto good = ParseObject(TextureJSON(AssetJSON(kGuid1, "a.png")));
  EXPECT_EQ(MessageOf([&] { loose.FromJSON(nullptr, good.get()); }),
            "failed to get package - material of TTextureDef not assigned");
  // A null model gives a null package rather than an exception; only a missing material raises.
  EXPECT_EQ(texture.GetAssetsPackage(), nullptr);  // a material without model has no package
}

// --- Assets without a package --------------------------------------------------------------------

TEST(TextureDefTest, TexturesOfOneFileShareOneAsset) {
  nvtest::TTempDir dir;
  WriteImage(dir.File("wood.png"));
  TModelDef model;
  // The model's file name gives the directory where asset file names are looked up by their bare
  // name.
  model.SetFilename(dir.File("crate.nv3"));
  TMaterialDef* material = rtl::Create<TMaterialDef>(&model, "m");
  TTextureDef* first = material->AddTexture(TColorChannelDef::Diffuse, nullptr, false);
  TTextureDef* second = material->AddTexture(TColorChannelDef::Normal, nullptr, false);
  auto doc1 = ParseObject(TextureJSON(AssetJSON(kGuid1, "wood.png")));
  // Another id and another directory, but the same bare file name as doc1.
  auto doc2 = ParseObject(TextureJSON(AssetJSON(kGuid2, "textures/wood.png")));
  first->FromJSON(&model, doc1.get());
  second->FromJSON(&model, doc2.get());
  ASSERT_NE(first->AssetRef(), nullptr);
  // The second texture reuses the registered asset, matched by file name rather than by id. Only
  // the texture that created the asset owns it.
  EXPECT_EQ(first->AssetRef(), second->AssetRef());
  EXPECT_TRUE(first->IsAssetOwner());
  EXPECT_FALSE(second->IsAssetOwner());
  EXPECT_EQ(model.TextureAssets().Count(), 1);
  auto* asset = dynamic_cast<TNorvaleTextureAsset*>(first->AssetRef());
  EXPECT_TRUE(asset->IsStandalone());
  // OriginalFilename is the file found beside the model. Filename keeps just the bare name, and
  // the id stays that of the first document.
  EXPECT_EQ(asset->OriginalFilename(), dir.File("wood.png"));
  EXPECT_EQ(asset->Filename(), "wood.png");
  EXPECT_EQ(GUIDToString(asset->Id()), kGuid1);

  // A cached standalone asset always hands out clones, never flipped.
  TSharedBitmap a = first->GetAssetBitmapInstance(false);
  TSharedBitmap b = first->GetAssetBitmapInstance(false);
  ASSERT_TRUE(a);
  EXPECT_NE(a.get(), b.get());
  EXPECT_NE(a.get(), asset->Bitmap());
  EXPECT_NE(dynamic_cast<TNorvaleTextureBitmap*>(a.get()), nullptr);
  // The top-left is red although the texture's Flipping is still the constructed Vertical: neither
  // the clone nor the asset's bitmap was turned.
  EXPECT_EQ(TopLeft(*a), fmx::claRed);
  EXPECT_EQ(TopLeft(*asset->Bitmap()), fmx::claRed);
  // FlipState records flips applied to a shared bitmap; none were applied here.
  EXPECT_TRUE(first->FlipState().Empty());
}

TEST(TextureDefTest, StandaloneAssetOfAMaterialWithoutModelIsFreedWithTheTexture) {
  TMaterialDef material(nullptr, "m");
  TTextureDef* texture = material.AddTexture(TColorChannelDef::Diffuse, nullptr, false);
  // The file does not exist, yet reading succeeds, since FromJSON does not load the image. Without
  // a model the asset is owned by the texture and is not marked standalone.
  auto doc = ParseObject(TextureJSON(AssetJSON(kGuid1, "somewhere/none.png")));
  texture->FromJSON(nullptr, doc.get());
  ASSERT_NE(texture->AssetRef(), nullptr);
  EXPECT_TRUE(texture->IsAssetOwner());
  EXPECT_FALSE(dynamic_cast<TNorvaleAsset*>(texture->AssetRef())->IsStandalone());  // no model to mark it for
  // Freeing the material frees the asset; the leak check of the sanitizer build sees it.
}

// --- Assets in a package -------------------------------------------------------------------------

struct PackageFixture : testing::Test {
  // Members are built in declaration order before this body runs. package needs packages and model
  // needs package, so that order must be kept.
  PackageFixture() {
    WriteImage(dir.File("wood.png"));
    model->SetFilename(dir.File("crate.nv3"));
    material = rtl::Create<TMaterialDef>(model.get(), "m");
  }
  nvtest::TTempDir dir;
  TNorvaleAssetsPackageCollection packages{nullptr};
  TNorvaleAssetsPackage* package{packages.Add()};
  // The model is bound to the package, so its textures resolve their assets through the package's
  // groups.
  TOwned<TModelDef> model{rtl::Create<TModelDef>(nullptr, package)};
  TMaterialDef* material = nullptr;
};

TEST_F(PackageFixture, TexturesFindAndCreateAssetsInTheTextureGroup) {
  TTextureDef* first = material->AddTexture(TColorChannelDef::Diffuse, nullptr, false);
  TTextureDef* second = material->AddTexture(TColorChannelDef::Normal, nullptr, false);
  // "elsewhere/wood.png" does not exist, and the asset is found by its bare name in the model's
  // directory. The extra members ask for a vertical flip and a sampler wrap.
  auto doc = ParseObject(TextureJSON(AssetJSON(kGuid1, "elsewhere/wood.png"), R"(,"Flipping":"Vertical","Sampler":{"WrapS":"Repeated"})"));
  first->FromJSON(model.get(), doc.get());
  // The same document is read a second time. The asset is found by id in the group instead of
  // being created again.
  second->FromJSON(model.get(), doc.get());
  // 1 is the group id texture assets report (see ImportsAndBitmaps).
  TNorvaleAssetsGroup* textures = package->GetGroup(1);
  ASSERT_EQ(textures->Assets().Count(), 1);
  TNorvaleAsset* asset = textures->GetAssetFromId(StringToGUID(kGuid1));
  EXPECT_EQ(first->AssetRef(), asset);
  EXPECT_EQ(second->AssetRef(), asset);
  // An asset held by a package group is not standalone, but the model registers it all the same.
  EXPECT_FALSE(asset->IsStandalone());
  EXPECT_EQ(model->TextureAssets().Count(), 1);
  EXPECT_EQ(dynamic_cast<TNorvaleTextureAsset*>(asset)->OriginalFilename(), dir.File("wood.png"));

  // The shared bitmap is flipped once however often it is asked for, and back when the
  // flip is no longer wanted.
  TSharedBitmap shared = first->GetAssetBitmapInstance(false);
  ASSERT_TRUE(shared);
  // The shared bitmap itself was flipped vertically, as Flipping asks.
  EXPECT_EQ(TopLeft(*shared), fmx::claBlue);
  // A second request returns the same object and does not flip it again, so the top-left stays
  // blue. FlipState records the one flip applied.
  EXPECT_EQ(first->GetAssetBitmapInstance(false).get(), shared.get());
  EXPECT_EQ(TopLeft(*shared), fmx::claBlue);
  EXPECT_EQ(first->FlipState(), TTextureFlippings({TTextureFlipping::Vertical}));
  // The bitmap carries the wrap taken from the texture's sampler.
  EXPECT_EQ(dynamic_cast<TNorvaleTextureBitmap*>(shared.get())->WrapS(), TNorvaleTextureWrap::Repeated);
  // Passing true asks for a copy instead of the shared bitmap.
  TSharedBitmap clone = first->GetAssetBitmapInstance(true);
  EXPECT_NE(clone.get(), shared.get());
  EXPECT_EQ(TopLeft(*clone), fmx::claBlue);  // a copy of the shared bitmap as it is
  // Changing Flipping does nothing on its own. The next request turns the shared bitmap back and
  // empties FlipState.
  first->SetFlipping({});
  first->GetAssetBitmapInstance(false);
  EXPECT_EQ(TopLeft(*shared), fmx::claRed);
  EXPECT_TRUE(first->FlipState().Empty());
  // A horizontal flip moves red from index 0 to index 1, the top-right pixel of the 2-pixel row.
  first->SetFlipping({TTextureFlipping::Horizontal});
  first->GetAssetBitmapInstance(false);
  EXPECT_EQ(fmx::TAlphaColor(shared->Pixels()[1]), fmx::claRed);
}

TEST_F(PackageFixture, MissingImageRaisesWhenItsBitmapIsAskedFor) {
  TTextureDef* texture = material->AddTexture(TColorChannelDef::Diffuse, nullptr, false);
  auto doc = ParseObject(TextureJSON(AssetJSON(kGuid1, "missing.png")));
  // Reading still succeeds for a missing file, because the image is only read when a bitmap is
  // asked for.
  texture->FromJSON(model.get(), doc.get());
  ASSERT_NE(texture->AssetRef(), nullptr);
  rtl::TLogCapture log;
  EXPECT_EQ(MessageOf([&] { texture->GetAssetBitmapInstance(false); }),
            "failed to request bitmap instance of texture asset - texture was not loaded physically yet");
  // The capture starts just before the request, so both lines come from it. One of them names the
  // full path, the bare name and the id.
  EXPECT_EQ(log.Lines().size(), 2u);
  EXPECT_TRUE(log.Contains(std::string("failed to load texture ") + dir.File("missing.png") +
                           " (\"missing.png\") [" + kGuid1 + "]"));
}

TEST_F(PackageFixture, OwnerAssetSubGroups) {
  TNorvaleTextureAsset owner(nullptr);
  // With a texture asset as the model's asset, its sub-groups are searched. Having none, the
  // texture group name "1" is refused, and the error names the asset id.
  model->SetAsset(&owner);
  TTextureDef* texture = material->AddTexture(TColorChannelDef::Diffuse, nullptr, false);
  auto doc = ParseObject(TextureJSON(AssetJSON(kGuid1, "wood.png")));
  EXPECT_EQ(MessageOf([&] { texture->FromJSON(model.get(), doc.get()); }),
            std::string("invalid group name \"1\" for asset \"") + kGuid1 + "\"");

  // Sub-groups that make no texture assets: the texture is read as if there were no package.
  rtl::Create<TNorvaleAssetsGroup>(owner.SubGroups(), nullptr);
  // With two sub-groups the lookup no longer raises. The texture is read along the no-package
  // path: it owns the asset, which is standalone and has no group.
  rtl::Create<TNorvaleAssetsGroup>(owner.SubGroups(), nullptr);
  texture->FromJSON(model.get(), doc.get());
  ASSERT_NE(texture->AssetRef(), nullptr);
  EXPECT_TRUE(texture->IsAssetOwner());
  EXPECT_TRUE(dynamic_cast<TNorvaleAsset*>(texture->AssetRef())->IsStandalone());
  EXPECT_EQ(dynamic_cast<TNorvaleAsset*>(texture->AssetRef())->Group(), nullptr);
  // owner lives on this test's stack and is gone before the fixture frees the model, so the
  // model's reference is cleared here.
  model->SetAsset(nullptr);
}

// --- Texture assets ------------------------------------------------------------------------------

TEST(TextureAssetTest, JSONRoundTrips) {
  TNorvaleTextureAsset asset(nullptr);
  // With no stream and no flags, the import only takes the names from the path and makes a new id.
  // Filename becomes the bare "old wood&grain.png".
  asset.ImportFromStream("c:/maps/old wood&grain.png", nullptr, {});
  auto json = asset.ToJSON();
  // File names are form-encoded in JSON, with a space as '+' and '&' as %26. FromJSON decodes them
  // back.
  EXPECT_EQ(json->ToString(), std::string(R"({"Type":"Norvale.AssetsManager.TNorvaleTextureAsset","Id":")") +
                                  GUIDToString(asset.Id()) +
                                  R"(","Version":"1.3","Filename":"old+wood%26grain.png","Extension":".png",)"
                                  R"("OriginalFilename":"old+wood%26grain.png"})");
  TNorvaleTextureAsset back(nullptr);
  back.FromJSON(json.get());
  EXPECT_EQ(back.Id(), asset.Id());
  EXPECT_EQ(back.Filename(), "old wood&grain.png");
  EXPECT_EQ(back.Extension(), ".png");
  EXPECT_EQ(back.OriginalFilename(), "old wood&grain.png");
  EXPECT_EQ(back.ToJSON()->ToString(), json->ToString());

  // Without "Id" the read raises, even on an asset that already has one.
  auto noId = ParseObject(R"({"Type":"TNorvaleTextureAsset","Filename":"a.png"})");
  EXPECT_EQ(MessageOf([&] { back.FromJSON(noId.get()); }), "failed to load asset - id not set");
}

struct TExtensionCase {
  // Created as an empty file in the temporary directory.
  const char* Filename;
  // Set explicitly; an empty text makes Bitmap() take the extension from the file name.
  const char* Extension;
  const char* Message;
};
void PrintTo(const TExtensionCase& ACase, std::ostream* AOut) {
  *AOut << nvtest::CaseLabel({ACase.Filename, ACase.Extension});
}

class TextureAssetExtensionTest : public testing::TestWithParam<TExtensionCase> {};

TEST_P(TextureAssetExtensionTest, RaisesTheMessageVerbatim) {
  nvtest::TTempDir dir;
  // The temporary stream closes the file at the end of the statement. Only the extension and
  // format checks are left to fail.
  rtl::TFileStream(dir.File(GetParam().Filename), rtl::fmCreate);  // the format is checked once the file is found
  TNorvaleTextureAsset asset(nullptr);
  asset.SetFilename(GetParam().Filename);
  asset.SetOriginalFilename(dir.File(GetParam().Filename));
  asset.SetExtension(GetParam().Extension);
  try {
    // Bitmap() loads on demand, which is where these checks run. Any other exception type escapes
    // the catch and fails the test.
    asset.Bitmap();
    FAIL() << "no exception";
  } catch (const ENorvaleAssetsException& e) {
    EXPECT_EQ(e.Message(), GetParam().Message);
  }
}

// No dot and no Extension gives "missing". A bare "." or a text without a leading dot is invalid,
// even for a .png file. An extension taken from the file name is lower-cased before the format
// check, so ".PSD" is reported as ".psd".
INSTANTIATE_TEST_SUITE_P(
    Extensions, TextureAssetExtensionTest,
    testing::Values(
        TExtensionCase{"noext", "", "AssetsManager.TextureAsset exception - missing file extension `noext`"},
        TExtensionCase{"dot.", "", "AssetsManager.TextureAsset exception - invalid file extension `.`"},
        TExtensionCase{"a.png", "png", "AssetsManager.TextureAsset exception - invalid file extension `png`"},
        TExtensionCase{"a.webp", "", "AssetsManager.TextureAsset - unsupported file format \".webp\""},
        TExtensionCase{"a.PSD", "", "AssetsManager.TextureAsset - unsupported file format \".psd\""},
        TExtensionCase{"a.txt", "", "AssetsManager.TextureAsset - unsupported file format \".txt\""}));

TEST(TextureAssetTest, ImportsAndBitmaps) {
  nvtest::TTempDir dir;
  WriteImage(dir.File("Photo.PNG"));
  TNorvaleTextureAsset asset(nullptr);
  // Texture assets live in group 1, which the package tests look up.
  EXPECT_EQ(asset.GetGroupId(), 1);
  // The check is case-sensitive, yet "Photo.PNG" loads, because Bitmap() lower-cases the extension
  // first.
  EXPECT_TRUE(asset.IsExtensionSupported(".tiff"));
  EXPECT_FALSE(asset.IsExtensionSupported(".PNG"));
  EXPECT_EQ(MessageOf([&] { asset.ImportFromStream("", nullptr, {}); }), "AssetsManager.TextureAsset - filename empty");
  EXPECT_EQ(MessageOf([&] { asset.ImportFromCachedBitmap("", nullptr); }),
            "AssetsManager.TextureAsset - filename empty");
  // Importing a file does not load it: Cached stays false until Bitmap() is called, which also
  // lower-cases the extension.
  asset.ImportFromFile(dir.File("Photo.PNG"), {});
  EXPECT_EQ(asset.Filename(), "Photo.PNG");
  EXPECT_EQ(asset.Extension(), ".PNG");
  EXPECT_FALSE(asset.Cached());
  ASSERT_NE(asset.Bitmap(), nullptr);
  EXPECT_EQ(asset.Extension(), ".png");
  EXPECT_TRUE(asset.Cached());
  EXPECT_EQ(asset.Bitmap()->Width(), 2);

  TNorvaleTextureAsset cached(nullptr);
  rtl::TFileStream stream(dir.File("Photo.PNG"), rtl::fmOpenRead);
  // With the Cached flag the image is read from the stream at import. OriginalFilename keeps the
  // whole given path, though no file exists there.
  cached.ImportFromStream("x/y/z.png", &stream, {TAssetImportFlag::Cached});
  EXPECT_TRUE(cached.Cached());
  EXPECT_EQ(cached.Bitmap()->Height(), 2);
  EXPECT_EQ(cached.OriginalFilename(), "x/y/z.png");

  TNorvaleTextureAsset fromBitmap(nullptr);
  TSharedBitmap bitmap = MakeSharedBitmap(rtl::Create<fmx::TBitmap>(3, 1));
  // The given bitmap is kept as it is. The backslash path still yields the bare name and
  // extension, and the asset is marked standalone.
  fromBitmap.ImportFromCachedBitmap("c:\\cache\\brick.jpg", bitmap);
  EXPECT_EQ(fromBitmap.Filename(), "brick.jpg");
  EXPECT_EQ(fromBitmap.Extension(), ".jpg");
  EXPECT_TRUE(fromBitmap.IsStandalone());
  EXPECT_EQ(fromBitmap.Bitmap(), bitmap.get());  // no copy

  TNorvaleTextureAsset gone(nullptr);
  // The capture starts after the import, so both lines come from Bitmap(). It returns null instead
  // of raising, unlike GetAssetBitmapInstance.
  gone.ImportFromStream(dir.File("nothing.png"), nullptr, {});
  rtl::TLogCapture log;
  EXPECT_EQ(gone.Bitmap(), nullptr);
  EXPECT_EQ(log.Lines().size(), 2u);
}

// --- The model's texture-asset registry ----------------------------------------------------------

TEST(ModelTextureAssetsTest, MatchingAndFreeing) {
  TModelDef model;
  // Each model gets its own id beginning with "Model_".
  EXPECT_EQ(model.Id().rfind("Model_", 0), 0u);
  EXPECT_NE(TModelDef().Id(), model.Id());
  auto* a = rtl::Create<TNorvaleTextureAsset>(nullptr);
  a->ImportFromStream("c:\\textures\\wood.png", nullptr, {});
  // Marked standalone, so the model frees a itself.
  a->SetIsStandalone(true);
  model.RegisterTextureAsset(a);
  // Registering the same asset again keeps one entry.
  model.RegisterTextureAsset(a);
  EXPECT_EQ(model.TextureAssets().Count(), 1);

  TNorvaleTextureAsset sameFile(nullptr);
  sameFile.ImportFromStream("d:/other/wood.png", nullptr, {});
  // A different directory but the same bare file name counts as the same asset.
  EXPECT_TRUE(model.TextureAssetExists(&sameFile));
  EXPECT_EQ(model.TryGetTextureAsset(&sameFile), a);
  TNorvaleTextureAsset sameOriginal(nullptr);
  sameOriginal.ImportFromStream("c://textures/other.png", nullptr, {});
  sameOriginal.SetOriginalFilename("c:/textures//wood.png");
  // The file names differ, so TextureAssetExists says no. TryGetTextureAsset also compares the
  // original filename, written here with doubled slashes, and still returns a.
  EXPECT_FALSE(model.TextureAssetExists(&sameOriginal));
  EXPECT_EQ(model.TryGetTextureAsset(&sameOriginal), a);
  TNorvaleTextureAsset other(nullptr);
  // The file name differs only in case and is not matched.
  other.ImportFromStream("wood.PNG", nullptr, {});
  EXPECT_EQ(model.TryGetTextureAsset(&other), nullptr);
  EXPECT_EQ(model.TryGetTextureAsset(nullptr), nullptr);
  // A model is not a texture asset, so it never matches.
  EXPECT_FALSE(model.TextureAssetExists(&model));

  auto* packaged = rtl::Create<TNorvaleTextureAsset>(nullptr);  // not standalone: not freed by the model
  packaged->ImportFromStream("stone.png", nullptr, {});
  model.RegisterTextureAsset(packaged);
  // Clearing frees the standalone a and leaves packaged alive, which is why the test frees it
  // itself.
  model.ClearTextureAssets();
  EXPECT_EQ(model.TextureAssets().Count(), 0);
  packaged->Free();
}

}  // namespace
