#include "Norvale.DefTypes.Cache.h"

#include <lz4frame.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Norvale.Animation.h"
#include "Norvale.Armature.h"
#include "Norvale.Model.h"
#include "fmx/Animations.h"
#include "rtl/Exceptions.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TAnimationFrameCompression, "Norvale.DefTypes.Cache")

namespace {

using rtl::Byte;
using rtl::Int64;
using rtl::Integer;
using fmx::TVertexFormat;

constexpr std::size_t KBlockSize = std::size_t{4} << 20;  // one frame block per 4 MiB of input

const char* const KCompressFailed = "failed to compress to LZ4 data";
const char* const KDecompressFailed = "failed to decompress LZ4 data";

struct TCompressionContextDeleter {
  void operator()(LZ4F_cctx* AContext) const { LZ4F_freeCompressionContext(AContext); }
};
struct TDecompressionContextDeleter {
  void operator()(LZ4F_dctx* AContext) const { LZ4F_freeDecompressionContext(AContext); }
};

// The frame settings every stored frame uses (flag byte 0x64, block-size byte 0x70).
LZ4F_preferences_t FramePreferences() {
  LZ4F_preferences_t prefs;
  std::memset(&prefs, 0, sizeof(prefs));
  prefs.frameInfo.blockSizeID = LZ4F_max4MB;
  prefs.frameInfo.blockMode = LZ4F_blockIndependent;
  prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  prefs.frameInfo.frameType = LZ4F_frame;
  prefs.frameInfo.contentSize = 0;
  prefs.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
  // Each 4 MiB chunk handed to the encoder leaves as one block at once.
  prefs.autoFlush = 1;
  return prefs;
}

// The packed colour set a format reads (Color0/ColorF0 set 0, ...), or -1.
int ColorSetOf(TVertexFormat AFormat) {
  const int value = static_cast<int>(AFormat);
  if (AFormat >= TVertexFormat::Color0 && AFormat <= TVertexFormat::Color3) return value - static_cast<int>(TVertexFormat::Color0);
  if (AFormat >= TVertexFormat::ColorF0 && AFormat <= TVertexFormat::ColorF3)
    return value - static_cast<int>(TVertexFormat::ColorF0);
  return -1;
}

// The component whose bytes are the tight form of AFormat when the buffer holds it: float
// colours are written as packed colours, so their tight form is the packed component.
TVertexFormat StoredFormatOf(TVertexFormat AFormat) {
  const int set = ColorSetOf(AFormat);
  return set >= 0 ? static_cast<TVertexFormat>(static_cast<int>(TVertexFormat::Color0) + set) : AFormat;
}

void WriteTight(TVertexFormat AFormat, const fmx::TVertexBuffer& ABuffer, rtl::TMemoryStream& AStream) {
  const Integer count = ABuffer.Length();
  const Integer tight = TAnimationFrameCompression::TightSize(AFormat);
  if (count <= 0 || tight <= 0) return;
  const TVertexFormat stored = StoredFormatOf(AFormat);
  const Integer vertexSize = ABuffer.VertexSize();
  // A buffer of nothing but this component already is the tight stream.
  if (vertexSize == tight && ABuffer.HasComponent(stored)) {
    AStream.WriteBuffer(ABuffer.Buffer(), static_cast<Int64>(count) * tight);
    return;
  }
  // Packed straight into the stream (grown zero-filled), without a second buffer.
  const Int64 start = AStream.Position();
  const Int64 bytes = static_cast<Int64>(count) * tight;
  AStream.SetSize(start + bytes);
  Byte* dest = AStream.Memory() + start;
  if (ABuffer.HasComponent(stored)) {
    const Byte* source = ABuffer.Buffer() + ABuffer.ComponentOffset(stored);
    for (Integer i = 0; i < count; ++i, dest += tight, source += vertexSize) std::memcpy(dest, source, static_cast<std::size_t>(tight));
  } else if (const int set = ColorSetOf(AFormat); set >= 0) {
    // Only the float form is there (or neither: claNull); the accessor converts.
    for (Integer i = 0; i < count; ++i, dest += tight) {
      const std::uint32_t c = fmx::AlphaColorToCardinal(ABuffer.Color(set, i));
      std::memcpy(dest, &c, sizeof(c));
    }
  }
  // Any other missing component reads as zeros, which the grown stream already holds.
  AStream.SetPosition(start + bytes);
}

void CheckSource(const void* AData, Int64 ASize) {
  if (ASize < 0) throw rtl::EArgumentOutOfRangeException(std::string(KCompressFailed) + ": negative size");
  if (ASize > 0 && !AData) throw rtl::EArgumentNilException(std::string(KCompressFailed) + ": no data");
}

// The calling thread's compression context: the encoder keeps its block buffers between
// frames, so baking many frames does not allocate (and fault in) 4 MiB per frame.
LZ4F_cctx* ThreadCompressionContext() {
  thread_local std::unique_ptr<LZ4F_cctx, TCompressionContextDeleter> context = [] {
    LZ4F_cctx* raw = nullptr;
    if (LZ4F_isError(LZ4F_createCompressionContext(&raw, LZ4F_VERSION))) raw = nullptr;
    return std::unique_ptr<LZ4F_cctx, TCompressionContextDeleter>(raw);
  }();
  if (!context) throw rtl::Exception(KCompressFailed);
  return context.get();
}

// The calling thread's decoder, which keeps its block buffer between frames. A frame that
// fails can leave state behind that the library's reset does not clear (the content size a
// damaged header announced), so after any error the decoder is dropped and the next frame
// gets a fresh one.
thread_local std::unique_ptr<LZ4F_dctx, TDecompressionContextDeleter> tlsDecoder;

LZ4F_dctx* ThreadDecompressionContext() {
  if (!tlsDecoder) {
    LZ4F_dctx* raw = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) throw rtl::Exception(KDecompressFailed);
    tlsDecoder.reset(raw);
  }
  LZ4F_resetDecompressionContext(tlsDecoder.get());
  return tlsDecoder.get();
}

