/*
 * Base implementations behind the GPU object factories, mesh buffers and LZ4 compression of vertex
 * data. CreateFBOTextureMap, CreateFrameBufferObject and CreateBufferObject build objects through
 * replaceable class references, and free any object that is not of the expected class. A frame
 * buffer object makes its texture map and handle after construction, and per-target removal goes
 * through the virtual overload. TMeshBufferObject keeps one lazily created buffer object and one
 * compressed stream per component, guarded by its monitor, and uploads vertex data either raw or
 * repacked into tight per-component streams. TAnimationFrameCompression builds those tight streams
 * and encodes or decodes them as single LZ4 frames, using per-thread contexts.
 */
#include "Norvale.Context.Buffers.h"

#include <lz4frame.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "rtl/Exceptions.h"
#include "rtl/Threads.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TFBOTextureMap, "Norvale.Context.Buffers")
NV_IMPLEMENT_CLASS(TFrameBufferObject, "Norvale.Context.Buffers")
NV_IMPLEMENT_CLASS(TBufferObject, "Norvale.Context.Buffers")
NV_IMPLEMENT_CLASS(TMeshBufferObject, "Norvale.Context.Buffers")
NV_IMPLEMENT_CLASS(TMeshBufferDrawState, "Norvale.Context.Buffers")

std::uint64_t TBufferObject::NextSerial() {
  // The counter is incremented before it is returned, so the first serial is 1 and 0 is never
  // handed out. Being atomic, it never gives two threads the same number.
  static std::atomic<std::uint64_t> serial{0};
  return ++serial;
}

// --- TFBOTextureMap ------------------------------------------------------------------------

void TFBOTextureMap::AddTexture(fmx::TTexture* ATexture, TRenderTarget ATarget) { SetEntry(ATarget, ATexture); }

// Only the first slot holding ATexture is cleared, and a null pointer matches nothing. Clearing
// goes through the virtual per-target overload, so a derived map can also detach the texture from
// its frame buffer.
void TFBOTextureMap::RemoveTexture(fmx::TTexture* ATexture) {
  for (int i = 0; i < RenderTargetCount; ++i) {
    if (FTargets[static_cast<std::size_t>(i)] == ATexture && ATexture) {
      RemoveTexture(static_cast<TRenderTarget>(i));
      return;
    }
  }
}

// An empty slot never counts as holding the texture, even when ATexture is null.
bool TFBOTextureMap::TextureExists(TRenderTarget ATarget, const fmx::TTexture* ATexture) const {
  const fmx::TTexture* entry = GetTextureByTarget(ATarget);
  return entry && entry == ATexture;
}

// A target past the array yields null rather than reading beyond it.
fmx::TTexture* TFBOTextureMap::GetTextureByTarget(TRenderTarget ATarget) const {
  const auto index = static_cast<std::size_t>(ATarget);
  return index < FTargets.size() ? FTargets[index] : nullptr;
}

// Counts occupied slots only.
Integer TFBOTextureMap::Count() const {
  Integer result = 0;
  for (const fmx::TTexture* t : FTargets)
    if (t) ++result;
  return result;
}

// Only occupied slots go through the virtual RemoveTexture, so empty targets cause no detach call.
void TFBOTextureMap::RemoveAll() {
  for (int i = 0; i < RenderTargetCount; ++i)
    if (FTargets[static_cast<std::size_t>(i)]) RemoveTexture(static_cast<TRenderTarget>(i));
}

// A target past the array is ignored, mirroring GetTextureByTarget.
void TFBOTextureMap::SetEntry(TRenderTarget ATarget, fmx::TTexture* ATexture) {
  const auto index = static_cast<std::size_t>(ATarget);
  if (index < FTargets.size()) FTargets[index] = ATexture;
}

// --- TFrameBufferObject --------------------------------------------------------------------

TFrameBufferObject::TFrameBufferObject(fmx::TContext3D* AContext, bool AIsMultisampleBuffer,
                                       fmx::TMultisample AMultisample)
    : FOwnerContext(AContext), FContext(AContext), FIsMultisampleBuffer(AIsMultisampleBuffer) {
  // Only two and four samples map to a count; any other setting stores 0.
  switch (AMultisample) {
    case fmx::TMultisample::TwoSamples: FMSValue = 2; break;
    case fmx::TMultisample::FourSamples: FMSValue = 4; break;
    default: FMSValue = 0; break;
  }
}

