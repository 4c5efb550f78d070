// The layered material: one mesh drawn first with the material's own base shaders, then
// once per layer with the material of another material source, blended over the base.
// The source holds the ordered layers (references, not ownership: a freed layer source
// leaves its layer empty); applying the material tells the engine context that its next
// draw is layered, and the context draws the passes.
//
// Main thread only.
#pragma once

#include <string>

#include "Norvale.Context.Layered.h"
#include "fmx/Materials.h"
#include "fmx/Objects3D.h"
#include "rtl/Classes.h"
#include "rtl/Rtti.h"

namespace Norvale {

class TNorvaleLayeredMaterialSource;

class TNorvaleLayeredMaterialItem : public rtl::TCollectionItem {
  NV_CLASS(TNorvaleLayeredMaterialItem, rtl::TCollectionItem)
  NV_PUBLISHED_DECL(TNorvaleLayeredMaterialItem)
 public:
  using TCollectionItem::TCollectionItem;

  std::string DisplayName() const override { return FName; }
  void SetDisplayName(const std::string& AValue) override { FName = AValue; }
  fmx::TMaterialSource* Material() const { return FMaterial; }
  // The owning source hears of AValue's removal.
  void SetMaterial(fmx::TMaterialSource* AValue);
  // From another item: name and material; anything else as the collection item does.
  void Assign(rtl::TPersistent* ASource) override;

 private:
  std::string FName;
  fmx::TMaterialSource* FMaterial = nullptr;
};

class TNorvaleLayeredMaterialCollection : public rtl::TOwnedCollection {
  NV_CLASS(TNorvaleLayeredMaterialCollection, rtl::TOwnedCollection)
 public:
  explicit TNorvaleLayeredMaterialCollection(TNorvaleLayeredMaterialSource* AOwner);
  TNorvaleLayeredMaterialItem* Items(int AIndex) const { return ItemAs<TNorvaleLayeredMaterialItem>(AIndex); }
  TNorvaleLayeredMaterialItem* Add() { return static_cast<TNorvaleLayeredMaterialItem*>(TCollection::Add()); }
};

class TNorvaleLayeredMaterial : public fmx::TCustomMaterial, public INorvaleLayeredMaterial {
  NV_CLASS(TNorvaleLayeredMaterial, fmx::TCustomMaterial)
 public:
  explicit TNorvaleLayeredMaterial(TNorvaleLayeredMaterialSource* ASource);
  // Takes the base pair's program out of the program list and lets both names go.
  ~TNorvaleLayeredMaterial() override;

  TNorvaleLayeredMaterialSource* Source() const { return FSource; }
  // "Layered-%d.fvs" and "Layered-%d.fps" with a number no other layered material of the
  // process gets.
  std::string VertexShaderName() const;
  std::string FragmentShaderName() const;

  virtual rtl::Integer GetMaterialsCount() const override;
  // The layer at AIndex; nil past the layers.
  virtual class TNorvaleLayeredMaterialItem* GetMaterialItem(fmx::TContext3D* AContext, rtl::Integer AIndex) const;
  fmx::TMaterial* GetLayerMaterial(fmx::TContext3D* AContext, rtl::Integer AIndex) const override;

 protected:
  // Builds and registers the base pair once.
  void DoInitialize() override;
  // Selects the base pair (with its matrix) and makes the material the engine context's
  // current layered material.
  void DoApply(fmx::TContext3D* AContext) override;

 private:
  TNorvaleLayeredMaterialSource* FSource = nullptr;
  std::uint64_t FShaderNumber = 0;
};

class TNorvaleLayeredMaterialSource : public fmx::TMaterialSource {
  NV_CLASS(TNorvaleLayeredMaterialSource, fmx::TMaterialSource)
  NV_PUBLISHED_DECL(TNorvaleLayeredMaterialSource)
 public:
  explicit TNorvaleLayeredMaterialSource(rtl::TComponent* AOwner);
  ~TNorvaleLayeredMaterialSource() override;

  TNorvaleLayeredMaterialCollection* Materials() const { return FMaterials.get(); }
  // Assigns AValue into the own collection.
  void SetMaterials(TNorvaleLayeredMaterialCollection* AValue);
  // Appends a layer of that name and material source.
  TNorvaleLayeredMaterialItem* AddLayer(const std::string& AName, fmx::TMaterialSource* AMaterial);
  // A removed material source leaves every layer that held it.
  void Notification(rtl::TComponent* AComponent, rtl::TOperation AOperation) override;

 protected:
  fmx::TMaterial* CreateMaterial() override;

 private:
  rtl::TOwned<TNorvaleLayeredMaterialCollection> FMaterials;
};

}  // namespace Norvale