// Encodes ASize bytes as one frame into a new stream at position 0. The frame is written
// straight into the stream, grown to the encoder's bound first and cut to the frame after.
rtl::TOwned<rtl::TMemoryStream> EncodeFrame(const Byte* AData, Int64 ASize) {
  CheckSource(AData, ASize);
  LZ4F_cctx* cctx = ThreadCompressionContext();
  const LZ4F_preferences_t prefs = FramePreferences();
  const std::size_t total = static_cast<std::size_t>(ASize);
  const std::size_t chunks = total == 0 ? 0 : (total + KBlockSize - 1) / KBlockSize;
  const std::size_t bound = LZ4F_HEADER_SIZE_MAX + chunks * LZ4F_compressBound(std::min(total, KBlockSize), &prefs) +
                            LZ4F_compressBound(0, &prefs);
  auto result = rtl::CreateOwned<rtl::TMemoryStream>();
  result->SetSize(static_cast<Int64>(bound));
  Byte* out = result->Memory();
  std::size_t written = 0;
  auto advance = [&](std::size_t AWritten) {
    if (LZ4F_isError(AWritten)) throw rtl::Exception(KCompressFailed);
    written += AWritten;
  };
  const std::size_t header = LZ4F_compressBegin(cctx, out, bound, &prefs);
  if (LZ4F_isError(header) || header == 0) throw rtl::Exception(KCompressFailed);
  advance(header);
  for (std::size_t offset = 0; offset < total; offset += KBlockSize) {
    const std::size_t chunk = std::min(KBlockSize, total - offset);
    advance(LZ4F_compressUpdate(cctx, out + written, bound - written, AData + offset, chunk, nullptr));
  }
  advance(LZ4F_compressEnd(cctx, out + written, bound - written, nullptr));
  result->SetSize(static_cast<Int64>(written));
  result->SetPosition(0);
  return result;
}

}  // namespace

Integer TAnimationFrameCompression::TightSize(TVertexFormat AFormat) {
  switch (AFormat) {
    case TVertexFormat::Vertex:
    case TVertexFormat::Normal:
    case TVertexFormat::BiNormal:
    case TVertexFormat::Tangent: return 12;
    case TVertexFormat::TexCoord0:
    case TVertexFormat::TexCoord1:
    case TVertexFormat::TexCoord2:
    case TVertexFormat::TexCoord3: return 8;
    default: return ColorSetOf(AFormat) >= 0 ? 4 : 0;
  }
}