// The texture map is owned by the frame buffer object and freed with it.
TFrameBufferObject::~TFrameBufferObject() { rtl::Free(FTextures); }

// The texture map and handle are made here rather than in the constructor, so the object is fully
// built and the virtual CreateHandle reaches the derived override.
void TFrameBufferObject::AfterConstruction() {
  inherited::AfterConstruction();
  FTextures = CreateFBOTextureMap(this);
  CreateHandle();
}

void TFrameBufferObject::DetachTexture(fmx::TTexture* ATexture) {
  // Bound first because a derived map may detach on whatever frame buffer is bound. The catch
  // unbinds before rethrowing, so a failure still leaves Bind and Unbind paired.
  Bind(FContext);
  try {
    if (FTextures && ATexture) FTextures->RemoveTexture(ATexture);
  } catch (...) {
    Unbind(FContext);
    throw;
  }
  Unbind(FContext);
}

fmx::TTexture* TFrameBufferObject::GetTextureByRenderTarget(TRenderTarget ATarget) const {
  return FTextures ? FTextures->GetTextureByTarget(ATarget) : nullptr;
}

void TFrameBufferObject::Clear(TRenderTarget ATarget, const fmx::TAlphaColorF& AColor, Single ADepth,
                               Cardinal AStencil, bool AForceDraw) {
  // A single target is wrapped in a one-element set and handed to the virtual set overload.
  Clear(TRenderTargets{ATarget}, AColor, ADepth, AStencil, AForceDraw);
}

// --- Class references ----------------------------------------------------------------------

rtl::TClass& FBOTextureMapClass() {
  // Initialised once to the abstract class. A reference is returned so that registration code can
  // assign a concrete class in its place and later assign the abstract one back.
  static rtl::TClass ref = TFBOTextureMap::StaticClass();
  return ref;
}

rtl::TClass& FrameBufferObjectClass() {
  static rtl::TClass ref = TFrameBufferObject::StaticClass();
  return ref;
}

rtl::TClass& BufferObjectClass() {
  static rtl::TClass ref = TBufferObject::StaticClass();
  return ref;
}

namespace {

// A made object of a class outside the expected hierarchy raises and is freed.
template <class T>
T* Checked(rtl::TObject* AObject) {
  // The object is owned while its class is checked, so if rtl::As raises, the object is freed.
  // Ownership passes to the caller only after the check succeeds.
  rtl::TOwned<rtl::TObject> owned(AObject);
  rtl::As<T>(owned.get());
  return static_cast<T*>(owned.release());
}

}  // namespace

TFBOTextureMap* CreateFBOTextureMap(TFrameBufferObject* AFBO) {
  // The frame buffer object is handed to the constructor of whichever class is currently
  // registered.
  return Checked<TFBOTextureMap>(FBOTextureMapClass()->NewObject(AFBO));
}

TFrameBufferObject* CreateFrameBufferObject(fmx::TContext3D* AContext, bool AIsMultisampleBuffer,
                                            fmx::TMultisample AMultisample) {
  return Checked<TFrameBufferObject>(FrameBufferObjectClass()->NewObject(AContext, AIsMultisampleBuffer, AMultisample));
}

TBufferObject* CreateBufferObject(TBufferUsage AUsage, TBufferBindingTarget ATarget, void* AContext) {
  return Checked<TBufferObject>(BufferObjectClass()->NewObject(AUsage, ATarget, AContext));
}

// --- TMeshBufferObject ---------------------------------------------------------------------

namespace {

// The array slot of a component; a value outside the enumeration raises rather than
// reaching past the arrays.
std::size_t SlotOf(TMeshBufferComponent AIndex) {
  // Example: a component equal to MeshBufferComponentCount raises EArgumentOutOfRangeException
  // with that number in the message.
  const auto slot = static_cast<std::size_t>(AIndex);
  if (slot >= static_cast<std::size_t>(MeshBufferComponentCount))
    throw rtl::EArgumentOutOfRangeException("mesh buffer component out of range: " + std::to_string(slot));
  return slot;
}

}  // namespace

