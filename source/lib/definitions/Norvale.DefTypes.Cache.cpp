/*
 * Bakes one animation definition at a time on a model component, reached through a bake target
 * made by the class the scene registers in an atomic global. The constructor wraps a model the
 * caller gives, or AfterConstruction makes a temporary model from the definition. Execute sets the
 * frame time and switches the framework's animation timer off. It then copies each mesh's
 * positions into per-mesh buffers when VertexPosition is set. For each frame it calls BeginFrame,
 * steps and skins the skeleton, and calls EndFrame, which stores every mesh's frame into the
 * animation definition's buffers.
 */
#include "Norvale.DefTypes.Cache.h"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>

#include "fmx/Animations.h"
#include "rtl/Exceptions.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TAnimationCaching, "Norvale.DefTypes.Cache")

namespace {

// Holds the registered class without owning it; it is nil until Register is called, and a later
// Register replaces it.
std::atomic<const TAnimationBakeTargetClass*> GBakeTargetClass{nullptr};

}  // namespace

void TAnimationBakeTargetClass::Register(const TAnimationBakeTargetClass* AClass) { GBakeTargetClass.store(AClass); }

const TAnimationBakeTargetClass* TAnimationBakeTargetClass::Registered() { return GBakeTargetClass.load(); }

TAnimationCaching::TAnimationCaching(TModelDef* ADef, TAnimationCachingFlags AFlags, rtl::TComponent* AModel)
    : rtl::TComponent(nullptr), FModelDef(ADef), FFlags(AFlags), FModel(AModel) {
  // Without a model nothing is wrapped here, and AfterConstruction makes one instead.
  if (!AModel) return;
  if (const TAnimationBakeTargetClass* targets = TAnimationBakeTargetClass::Registered())
    FTarget = targets->TargetOf(AModel);
  // Raises when the class rejects AModel and also when no class is registered yet, since FTarget
  // then stays nil.
  if (!FTarget) throw rtl::Exception("failed to cache model animations - model not a valid TNorvaleModel");
}

void TAnimationCaching::AfterConstruction() {
  rtl::TComponent::AfterConstruction();
  // A model the caller gave was already wrapped by the constructor.
  if (FModel) return;
  // Without the scene there is no model to make: the bake then has nothing to play on.
  const TAnimationBakeTargetClass* targets = TAnimationBakeTargetClass::Registered();
  if (!targets) return;
  // The new model belongs to the target, so FModel only borrows it.
  FTarget = targets->TargetOfNewModel(FModelDef);
  FModel = FTarget->Model();
  FIsModelTemp = true;
}

TAnimationCaching::~TAnimationCaching() {
  // The position copies go before the target and the model they were copied from.
  FMeshBuffers.reset();
  // A temporary model goes with its target.
  FModel = nullptr;
  FTarget.reset();
}

void TAnimationCaching::BeginFrame(Integer ACurrent, Integer ATotal) {
  if (OnBeginFrame) OnBeginFrame(FAnimDef, FAnimation, ACurrent, ATotal);
}

void TAnimationCaching::EndFrame(Integer ACurrent, Integer ATotal) {
  if (FTarget) FTarget->VisitMeshes([&](const TAnimationBakeTarget::TMesh& AMesh) {
    TMeshDef* meshDef = AMesh.Def;
    if (!meshDef) return;
    // When StartCaching gives no buffer, this mesh is skipped for the frame.
    TAnimationBuffer* buffer = FAnimDef->StartCaching(meshDef);
    if (!buffer) return;
    struct TStop {
      TAnimationDef* Def;
      TAnimationBuffer* Buffer;
      ~TStop() {
        // Runs when the lambda ends, also when CacheFrame raises, and ends caching only if the
        // definition reports the Cached state.
        if (Def->BufferingState() == TAnimationBufferingState::Cached) Def->StopCaching(Buffer);
      }
    } stop{FAnimDef, buffer};
    fmx::TVertexBuffer* source = nullptr;
    // The skinned position copy is used when this mesh has one; otherwise the mesh's own vertex
    // buffer is used, as happens without VertexPosition.
    if (!FMeshBuffers || !FMeshBuffers->TryGetValue(meshDef, source) || !source) source = AMesh.Vertices;
    FAnimDef->CacheFrame(buffer, source, AMesh.Indices, FFlags);
    if (OnCached) OnCached(FAnimDef, FAnimation, ACurrent, buffer);
  });
  // With a frame time of 0.5 the total is 0.5 after frame 0 and 2.0 after frame 3.
  FTotalTime += FFrameTime;
  if (OnEndFrame) OnEndFrame(FAnimDef, FAnimation, ACurrent, ATotal);
}

