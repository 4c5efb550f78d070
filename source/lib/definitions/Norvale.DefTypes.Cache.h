// Animation caching: baking animation frames into mesh buffers, and the LZ4 frame
// compression of single vertex components.
#pragma once

#include <cstddef>

#include "Norvale.DefTypes.h"
#include "fmx/MeshData.h"
#include "rtl/Classes.h"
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

// Bakes the animations of a model definition. The model definition asks it to run one
// animation at a time (TAnimationDef::Cache, which holds the animation's monitor). The bake
// itself needs the scene's model component; until that exists Execute stores nothing.
class TAnimationCaching : public rtl::TComponent {
  NV_CLASS(TAnimationCaching, rtl::TComponent)
 public:
  using TCtorArgs = std::tuple<TModelDef*, TAnimationCachingFlags, rtl::TComponent*>;
  TAnimationCaching(TModelDef* ADef, TAnimationCachingFlags AFlags, rtl::TComponent* AModel);

  TModelDef* ModelDef() const { return FModelDef; }
  TAnimationCachingFlags Flags() const { return FFlags; }
  rtl::TComponent* Model() const { return FModel; }

  virtual void Execute(TAnimationDef* AAnimDef);

 private:
  TModelDef* FModelDef = nullptr;
  TAnimationCachingFlags FFlags;
  rtl::TComponent* FModel = nullptr;
};

}  // namespace Norvale