// ClearAll frees the draw state, buffers and compressed streams. FStaticBuffer belongs to another
// object and is only forgotten.
TMeshBufferObject::~TMeshBufferObject() {
  ClearAll();
  FStaticBuffer = nullptr;
  rtl::FreeAndNil(FTempMemStream);
  rtl::FreeAndNil(FDrawState);
}

// Handing back the draw state already held keeps it, since freeing it first would leave FDrawState
// dangling.
void TMeshBufferObject::SetDrawState(rtl::TOwned<TMeshBufferDrawState> AValue) {
  if (AValue.get() == FDrawState) {
    (void)AValue.release();
    return;
  }
  rtl::FreeAndNil(FDrawState);
  FDrawState = AValue.release();
}

TBufferObject* TMeshBufferObject::GetComponent(TMeshBufferComponent AIndex) {
  TBufferObject*& buffer = FComponents[SlotOf(AIndex)];
  // A buffer is created on first request. Index data goes to an element array buffer and
  // everything else to an array buffer, all StaticDraw with no context.
  if (!buffer)
    buffer = CreateBufferObject(TBufferUsage::StaticDraw,
                                AIndex == TMeshBufferComponent::Indices ? TBufferBindingTarget::ElementArray
                                                                        : TBufferBindingTarget::Array,
                                nullptr);
  return buffer;
}

bool TMeshBufferObject::ComponentAvailable(TMeshBufferComponent AIndex) const {
  return FComponents[SlotOf(AIndex)] != nullptr;
}

rtl::TStream* TMeshBufferObject::Compressed(TMeshBufferComponent AIndex) const { return FCompressed[SlotOf(AIndex)]; }

void TMeshBufferObject::SetCompressed(TMeshBufferComponent AIndex, rtl::TOwned<rtl::TStream> AValue) {
  rtl::TStream*& slot = FCompressed[SlotOf(AIndex)];
  // Handing back the stream already held keeps it (freeing it would leave the slot dangling).
  if (AValue.get() == slot) {
    (void)AValue.release();
    return;
  }
  rtl::FreeAndNil(slot);
  slot = AValue.release();
}

void TMeshBufferObject::PushData(TMeshBufferComponent AIndex, const void* AData, NativeInt ASize) {
  // The push is serialised on this object's monitor. Unbind runs on both the normal and the
  // failing path, so the buffer is not left bound after an exception.
  rtl::TMonitorLock lock(this);
  TBufferObject* buffer = GetComponent(AIndex);
  buffer->Bind();
  try {
    buffer->Push(AData, ASize);
  } catch (...) {
    buffer->Unbind();
    throw;
  }
  buffer->Unbind();
}

void TMeshBufferObject::PushData(TMeshBufferComponent AIndex, const fmx::TVertexBuffer* ABuffer) {
  rtl::TMonitorLock lock(this);
  // A null vertex buffer pushes nothing. Otherwise the GPU buffer for AIndex is created before the
  // switch.
  if (!ABuffer) return;
  GetComponent(AIndex);
  switch (AIndex) {
    case TMeshBufferComponent::Vertex:
    case TMeshBufferComponent::All:
      // Vertex and All upload the interleaved vertex buffer as it stands, Size() bytes.
      PushData(AIndex, ABuffer->Buffer(), static_cast<NativeInt>(ABuffer->Size()));
      return;
    case TMeshBufferComponent::Indices: throw rtl::Exception("failed to push index data to mesh buffer object");
    default: {
      // Other components are repacked into the reused scratch stream. It is cleared first because
      // SetSourceStream appends at the stream's end. The cast relies on these component values
      // matching the fmx::TVertexFormat values.
      if (!FTempMemStream) FTempMemStream = rtl::Create<rtl::TMemoryStream>();
      FTempMemStream->Clear();
      TAnimationFrameCompression::SetSourceStream(static_cast<fmx::TVertexFormat>(AIndex), ABuffer, *FTempMemStream);
      PushData(AIndex, FTempMemStream->Memory(), static_cast<NativeInt>(FTempMemStream->Size()));
      return;
    }
  }
}