void TAnimationFrameCompression::SetSourceStream(TVertexFormat AFormat, const fmx::TVertexBuffer* ABuffer,
                                                 rtl::TMemoryStream& AStream) {
  AStream.Seek(0, rtl::TSeekOrigin::soEnd);
  if (ABuffer) WriteTight(AFormat, *ABuffer, AStream);
  AStream.SetPosition(0);
}

void TAnimationFrameCompression::SetSourceStream(const void* AData, Int64 ASize, rtl::TMemoryStream& AStream) {
  CheckSource(AData, ASize);
  AStream.Seek(0, rtl::TSeekOrigin::soEnd);
  if (ASize > 0) AStream.WriteBuffer(AData, ASize);
  AStream.SetPosition(0);
}

rtl::TOwned<rtl::TMemoryStream> TAnimationFrameCompression::GetSourceStream(TVertexFormat AFormat,
                                                                           const fmx::TVertexBuffer* ABuffer) {
  auto result = rtl::CreateOwned<rtl::TMemoryStream>();
  SetSourceStream(AFormat, ABuffer, *result);
  return result;
}

rtl::TOwned<rtl::TMemoryStream> TAnimationFrameCompression::GetSourceStream(const void* AData, Int64 ASize) {
  auto result = rtl::CreateOwned<rtl::TMemoryStream>();
  SetSourceStream(AData, ASize, *result);
  return result;
}

rtl::TOwned<rtl::TMemoryStream> TAnimationFrameCompression::Compress(TVertexFormat AFormat,
                                                                    const fmx::TVertexBuffer* ABuffer) {
  const auto source = GetSourceStream(AFormat, ABuffer);
  return EncodeFrame(source->Memory(), source->Size());
}

rtl::TOwned<rtl::TMemoryStream> TAnimationFrameCompression::Compress(const void* AData, Int64 ASize) {
  // The caller's memory is read in place: a copy into a source stream would change nothing
  // in the frame.
  return EncodeFrame(static_cast<const Byte*>(AData), ASize);
}

rtl::TOwned<rtl::TMemoryStream> TAnimationFrameCompression::Decompress(rtl::TStream& AStream) {
  const Int64 start = AStream.Position();
  // Memory streams are decoded in place; any other stream is read to its end first.
  const Byte* source = nullptr;
  std::size_t available = 0;
  rtl::TBytes copy;
  if (auto* memory = dynamic_cast<rtl::TCustomMemoryStream*>(&AStream)) {
    const Int64 size = memory->Size();
    if (start < size) {
      source = memory->Memory() + start;
      available = static_cast<std::size_t>(size - start);
    }
  } else {
    const Int64 size = AStream.Size();
    if (start < size) {
      copy = AStream.ReadBytes(size - start);
      source = copy.data();
      available = copy.size();
    }
  }
  if (available == 0) throw rtl::Exception(KDecompressFailed);

  LZ4F_dctx* dctx = ThreadDecompressionContext();
  auto result = rtl::CreateOwned<rtl::TMemoryStream>();
  std::size_t consumed = 0;
  std::size_t produced = 0;
  std::size_t capacity = 0;
  try {
    for (;;) {
      if (capacity - produced < 64 * 1024) {
        capacity = std::max<std::size_t>({capacity * 2, produced + 64 * 1024, available * 2});
        result->SetSize(static_cast<Int64>(capacity));
      }
      std::size_t dstSize = capacity - produced;
      std::size_t srcSize = available - consumed;
      const std::size_t hint =
          LZ4F_decompress(dctx, result->Memory() + produced, &dstSize, source + consumed, &srcSize, nullptr);
      if (LZ4F_isError(hint)) throw rtl::Exception(std::string(KDecompressFailed) + ": " + LZ4F_getErrorName(hint));
      consumed += srcSize;
      produced += dstSize;
      if (hint == 0) break;  // the frame is complete
      // No input left and nothing more came out: the frame was cut short.
      if (consumed == available && dstSize == 0)
        throw rtl::Exception(std::string(KDecompressFailed) + ": truncated frame");
    }
  } catch (...) {
    tlsDecoder.reset();
    throw;
  }
  AStream.SetPosition(start + static_cast<Int64>(consumed));
  if (produced == 0) throw rtl::Exception(KDecompressFailed);
  result->SetSize(static_cast<Int64>(produced));
  result->SetPosition(static_cast<Int64>(produced));
  return result;
}

