/*
 * Turns a model's material definitions into material sources. The reference overload first reuses
 * a source already tagged with the referenced definition, searching under the owner or under the
 * root a registered search function returns; failing that, it creates one. A reference without a
 * direct definition is resolved by id in the model. The definition overload picks a source class
 * by the definition's kind, copies clipping, tonemapping, colours, shininess and lighting, and
 * attaches the bitmaps of the texture channels. It then tags the source with the definition for
 * later lookups, marks it not stored and parents it to the owner.
 */
#include "Norvale.Material.h"

#include <cmath>

#include "Norvale.Material.Blinn.h"
#include "Norvale.Material.BumpMap.h"
#include "Norvale.Material.Default.h"
#include "Norvale.Material.Lambert.h"
#include "Norvale.Material.Layered.h"
#include "Norvale.Material.NormalMap.h"
#include "Norvale.Material.PBR.h"
#include "Norvale.Material.Phong.h"
#include "Norvale.Material.VertexColor.h"

namespace Norvale {

namespace {

// A function-local static, empty until SetSearchRootFunc stores one; while it is empty, the owner
// itself is the root of the search.
TNorvaleMaterial::TSearchRootFunc& SearchRootFunc() {
  static TNorvaleMaterial::TSearchRootFunc func;
  return func;
}

// Depth first over the owned components, each before its own; the root is not tested.
fmx::TMaterialSource* FindSource(rtl::TComponent* ARoot, const TMaterialDef* ADef) {
  // ARoot must be non-null. The match compares the tag with the definition pointer itself, not by
  // id or name, and the first match stops the whole recursion.
  for (int i = 0; i < ARoot->ComponentCount(); ++i) {
    rtl::TComponent* component = ARoot->Components(i);
    if (auto* source = dynamic_cast<fmx::TMaterialSource*>(component))
      if (source->TagObject() == ADef) return source;
    if (fmx::TMaterialSource* found = FindSource(component, ADef)) return found;
  }
  return nullptr;
}

// The texture's bitmap for drawing; a clone lives only as long as this holder.
TSharedBitmap TextureBitmap(const TMaterialDef* ADef, TColorChannelDef AChannel) {
  // A definition with no texture on that channel gives an empty holder, which the callers test to
  // switch texturing flags off.
  TTextureDef* texture = ADef->GetTexture(AChannel);
  return texture ? texture->GetAssetBitmapInstance(false) : nullptr;
}

void Clip(TNorvaleDefaultMaterialSource* S, const TMaterialDef* D) {
  S->SetUseColorClipping(D->UseClipping());
  S->SetClippingColorF(D->Clipping());
  S->SetUseAlphaCutoff(D->UseAlphaCutoff());
  S->SetAlphaCutoff(D->AlphaCutoff());
}

void Colours(TNorvaleDefaultMaterialSource* S, const TMaterialDef* D, bool AEmissive) {
  S->SetDiffuseF(D->Diffuse());
  S->SetAmbientF(D->Ambient());
  if (AEmissive) S->SetEmissiveF(D->Emissive());
  S->SetSpecularF(D->Specular());
}

// Exponents below 1 are stored as fractions of 100.
void Shine(TNorvaleDefaultMaterialSource* S, const TMaterialDef* D) {
  const Single pow = D->SpecPow();
  // Worked values: SpecPow 0.25 gives ceil(25) = 25, 32.3 gives 33, and 0 gives 0.
  S->SetShininess(std::ceil(pow >= 1 ? pow : pow * 100));
}

void Light(TNorvaleDefaultMaterialSource* S, const TMaterialDef* D) {
  S->SetBrightness(D->Brightness());
  S->SetReflectionPower(D->ReflectionPower());
  S->SetReflections(D->UseReflection());
  S->SetRefractionPower(D->RefractionPower());
  S->SetRefractions(D->UseRefraction());
}

void Common(TNorvaleDefaultMaterialSource* S, const TMaterialDef* D, bool AEmissive) {
  Clip(S, D);
  S->SetTonemapping(D->Tonemapping());
  Colours(S, D, AEmissive);
  Shine(S, D);
  Light(S, D);
}

template <class T>
T* NewSource(fmx::TFmxObject* AOwner, TMaterialDef* ADef) {
  // Tagging the new source with the definition is what lets FindSource return it for a later
  // reference to the same definition.
  T* source = rtl::Create<T>(AOwner);
  source->SetTagObject(ADef);
  return source;
}

fmx::TMaterialSource* BuildLit(TNorvaleDefaultMaterialSource* S, TMaterialDef* D) {
  S->SetUseLighting(true);
  Common(S, D, true);
  // SetTexture and UpdateDefaultBitmaps both run inside the if, while the holder still keeps the
  // bitmap alive.
  if (TSharedBitmap bitmap = TextureBitmap(D, TColorChannelDef::Diffuse)) {
    S->SetUseTexturing(true);
    S->SetUseTexture0(true);
    S->SetTexture(bitmap.get());
    S->UpdateDefaultBitmaps();
  } else {
    S->SetUseTexturing(false);
    S->SetUseTexture0(false);
  }
  return S;
}

}  // namespace

// Replaces the stored function; storing an empty one turns the search-root lookup off again.
void TNorvaleMaterial::SetSearchRootFunc(TSearchRootFunc AFunc) { SearchRootFunc() = std::move(AFunc); }

fmx::TMaterialSource* TNorvaleMaterial::CreateMaterial(fmx::TFmxObject* AOwner, TModelDef* AModel,
                                                       TMaterialRefDef* ADef) {
  // Both the model and the reference are required, even when the reference already points at its
  // definition.
  if (!AModel || !ADef) return nullptr;
  if (TMaterialDef* material = ADef->Reference()) {
    // With a null owner there is nothing to search, so a new source is always made.
    if (AOwner) {
      rtl::TComponent* root = AOwner;
      // When the function returns null, the search stays rooted at the owner.
      if (SearchRootFunc())
        if (rtl::TComponent* other = SearchRootFunc()(AOwner)) root = other;
      if (fmx::TMaterialSource* found = FindSource(root, material)) return found;
    }
    return CreateMaterial(AOwner, material);
  }
  // Without a direct reference, the definition is looked up by the reference's id; an unknown id
  // gives null.
  TMaterialDef* material = AModel->GetMaterial(ADef->Id());
  return material ? CreateMaterial(AOwner, material) : nullptr;
}

fmx::TMaterialSource* TNorvaleMaterial::CreateMaterial(fmx::TFmxObject* AOwner, TMaterialDef* ADef) {
  if (!ADef) return nullptr;
  using K = TMaterialDefKind;
  fmx::TMaterialSource* result = nullptr;
  // Every case, including default, sets result, so the two calls after the switch always have a
  // source.
  switch (ADef->Kind()) {
    case K::mkColor:
    case K::mkVertexColor: {
      TNorvaleDefaultMaterialSource* s;
      // Texturing is forced off here even when the definition carries a diffuse texture.
      if (ADef->Kind() == K::mkColor)
        s = NewSource<TNorvaleLambertMaterialSource>(AOwner, ADef);
      else
        s = NewSource<TNorvaleVertexColorMaterialSource>(AOwner, ADef);
      s->SetUseTexturing(false);
      s->SetUseTexture0(false);
      s->SetUseVertexColor(ADef->Kind() == K::mkVertexColor);
      s->SetUseLighting(true);
      Common(s, ADef, true);
      result = s;
      break;
    }
    // Lambert, Phong and Blinn-Phong differ only in the source class handed to BuildLit.
    case K::mkLambert: result = BuildLit(NewSource<TNorvaleLambertMaterialSource>(AOwner, ADef), ADef); break;
    case K::mkPhong: result = BuildLit(NewSource<TNorvalePhongMaterialSource>(AOwner, ADef), ADef); break;
    case K::mkBlinnPhong: result = BuildLit(NewSource<TNorvaleBlinnMaterialSource>(AOwner, ADef), ADef); break;
    case K::mkNormalMap: {
      auto* s = NewSource<TNorvaleNormalMapMaterialSource>(AOwner, ADef);
      s->SetUseTexturing(true);
      s->SetUseLighting(true);
      // Emissive is not copied here, so the source keeps its own emissive value.
      Common(s, ADef, false);
      if (TSharedBitmap bitmap = TextureBitmap(ADef, TColorChannelDef::Diffuse)) {
        s->SetUseTexture0(true);
        s->SetTexture(bitmap.get());
      } else {
        s->SetUseTexture0(false);
      }
      if (TSharedBitmap bitmap = TextureBitmap(ADef, TColorChannelDef::Normal)) s->SetNormalMap(bitmap.get());
      s->UpdateDefaultBitmaps();
      result = s;
      break;
    }
    case K::mkBumpMap: {
      auto* s = NewSource<TNorvaleBumpMapMaterialSource>(AOwner, ADef);
      s->SetUseTexturing(true);
      s->SetUseLighting(true);
      Common(s, ADef, true);
      if (TSharedBitmap bitmap = TextureBitmap(ADef, TColorChannelDef::Diffuse)) {
        s->SetUseTexture0(true);
        s->SetTexture(bitmap.get());
      } else {
        // With no diffuse bitmap, texturing is turned off again, yet the normal and specular maps
        // below are still assigned.
        s->SetUseTexturing(false);
      }
      if (TSharedBitmap bitmap = TextureBitmap(ADef, TColorChannelDef::Normal)) s->SetNormalMap(bitmap.get());
      if (TSharedBitmap bitmap = TextureBitmap(ADef, TColorChannelDef::Specular)) s->SetSpecularMap(bitmap.get());
      s->UpdateDefaultBitmaps();
      result = s;
      break;
    }
    case K::mkLayered: {
      auto* s = NewSource<TNorvaleLayeredMaterialSource>(AOwner, ADef);
      // A null list gives a layered source with no layers. Each sub-definition becomes a new
      // source through this overload, never looked up, and is also parented to the owner.
      if (ADef->Materials())
        for (TMaterialDef* sub : *ADef->Materials()) {
          fmx::TMaterialSource* layer = CreateMaterial(AOwner, sub);
          s->AddLayer(sub->Id(), layer);
        }
      result = s;
      break;
    }
    case K::mkCustom: {
      auto* s = NewSource<TNorvaleDefaultMaterialSource>(AOwner, ADef);
      s->SetShadingModel(ADef->ShadingModel());
      // The definition's flags are copied first; a diffuse bitmap below then forces texturing and
      // Texture0 on regardless of them.
      s->SetUseTexturing(ADef->UseTexturing());
      s->SetUseTexture0(ADef->UseTexture0());
      s->SetUseLighting(ADef->UseLighting());
      s->SetUseVertexColor(ADef->UseVertexColor());
      s->SetUseSpecular(ADef->UseSpecular());
      Common(s, ADef, true);
      if (TSharedBitmap bitmap = TextureBitmap(ADef, TColorChannelDef::Diffuse)) {
        s->SetUseTexturing(true);
        s->SetUseTexture0(true);
        s->SetTexture(bitmap.get());
        s->UpdateDefaultBitmaps();
      }
      result = s;
      break;
    }
    case K::mkPBR: {
      auto* s = NewSource<TNorvalePBRMaterialSource>(AOwner, ADef);
      // Texturing and Texture0 are always on for PBR; each per-channel PBR flag follows whether
      // that channel's bitmap exists.
      s->SetUseTexturing(true);
      s->SetUseTexture0(true);
      s->SetUseLighting(ADef->UseLighting());
      Clip(s, ADef);
      s->SetTonemapping(ADef->Tonemapping());
      s->SetUseParallaxOcclusion(false);
      s->SetNormalIntensity(1.0f);
      Colours(s, ADef, true);
      Shine(s, ADef);
      Light(s, ADef);
      s->SetMetallicBias(ADef->Metallic());
      s->SetRoughnessBias(ADef->Roughness());
      s->SetAOBias(ADef->AO());
      // One holder is reused for every channel, and each reassignment releases the previous bitmap
      // only after its setter has run.
      TSharedBitmap b = TextureBitmap(ADef, TColorChannelDef::Diffuse);
      s->SetUsePBRAlbedoTexture(b != nullptr);
      if (b) s->SetTexture(b.get());
      if ((b = TextureBitmap(ADef, TColorChannelDef::Normal))) s->SetNormalMap(b.get());
      b = TextureBitmap(ADef, TColorChannelDef::Metalness);
      s->SetUsePBRMetallicTexture(b != nullptr);
      if (b) s->SetMetalnessTexture(b.get());
      b = TextureBitmap(ADef, TColorChannelDef::Roughness);
      s->SetUsePBRRoughnessTexture(b != nullptr);
      if (b) s->SetRoughnessTexture(b.get());
      b = TextureBitmap(ADef, TColorChannelDef::AO);
      s->SetUsePBRAOTexture(b != nullptr);
      if (b) s->SetAmbientOcclusionTexture(b.get());
      b = TextureBitmap(ADef, TColorChannelDef::Emissive);
      s->SetUsePBREmissiveTexture(b != nullptr);
      // An emissive map sets the emissive colour to opaque white, overwriting the value Colours
      // copied from the definition.
      if (b) {
        s->SetEmissiveTexture(b.get());
        s->SetEmissiveF(fmx::TAlphaColorF{1, 1, 1, 1});
      }
      b = TextureBitmap(ADef, TColorChannelDef::Specular);
      s->SetUsePBRSpecularTexture(b != nullptr);
      if (b) s->SetSpecularMap(b.get());
      if ((b = TextureBitmap(ADef, TColorChannelDef::Displacement))) s->SetDisplacementMap(b.get());
      s->UpdateDefaultBitmaps();
      result = s;
      break;
    }
    case K::mkDefault:
    default: {
      auto* s = NewSource<TNorvaleLambertMaterialSource>(AOwner, ADef);
      // A diffuse bitmap leaves the definition's emissive colour out; without one, the emissive
      // colour is copied.
      if (TSharedBitmap bitmap = TextureBitmap(ADef, TColorChannelDef::Diffuse)) {
        s->SetUseTexturing(true);
        s->SetUseTexture0(true);
        s->SetUseLighting(true);
        s->SetUseVertexColor(false);
        Common(s, ADef, false);
        s->SetTexture(bitmap.get());
      } else {
        s->SetUseLighting(true);
        s->SetUseVertexColor(false);
        s->SetUseTexturing(false);
        s->SetUseTexture0(false);
        Common(s, ADef, true);
      }
      result = s;
      break;
    }
  }
  // Every source built here is marked not stored; with a null owner it gets a null parent.
  result->SetStored(false);
  result->SetParent(AOwner);
  return result;
}

}  // namespace Norvale