rtl::TOwned<rtl::TMemoryStream> TMeshBufferObject::Decompress(TMeshBufferComponent AIndex) {
  rtl::TMonitorLock lock(this);
  // The compressed stream is rewound before decoding. The result, which Decompress leaves
  // positioned at its end, is rewound for the caller.
  rtl::TStream* stream = Compressed(AIndex);
  if (!stream) throw rtl::Exception("failed to decompress LZ4 data - component not compressed");
  stream->SetPosition(0);
  auto result = TAnimationFrameCompression::Decompress(*stream);
  result->SetPosition(0);
  return result;
}

// The static buffer is another mesh buffer object. Asking for its All component creates that
// buffer there if it did not exist yet, and Bind's result is returned unchanged.
NativeInt TMeshBufferObject::BindStaticVertices() {
  rtl::TMonitorLock lock(this);
  if (!FStaticBuffer) throw rtl::Exception("failed to bind vertices - static buffer not assigned");
  return FStaticBuffer->GetComponent(TMeshBufferComponent::All)->Bind();
}

void TMeshBufferObject::UnbindStaticVertices() {
  rtl::TMonitorLock lock(this);
  if (!FStaticBuffer) throw rtl::Exception("failed to unbind vertices - static buffer not assigned");
  FStaticBuffer->GetComponent(TMeshBufferComponent::All)->Unbind();
}

NativeInt TMeshBufferObject::BindStaticIndices() {
  rtl::TMonitorLock lock(this);
  if (!FStaticBuffer) throw rtl::Exception("failed to bind indices - static buffer not assigned");
  return FStaticBuffer->GetComponent(TMeshBufferComponent::Indices)->Bind();
}

void TMeshBufferObject::UnbindStaticIndices() {
  rtl::TMonitorLock lock(this);
  if (!FStaticBuffer) throw rtl::Exception("failed to unbind indices - static buffer not assigned");
  FStaticBuffer->GetComponent(TMeshBufferComponent::Indices)->Unbind();
}

void TMeshBufferObject::ClearAll() {
  rtl::TMonitorLock lock(this);
  // The drawing state points at the buffers: it goes first.
  rtl::FreeAndNil(FDrawState);
  // Every slot is freed and set to null, so a second ClearAll frees nothing twice.
  for (TBufferObject*& buffer : FComponents) rtl::FreeAndNil(buffer);
  for (rtl::TStream*& stream : FCompressed) rtl::FreeAndNil(stream);
}

// Copies pointers, not objects: afterwards both mesh buffers refer to the same buffer objects,
// compressed streams, static buffer and scratch stream. The draw state is not copied.
void TMeshBufferObject::AssignBufferObject(const TMeshBufferObject* ABuffer) {
  if (!ABuffer) throw rtl::EArgumentNilException("failed to assign mesh buffer object - no source");
  if (ABuffer == this) return;
  FKind = ABuffer->FKind;
  FLineWidth = ABuffer->FLineWidth;
  FComponents = ABuffer->FComponents;
  FCompressed = ABuffer->FCompressed;
  FStaticBuffer = ABuffer->FStaticBuffer;
  FTempMemStream = ABuffer->FTempMemStream;
}

// Forgets the pointers AssignBufferObject copied without freeing them, so a later ClearAll or the
// destructor leaves the source's objects alone.
void TMeshBufferObject::ClearAssignedBufferObject() {
  FComponents.fill(nullptr);
  FCompressed.fill(nullptr);
  FStaticBuffer = nullptr;
  FTempMemStream = nullptr;
}

// --- TAnimationFrameCompression --------------------------------------------------------------

NV_IMPLEMENT_CLASS(TAnimationFrameCompression, "Norvale.Context.Buffers")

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
  // Zeroing first leaves every field not set below at the library's default.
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
  // Relies on Color0..Color3 and on ColorF0..ColorF3 each being consecutive enumerators. Example:
  // ColorF2 gives 2, Color1 gives 1 and a texture coordinate gives -1.
  const int value = static_cast<int>(AFormat);
  if (AFormat >= TVertexFormat::Color0 && AFormat <= TVertexFormat::Color3) return value - static_cast<int>(TVertexFormat::Color0);
  if (AFormat >= TVertexFormat::ColorF0 && AFormat <= TVertexFormat::ColorF3)
    return value - static_cast<int>(TVertexFormat::ColorF0);
  return -1;
}