NV_IMPLEMENT_CLASS(TAnimationCaching, "Norvale.DefTypes.Cache")

TAnimationCaching::TAnimationCaching(TModelDef* ADef, TAnimationCachingFlags AFlags, rtl::TComponent* AModel)
    : rtl::TComponent(nullptr), FModelDef(ADef), FFlags(AFlags), FModel(AModel) {
  if (AModel && !dynamic_cast<TNorvaleModel*>(AModel))
    throw rtl::Exception("failed to cache model animations - model not a valid TNorvaleModel");
}

void TAnimationCaching::AfterConstruction() {
  rtl::TComponent::AfterConstruction();
  if (FModel) return;
  rtl::TOwned<TNorvaleModel> model(rtl::Create<TNorvaleModel>(nullptr));
  model->LoadFromDefinition(FModelDef);
  FModel = model.release();
  FIsModelTemp = true;
}

TAnimationCaching::~TAnimationCaching() {
  FMeshBuffers.reset();
  if (FIsModelTemp && FModel) {
    // The model shows the definition this object bakes, which is not the model's to free.
    auto* model = static_cast<TNorvaleModel*>(FModel);
    auto* def = dynamic_cast<TModelDef*>(model->Def());
    const bool standalone = def && def->IsStandalone();
    if (def) def->SetIsStandalone(true);
    FModel = nullptr;
    model->Free();
    if (def) def->SetIsStandalone(standalone);
  }
}

namespace {

// The model first, then each child mesh depth first.
void VisitMeshes(TNorvaleMesh* AMesh, const std::function<void(TNorvaleMesh*)>& AVisit) {
  if (!AMesh) return;
  AVisit(AMesh);
  for (TNorvaleMesh* child : std::vector<TNorvaleMesh*>(AMesh->Meshes())) VisitMeshes(child, AVisit);
}

}  // namespace

void TAnimationCaching::BeginFrame(Integer ACurrent, Integer ATotal) {
  if (OnBeginFrame) OnBeginFrame(FAnimDef, FAnimation, ACurrent, ATotal);
}

void TAnimationCaching::EndFrame(Integer ACurrent, Integer ATotal) {
  VisitMeshes(dynamic_cast<TNorvaleMesh*>(FModel), [&](TNorvaleMesh* AMesh) {
    auto* meshDef = dynamic_cast<TMeshDef*>(AMesh->Def());
    if (!meshDef) return;
    TAnimationBuffer* buffer = FAnimDef->StartCaching(meshDef);
    if (!buffer) return;
    struct TStop {
      TAnimationDef* Def;
      TAnimationBuffer* Buffer;
      ~TStop() {
        if (Def->BufferingState() == TAnimationBufferingState::Cached) Def->StopCaching(Buffer);
      }
    } stop{FAnimDef, buffer};
    fmx::TVertexBuffer* source = nullptr;
    if (!FMeshBuffers || !FMeshBuffers->TryGetValue(meshDef, source) || !source)
      source = AMesh->MeshData() ? AMesh->MeshData()->VertexBuffer() : nullptr;
    fmx::TIndexBuffer* indices = AMesh->MeshData() ? AMesh->MeshData()->IndexBuffer() : nullptr;
    FAnimDef->CacheFrame(buffer, source, indices, FFlags);
    if (OnCached) OnCached(FAnimDef, FAnimation, ACurrent, buffer);
  });
  FTotalTime += FFrameTime;
  if (OnEndFrame) OnEndFrame(FAnimDef, FAnimation, ACurrent, ATotal);
}

