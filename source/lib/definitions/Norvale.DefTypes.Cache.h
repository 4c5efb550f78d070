// Animation caching: baking animation frames into mesh buffers (their vertex components
// compressed by TAnimationFrameCompression, Norvale.Context.Buffers).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "Norvale.DefTypes.h"
#include "fmx/MeshData.h"
#include "rtl/Classes.h"
#include "rtl/Generics.h"
#include "rtl/Objects.h"
#include "rtl/Streams.h"
#include "rtl/Types.h"

namespace Norvale {

enum class TAnimationCachingState : std::uint8_t { Started, Finished };

using TOnAnimationNotify =
    std::function<void(TAnimationDef* ADef, rtl::TObject* AInstance, TAnimationCachingState AState)>;
using TOnAnimationFrameNotifiy =
    std::function<void(TAnimationDef* ADef, rtl::TObject* AInstance, Integer ACurrent, Integer ATotal)>;
using TOnAnimationCachedNotify =
    std::function<void(TAnimationDef* ADef, rtl::TObject* AInstance, Integer AFrame, TAnimationBuffer* ABuffer)>;

// Vertex buffers by mesh definition: the positions a bake has the armatures skin into.
using TAnimationBakeBuffers = rtl::TDictionary<TMeshDef*, fmx::TVertexBuffer*>;

// What a bake plays its frames on: a model component, which belongs to the scene above the
// definitions, seen through the few steps a bake takes on it. The scene provides targets
// through the class it registers (TAnimationBakeTargetClass).
class TAnimationBakeTarget {
 public:
  // One mesh of the model: its definition (nil when not a mesh definition) and the buffers
  // of its mesh data (nil without).
  struct TMesh {
    TMeshDef* Def = nullptr;
    fmx::TVertexBuffer* Vertices = nullptr;
    fmx::TIndexBuffer* Indices = nullptr;
  };
  using TMeshVisitor = std::function<void(const TMesh& AMesh)>;

  virtual ~TAnimationBakeTarget() = default;

  // The model component.
  virtual rtl::TComponent* Model() const = 0;
  // The model's own definition as a mesh definition (nil when it is none).
  virtual TMeshDef* RootMeshDef() const = 0;
  // The model first, then each child mesh depth first; a mesh's children are taken after
  // it was visited.
  virtual void VisitMeshes(const TMeshVisitor& AVisit) const = 0;
  // The model's animation of that identifier (nil without), which the calls below act on.
  virtual rtl::TComponent* FindAnimation(const std::string& AId) = 0;
  virtual void StartAnimation() = 0;
  virtual void StopAnimation() = 0;
  // Every interpolator of the animation's skeleton drops its cached state.
  virtual void ResetInterpolators() = 0;
  // Steps the animation's skeleton to ATime.
  virtual void ProcessFrame(Single ATime, Single ADeltaTime) = 0;
  // Every armature of the model skins its meshes into ABuffers.
  virtual void Skin(const TAnimationBakeBuffers* ABuffers) = 0;
};

// How targets are made; the scene registers its class at start-up. Without one, no model
// component can be baked (nor made).
class TAnimationBakeTargetClass {
 public:
  // A target over AModel, or nil when AModel is not a model component.
  virtual std::unique_ptr<TAnimationBakeTarget> TargetOf(rtl::TComponent* AModel) const = 0;
  // A target over a new model component mirroring ADef, which the target owns and frees
  // (without freeing ADef); raises as the model's load does.
  virtual std::unique_ptr<TAnimationBakeTarget> TargetOfNewModel(TModelDef* ADef) const = 0;

  // Not owned: the registered class lives as long as the program.
  static void Register(const TAnimationBakeTargetClass* AClass);
  // Nil until a class is registered.
  static const TAnimationBakeTargetClass* Registered();

 protected:
  ~TAnimationBakeTargetClass() = default;
};

// Bakes the animations of a model definition, one at a time (TAnimationDef::Cache, which
// holds the animation's monitor): every frame is played once on a model component, its
// armatures skin the meshes, and the positions (or whole vertex buffers) of every mesh are
// stored as one mesh buffer object per frame. Frame k is the pose at k x FrameTime, the
// last one at the duration. The framework's animation timer is off during a bake and gets
// its previous state back afterwards, also when the bake fails. Main thread only.
class TAnimationCaching : public rtl::TComponent {
  NV_CLASS(TAnimationCaching, rtl::TComponent)
 public:
  using TCtorArgs = std::tuple<TModelDef*, TAnimationCachingFlags, rtl::TComponent*>;
  // AModel nil or a TNorvaleModel (else "failed to cache model animations - model not a valid
  // TNorvaleModel"); without one a model of the definition is made and owned here (none
  // when no target class is registered: Execute then bakes nothing).
  TAnimationCaching(TModelDef* ADef, TAnimationCachingFlags AFlags, rtl::TComponent* AModel);
  void AfterConstruction() override;
  ~TAnimationCaching() override;

  TModelDef* ModelDef() const { return FModelDef; }
  TAnimationDef* AnimDef() const { return FAnimDef; }
  TAnimationCachingFlags Flags() const { return FFlags; }
  rtl::TComponent* Model() const { return FModel; }
  bool IsModelTemp() const { return FIsModelTemp; }
  rtl::TComponent* Animation() const { return FAnimation; }
  double LastTime() const { return FLastTime; }
  double TotalTime() const { return FTotalTime; }
  double FrameTime() const { return FFrameTime; }

  virtual void Execute(TAnimationDef* AAnimDef);
  void BeginFrame(Integer ACurrent, Integer ATotal);
  // Stores the frame of every mesh, counts the frame time and fires OnEndFrame.
  void EndFrame(Integer ACurrent, Integer ATotal);

  TOnAnimationNotify OnBeginAnimation;
  TOnAnimationNotify OnEndAnimation;
  TOnAnimationFrameNotifiy OnBeginFrame;
  TOnAnimationFrameNotifiy OnEndFrame;
  TOnAnimationCachedNotify OnCached;

 private:
  TModelDef* FModelDef = nullptr;
  TAnimationDef* FAnimDef = nullptr;
  TAnimationCachingFlags FFlags;
  rtl::TComponent* FModel = nullptr;
  // Over FModel; owns it when it is temporary.
  std::unique_ptr<TAnimationBakeTarget> FTarget;
  bool FIsModelTemp = false;
  rtl::TComponent* FAnimation = nullptr;
  double FLastTime = 0;
  double FTotalTime = 0;
  double FFrameTime = 0;
  // Per-mesh position buffers the armatures skin into (during one Execute only).
  std::unique_ptr<rtl::TObjectDictionary<TMeshDef*, fmx::TVertexBuffer*>> FMeshBuffers;
};

}  // namespace Norvale