// The component whose bytes are the tight form of AFormat when the buffer holds it: float
// colours are written as packed colours, so their tight form is the packed component.
TVertexFormat StoredFormatOf(TVertexFormat AFormat) {
  // Example: ColorF1 maps to Color1, and a format that is not a colour maps to itself.
  const int set = ColorSetOf(AFormat);
  return set >= 0 ? static_cast<TVertexFormat>(static_cast<int>(TVertexFormat::Color0) + set) : AFormat;
}

// Appends count times TightSize bytes at the stream's position. Example: 100 vertices of 32 bytes
// with TexCoord0 at offset 12 append 800 bytes, copied 8 at a time from offsets 12, 44, 76 and so
// on.
void WriteTight(TVertexFormat AFormat, const fmx::TVertexBuffer& ABuffer, rtl::TMemoryStream& AStream) {
  const Integer count = ABuffer.Length();
  const Integer tight = TAnimationFrameCompression::TightSize(AFormat);
  // An empty buffer, or a format with no tight size, writes nothing and leaves the position as it
  // was.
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
    // A strided copy: source steps over a whole vertex, while dest steps over one tight element.
    for (Integer i = 0; i < count; ++i, dest += tight, source += vertexSize) std::memcpy(dest, source, static_cast<std::size_t>(tight));
  } else if (const int set = ColorSetOf(AFormat); set >= 0) {
    // Only the float form is there (or neither: claNull); the accessor converts.
    for (Integer i = 0; i < count; ++i, dest += tight) {
      // Each colour is converted to its packed 32-bit form, four bytes per vertex.
      const std::uint32_t c = fmx::AlphaColorToCardinal(ABuffer.Color(set, i));
      std::memcpy(dest, &c, sizeof(c));
    }
  }
  // Any other missing component reads as zeros, which the grown stream already holds.
  AStream.SetPosition(start + bytes);
}

// A null pointer is accepted only with size 0, which encodes an empty frame.
void CheckSource(const void* AData, Int64 ASize) {
  if (ASize < 0) throw rtl::EArgumentOutOfRangeException(std::string(KCompressFailed) + ": negative size");
  if (ASize > 0 && !AData) throw rtl::EArgumentNilException(std::string(KCompressFailed) + ": no data");
}

// The calling thread's compression context: the encoder keeps its block buffers between
// frames, so baking many frames does not allocate (and fault in) 4 MiB per frame.
LZ4F_cctx* ThreadCompressionContext() {
  // Created once per thread on first use. A failed creation stores null, so this call and every
  // later call on that thread raise.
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

// Created lazily and reset before every frame, so nothing from the previous frame carries over.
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
  // Example: 10 MiB of input makes 3 chunks, and the bound is the largest header, plus 3 times the
  // bound of a full 4 MiB block, plus the bound for ending the frame. An input of 1000 bytes makes
  // 1 chunk, bounded for 1000 bytes.
  const std::size_t chunks = total == 0 ? 0 : (total + KBlockSize - 1) / KBlockSize;
  const std::size_t bound = LZ4F_HEADER_SIZE_MAX + chunks * LZ4F_compressBound(std::min(total, KBlockSize), &prefs) +
                            LZ4F_compressBound(0, &prefs);
  auto result = rtl::CreateOwned<rtl::TMemoryStream>();
  // The stream is grown to the bound so the encoder writes into its memory. out stays valid
  // because the stream is not resized again until encoding ends.
  result->SetSize(static_cast<Int64>(bound));
  Byte* out = result->Memory();
  std::size_t written = 0;
  auto advance = [&](std::size_t AWritten) {
    if (LZ4F_isError(AWritten)) throw rtl::Exception(KCompressFailed);
    written += AWritten;
  };
  const std::size_t header = LZ4F_compressBegin(cctx, out, bound, &prefs);
  // A header of zero bytes is also treated as a failure.
  if (LZ4F_isError(header) || header == 0) throw rtl::Exception(KCompressFailed);
  advance(header);
  for (std::size_t offset = 0; offset < total; offset += KBlockSize) {
    const std::size_t chunk = std::min(KBlockSize, total - offset);
    // Each update gets the room still free after what has been written. With autoFlush, every
    // chunk is written out by its own call.
    advance(LZ4F_compressUpdate(cctx, out + written, bound - written, AData + offset, chunk, nullptr));
  }
  advance(LZ4F_compressEnd(cctx, out + written, bound - written, nullptr));
  // Cut to the bytes written and rewound, so the caller reads the frame from its start.
  result->SetSize(static_cast<Int64>(written));
  result->SetPosition(0);
  return result;
}

}  // namespace