void TAnimationCaching::Execute(TAnimationDef* AAnimDef) {
  auto* model = dynamic_cast<TNorvaleModel*>(FModel);
  FAnimDef = AAnimDef;
  if (!model || !FAnimDef) return;
  FAnimDef->PrepareAnimationData();
  TNorvaleAnimation* animation =
      model->AnimationManager() ? model->AnimationManager()->GetAnimation(FAnimDef->Id()) : nullptr;
  FAnimation = animation;
  if (!animation || FAnimDef->FrameCount() < 1) return;
  const Integer frames = FAnimDef->FrameCount();
  FLastTime = 0;
  FTotalTime = 0;
  // Frame 0 at time 0 and the last at the duration; a single frame shows time 0.
  FFrameTime = frames > 1 ? FAnimDef->Duration() / (frames - 1) : 0;

  animation->Start();
  fmx::TAnimationTimer* timer = fmx::TAnimation::ExistingAniThread();
  const bool timerEnabled = timer && timer->Enabled();
  if (timer) timer->SetEnabled(false);
  TSkeletonKeyAnimation* skeleton = animation->Skeleton();
  auto resetInterpolators = [&] {
    if (skeleton)
      for (TPropertyKeyAnimation* inter : std::vector<TPropertyKeyAnimation*>(skeleton->Interpolators()))
        inter->ResetCaching();
  };
  bool cleanedUp = false;
  auto cleanUp = [&] {
    if (cleanedUp) return;
    cleanedUp = true;
    resetInterpolators();
    FMeshBuffers.reset();
    FAnimDef->FinalizeCaching();
  };
  auto restore = [&] {
    animation->Stop();
    if (fmx::TAnimationTimer* current = fmx::TAnimation::ExistingAniThread()) current->SetEnabled(timerEnabled);
  };
  try {
    if (OnBeginAnimation) OnBeginAnimation(FAnimDef, FAnimation, TAnimationCachingState::Started);
    if (FFlags.Contains(TAnimationCachingFlag::VertexPosition)) {
      FMeshBuffers = std::make_unique<rtl::TObjectDictionary<TMeshDef*, fmx::TVertexBuffer*>>(
          rtl::TDictionaryOwnerships{rtl::TDictionaryOwnership::doOwnsValues});
      VisitMeshes(model, [&](TNorvaleMesh* AMesh) {
        auto* meshDef = dynamic_cast<TMeshDef*>(AMesh->Def());
        fmx::TVertexBuffer* own = AMesh->MeshData() ? AMesh->MeshData()->VertexBuffer() : nullptr;
        if (!meshDef || !own || own->Length() < 1 || FMeshBuffers->ContainsKey(meshDef)) return;
        rtl::TOwned<fmx::TVertexBuffer> positions(new fmx::TVertexBuffer({fmx::TVertexFormat::Vertex}, own->Length()));
        for (Integer i = 0; i < own->Length(); ++i) positions->SetVertices(i, own->Vertices(i));
        FMeshBuffers->Add(meshDef, positions.get());
        positions.release();
      });
      FAnimDef->InitializeCaching(dynamic_cast<TMeshDef*>(model->Def()));
    } else {
      cleanUp();
    }
    resetInterpolators();
    for (Integer current = 0; current < frames; ++current) {
      struct TEnd {
        TAnimationCaching* Self;
        Integer Current;
        Integer Total;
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
      if (skeleton)
        skeleton->ProcessAnimationRemote(static_cast<Single>(FLastTime), static_cast<Single>(FFrameTime));
      // Without position buffers there is nothing to store, and nothing is skinned.
      if (FMeshBuffers)
        for (rtl::TComponent* component : std::vector<rtl::TComponent*>(model->ComponentList()))
          if (auto* armature = dynamic_cast<TNorvaleArmature*>(component)) armature->AnimateSkin(FMeshBuffers.get());
      FLastTime += FFrameTime;
    }
  } catch (...) {
    try {
      cleanUp();
    } catch (...) {
    }
    restore();
    throw;
  }
  cleanUp();
  restore();
  if (OnEndAnimation) OnEndAnimation(FAnimDef, FAnimation, TAnimationCachingState::Finished);
}

}  // namespace Norvale