void TAnimationCaching::Execute(TAnimationDef* AAnimDef) {
  TAnimationBakeTarget* target = FTarget.get();
  FAnimDef = AAnimDef;
  if (!target || !FAnimDef) return;
  FAnimDef->PrepareAnimationData();
  rtl::TComponent* animation = target->FindAnimation(FAnimDef->Id());
  FAnimation = animation;
  // With no such animation or no frames, nothing is baked and no event fires.
  if (!animation || FAnimDef->FrameCount() < 1) return;
  const Integer frames = FAnimDef->FrameCount();
  // FLastTime is the time each frame steps to: a duration of 2 over 5 frames gives a frame time of
  // 0.5 and times 0, 0.5, 1, 1.5 and 2.
  FLastTime = 0;
  FTotalTime = 0;
  // Frame 0 at time 0 and the last at the duration; a single frame shows time 0.
  FFrameTime = frames > 1 ? FAnimDef->Duration() / (frames - 1) : 0;

  target->StartAnimation();
  fmx::TAnimationTimer* timer = fmx::TAnimation::ExistingAniThread();
  const bool timerEnabled = timer && timer->Enabled();
  // The timer is held off so that only ProcessFrame moves the skeleton during the bake; its
  // earlier Enabled state is kept for restore.
  if (timer) timer->SetEnabled(false);
  auto resetInterpolators = [&] { target->ResetInterpolators(); };
  bool cleanedUp = false;
  // Runs at most once, because it is called early without VertexPosition and again after the
  // frames or on failure.
  auto cleanUp = [&] {
    if (cleanedUp) return;
    cleanedUp = true;
    resetInterpolators();
    FMeshBuffers.reset();
    FAnimDef->FinalizeCaching();
  };
  auto restore = [&] {
    target->StopAnimation();
    // The timer is looked up again rather than reusing the pointer taken earlier.
    if (fmx::TAnimationTimer* current = fmx::TAnimation::ExistingAniThread()) current->SetEnabled(timerEnabled);
  };
  try {
    if (OnBeginAnimation) OnBeginAnimation(FAnimDef, FAnimation, TAnimationCachingState::Started);
    if (FFlags.Contains(TAnimationCachingFlag::VertexPosition)) {
      FMeshBuffers = std::make_unique<rtl::TObjectDictionary<TMeshDef*, fmx::TVertexBuffer*>>(
          rtl::TDictionaryOwnerships{rtl::TDictionaryOwnership::doOwnsValues});
      target->VisitMeshes([&](const TAnimationBakeTarget::TMesh& AMesh) {
        TMeshDef* meshDef = AMesh.Def;
        fmx::TVertexBuffer* own = AMesh.Vertices;
        // Each mesh definition gets one copy, from the first mesh visited with it; meshes without
        // vertices are skipped.
        if (!meshDef || !own || own->Length() < 1 || FMeshBuffers->ContainsKey(meshDef)) return;
        rtl::TOwned<fmx::TVertexBuffer> positions(new fmx::TVertexBuffer({fmx::TVertexFormat::Vertex}, own->Length()));
        for (Integer i = 0; i < own->Length(); ++i) positions->SetVertices(i, own->Vertices(i));
        FMeshBuffers->Add(meshDef, positions.get());
        // The dictionary now owns the copy, so the guard lets it go; had Add raised, the guard
        // would have freed it.
        positions.release();
      });
      FAnimDef->InitializeCaching(target->RootMeshDef());
    } else {
      cleanUp();
    }
    resetInterpolators();
    for (Integer current = 0; current < frames; ++current) {
      struct TEnd {
        TAnimationCaching* Self;
        Integer Current;
        Integer Total;
        // Declared noexcept(false) so that a failing EndFrame can raise out of the destructor when
        // no other exception is active.
        ~TEnd() noexcept(false) {
          // The frame is closed also when a step before failed; a failure of its own then
          // gives way to the first one.
          if (std::uncaught_exceptions() > 0) {
            try {
              Self->EndFrame(Current, Total);
            } catch (...) {
            }
          } else {
            Self->EndFrame(Current, Total);
          }
        }
      } end{this, current, frames};
      BeginFrame(current, frames);
      target->ProcessFrame(static_cast<Single>(FLastTime), static_cast<Single>(FFrameTime));
      // Without position buffers there is nothing to store, and nothing is skinned.
      if (FMeshBuffers) target->Skin(FMeshBuffers.get());
      FLastTime += FFrameTime;
    }
  } catch (...) {
    // A failure while cleaning up is swallowed so that the original exception is the one rethrown.
    try {
      cleanUp();
    } catch (...) {
    }
    restore();
    throw;
  }
  cleanUp();
  restore();
  // Fires only after a bake that ran all its frames without raising.
  if (OnEndAnimation) OnEndAnimation(FAnimDef, FAnimation, TAnimationCachingState::Finished);
}

}  // namespace Norvale
