// Animation caching: baking animation frames into mesh buffers, and the LZ4 frame
// compression of single vertex components.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "Norvale.DefTypes.h"
#include "fmx/MeshData.h"
#include "rtl/Classes.h"
#include "rtl/Generics.h"
#include "rtl/Objects.h"
#include "rtl/Streams.h"
#include "rtl/Types.h"

namespace Norvale {

// Turns one vertex component into a tight byte stream, and compresses and decompresses such
// streams as LZ4 frames: magic 0x184D2204, flag byte 0x64 (version 1, independent blocks,
// content checksum, no block checksums, no content size), block-size byte 0x70 (4 MiB
// blocks, one block per 4 MiB of input). Class operations only; every stream returned
// belongs to the caller.
class TAnimationFrameCompression : public rtl::TObject {
  NV_CLASS(TAnimationFrameCompression, rtl::TObject)
 public:
  // Bytes per vertex of a format in a tight stream: 12 for positions, normals, binormals and
  // tangents, 4 for every colour (float colours too: they are written as 32-bit colours),
  // 8 for texture coordinates.
  static rtl::Integer TightSize(fmx::TVertexFormat AFormat);

  // Appends AFormat of every vertex of ABuffer to AStream, tightly packed, and sets the
  // stream's position to 0. A buffer that holds nothing but that component is copied in one
  // piece. A nil buffer or one without vertices appends nothing; a format the buffer lacks
  // appends zeros (colours: claNull), as the buffer's accessors read it.
  static void SetSourceStream(fmx::TVertexFormat AFormat, const fmx::TVertexBuffer* ABuffer,
                              rtl::TMemoryStream& AStream);
  // Appends ASize bytes of AData and sets the position to 0.
  static void SetSourceStream(const void* AData, rtl::Int64 ASize, rtl::TMemoryStream& AStream);
  static rtl::TOwned<rtl::TMemoryStream> GetSourceStream(fmx::TVertexFormat AFormat,
                                                         const fmx::TVertexBuffer* ABuffer);
  static rtl::TOwned<rtl::TMemoryStream> GetSourceStream(const void* AData, rtl::Int64 ASize);

  // The source as one LZ4 frame in a new stream at position 0. An encoder failure raises
  // Exception "failed to compress to LZ4 data".
  static rtl::TOwned<rtl::TMemoryStream> Compress(fmx::TVertexFormat AFormat, const fmx::TVertexBuffer* ABuffer);
  static rtl::TOwned<rtl::TMemoryStream> Compress(const void* AData, rtl::Int64 ASize);

  // Decodes one LZ4 frame read from AStream's current position (which ends up just behind
  // the frame) into a new stream positioned at the end of the decoded data. No decoded
  // bytes (an empty frame too) raise Exception "failed to decompress LZ4 data"; a damaged
  // or truncated frame raises Exception "failed to decompress LZ4 data: " and the reason.
  static rtl::TOwned<rtl::TMemoryStream> Decompress(rtl::TStream& AStream);
};

enum class TAnimationCachingState : std::uint8_t { Started, Finished };

using TOnAnimationNotify =
    std::function<void(TAnimationDef* ADef, rtl::TObject* AInstance, TAnimationCachingState AState)>;
using TOnAnimationFrameNotifiy =
    std::function<void(TAnimationDef* ADef, rtl::TObject* AInstance, Integer ACurrent, Integer ATotal)>;
using TOnAnimationCachedNotify =
    std::function<void(TAnimationDef* ADef, rtl::TObject* AInstance, Integer AFrame, TAnimationBuffer* ABuffer)>;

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
  // TNorvaleModel"); without one a model of the definition is made and owned here.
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
  bool FIsModelTemp = false;
  rtl::TComponent* FAnimation = nullptr;
  double FLastTime = 0;
  double FTotalTime = 0;
  double FFrameTime = 0;
  // Per-mesh position buffers the armatures skin into (during one Execute only).
  std::unique_ptr<rtl::TObjectDictionary<TMeshDef*, fmx::TVertexBuffer*>> FMeshBuffers;
};

}  // namespace Norvale