// Bytes per vertex of a format's tight form; formats with none return 0, and WriteTight skips
// them.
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
  // Appends after any existing content and then rewinds. Callers who want only this component pass
  // an empty or cleared stream.
  AStream.Seek(0, rtl::TSeekOrigin::soEnd);
  if (ABuffer) WriteTight(AFormat, *ABuffer, AStream);
  AStream.SetPosition(0);
}

void TAnimationFrameCompression::SetSourceStream(const void* AData, Int64 ASize, rtl::TMemoryStream& AStream) {
  // Follows the same append-and-rewind rule for raw bytes; size 0 appends nothing.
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
  // The tight stream is built, encoded as one frame, and freed when this returns.
  const auto source = GetSourceStream(AFormat, ABuffer);
  return EncodeFrame(source->Memory(), source->Size());
}

rtl::TOwned<rtl::TMemoryStream> TAnimationFrameCompression::Compress(const void* AData, Int64 ASize) {
  // The caller's memory is read in place: a copy into a source stream would change nothing
  // in the frame.
  return EncodeFrame(static_cast<const Byte*>(AData), ASize);
}

rtl::TOwned<rtl::TMemoryStream> TAnimationFrameCompression::Decompress(rtl::TStream& AStream) {
  // Decoding starts at the stream's current position, not at 0.
  const Int64 start = AStream.Position();
  // Memory streams are decoded in place; any other stream is read to its end first.
  const Byte* source = nullptr;
  std::size_t available = 0;
  rtl::TBytes copy;
  // Example: a memory stream of 500 bytes at position 100 gives 400 bytes to decode without
  // copying.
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
  // A stream at or past its end raises before the decoder is touched.
  if (available == 0) throw rtl::Exception(KDecompressFailed);

  LZ4F_dctx* dctx = ThreadDecompressionContext();
  auto result = rtl::CreateOwned<rtl::TMemoryStream>();
  std::size_t consumed = 0;
  std::size_t produced = 0;
  std::size_t capacity = 0;
  try {
    for (;;) {
      // Room is grown whenever less than 64 KiB remains. Example: with 100000 input bytes, the
      // first pass raises capacity from 0 to the largest of 0, 65536 and 200000, which is 200000.
      if (capacity - produced < 64 * 1024) {
        capacity = std::max<std::size_t>({capacity * 2, produced + 64 * 1024, available * 2});
        result->SetSize(static_cast<Int64>(capacity));
      }
      std::size_t dstSize = capacity - produced;
      std::size_t srcSize = available - consumed;
      const std::size_t hint =
          LZ4F_decompress(dctx, result->Memory() + produced, &dstSize, source + consumed, &srcSize, nullptr);
      if (LZ4F_isError(hint)) throw rtl::Exception(std::string(KDecompressFailed) + ": " + LZ4F_getErrorName(hint));
      // After the call, srcSize and dstSize hold the bytes this call actually read and wrote.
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
  // The source is left just after the frame, so a stream of consecutive frames can be decoded one
  // call at a time.
  AStream.SetPosition(start + static_cast<Int64>(consumed));
  // A frame that decodes to no bytes raises.
  if (produced == 0) throw rtl::Exception(KDecompressFailed);
  result->SetSize(static_cast<Int64>(produced));
  // The result is trimmed to the decoded bytes and left positioned at its end, so callers rewind
  // it before reading.
  result->SetPosition(static_cast<Int64>(produced));
  return result;
}

}  // namespace Norvale
