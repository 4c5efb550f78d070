// The engine's abstract GPU objects: TFrameBufferObject (an off-screen render target with
// up to 18 attachment points, its own colour and depth-stencil render buffers and an
// optional multisample mode), TFBOTextureMap (which texture sits at which attachment point
// of one frame buffer) and TBufferObject (one GPU buffer: vertex, index, uniform and the
// other binding targets). Everything that talks to the graphics API is virtual; the OpenGL
// backend implements it and stores its classes in the three class references below, through
// which alone these objects are made.
#pragma once

#include <array>
#include <cstdint>
#include <tuple>

#include "Norvale.Context.Types.h"
#include "fmx/Context3D.h"
#include "fmx/IntRect.h"
#include "fmx/MeshData.h"
#include "fmx/Textures.h"
#include "fmx/Types2D.h"
#include "rtl/Generics.h"
#include "rtl/Objects.h"
#include "rtl/Streams.h"
#include "rtl/Types.h"

namespace Norvale {

using rtl::Cardinal;
using rtl::Integer;
using rtl::NativeInt;
using rtl::Single;

// Attachment points; bit n of TRenderTargets stands for ordinal n ({Color_0, Depth} is 3).
enum class TRenderTarget : std::uint8_t {
  Color_0,
  Depth,
  Stencil,
  Color_1,
  Color_2,
  Color_3,
  Color_4,
  Color_5,
  Color_6,
  Color_7,
  Color_8,
  Color_9,
  Color_10,
  Color_11,
  Color_12,
  Color_13,
  Color_14,
  Color_15
};
inline constexpr int RenderTargetCount = 18;
using TRenderTargets = rtl::TSet<TRenderTarget>;

// The colour attachment number of a target (Color_0 0, Color_n n), -1 for Depth and Stencil.
constexpr int ColorAttachmentNumber(TRenderTarget ATarget) {
  const int ordinal = static_cast<int>(ATarget);
  if (ordinal == 0) return 0;
  if (ordinal == 1 || ordinal == 2) return -1;
  return ordinal - 2;
}

enum class TBufferUsage : std::uint8_t {
  StreamDraw,
  StreamRead,
  StreamCopy,
  StaticDraw,
  StaticRead,
  StaticCopy,
  DynamicDraw,
  DynamicRead,
  DynamicCopy
};

enum class TBufferBindingTarget : std::uint8_t {
  Array,
  CopyRead,
  CopyWrite,
  DrawIndirect,
  ElementArray,
  PixelPack,
  PixelUnpack,
  Texture,
  TransformFeedback,
  Uniform
};

enum class TBufferAccessMode : std::uint8_t { ReadOnly, WriteOnly, ReadWrite };

class TFrameBufferObject;

// The stack of bound frame buffers that the engine's render context keeps: frame buffers
// push themselves when they bind on such a context and pop when they unbind, so the
// binding in force is always the top. The render context implements it; a framework
// context without it simply binds and unbinds.
class IFrameBufferStack {
 public:
  virtual void PushFBO(TFrameBufferObject* AFBO) = 0;
  // The top, taken off; nullptr on an empty stack.
  virtual TFrameBufferObject* PopFBO() = 0;
  // The top, nullptr on an empty stack.
  virtual TFrameBufferObject* GetCurrentlyBoundBuffer() const = 0;

 protected:
  ~IFrameBufferStack() = default;
};

// --- TFBOTextureMap ------------------------------------------------------------------------

// Which texture sits at which of the 18 attachment points of one frame buffer. Neither the
// frame buffer nor the textures are owned.
class TFBOTextureMap : public rtl::TObject {
  NV_CLASS(TFBOTextureMap, rtl::TObject)
 public:
  using TCtorArgs = std::tuple<TFrameBufferObject*>;

  explicit TFBOTextureMap(TFrameBufferObject* AFBO) : FFBO(AFBO) {}

  TFrameBufferObject* FBO() const { return FFBO; }
  // Records ATexture at ATarget, replacing whatever was there; no graphics call.
  void AddTexture(fmx::TTexture* ATexture, TRenderTarget ATarget);
  // Detaches the attachment point (backend) and clears the entry.
  virtual void RemoveTexture(TRenderTarget ATarget) = 0;
  // RemoveTexture of the first target, in enumeration order, that holds exactly ATexture.
  void RemoveTexture(fmx::TTexture* ATexture);
  // The entry is set and is ATexture.
  bool TextureExists(TRenderTarget ATarget, const fmx::TTexture* ATexture) const;
  fmx::TTexture* GetTextureByTarget(TRenderTarget ATarget) const;
  // Number of set entries.
  Integer Count() const;
  // RemoveTexture for every set entry, in enumeration order.
  void RemoveAll();
  void Clear() { RemoveAll(); }

 protected:
  void SetEntry(TRenderTarget ATarget, fmx::TTexture* ATexture);

 private:
  TFrameBufferObject* FFBO = nullptr;
  std::array<fmx::TTexture*, RenderTargetCount> FTargets{};
};

// --- TFrameBufferObject --------------------------------------------------------------------

class TFrameBufferObject : public rtl::TObject {
  NV_CLASS(TFrameBufferObject, rtl::TObject)
 public:
  using TCtorArgs = std::tuple<fmx::TContext3D*, bool, fmx::TMultisample>;

  // Stores the context (as owner and binding context), the multisample mode and its sample
  // count (0, 2, 4); makes the texture map through FBOTextureMapClass. The backend object
  // is made in AfterConstruction (CreateHandle).
  TFrameBufferObject(fmx::TContext3D* AContext, bool AIsMultisampleBuffer, fmx::TMultisample AMultisample);
  // Deletes the owned render buffers and the backend object, frees the map.
  ~TFrameBufferObject() override;
  TFrameBufferObject(const TFrameBufferObject&) = delete;
  TFrameBufferObject& operator=(const TFrameBufferObject&) = delete;
  void AfterConstruction() override;

  void* OwnerContext() const { return FOwnerContext; }
  Cardinal Handle() const { return FHandle; }
  fmx::TContext3D* Context() const { return FContext; }
  void SetContext(fmx::TContext3D* AValue) { FContext = AValue; }
  // Width (X) and height (Y) of the attachments.
  fmx::TPoint Size() const { return FSize; }
  Cardinal DepthBuf() const { return FDepthBuf; }
  bool OwnsDepthBuf() const { return FOwnsDepthBuf; }
  Cardinal RenderBuf() const { return FRenderBuf; }
  bool OwnsRenderBuf() const { return FOwnsRenderBuf; }
  bool IsMultisampleBuffer() const { return FIsMultisampleBuffer; }
  Integer MSValue() const { return FMSValue; }
  TFBOTextureMap* Textures() const { return FTextures; }

  bool IsValid() const { return FHandle != 0; }
  // Completeness of the frame buffer bound at the moment (messages A to D of the backend).
  virtual bool CheckStatus() = 0;
  virtual void CreateHandle() = 0;
  virtual void DestroyHandle() = 0;
  // Detaches everything.
  virtual void Reset() = 0;
  // Raises when the backend has too few colour attachment points for ATarget.
  virtual void CheckMaxAttachments(TRenderTarget ATarget) = 0;
  virtual void AttachTexture(fmx::TContext3D* AContext, fmx::TTexture* ATexture, TRenderTarget ATarget) = 0;
  // Bind; Textures()->RemoveTexture(ATexture); Unbind, also when the removal raises.
  void DetachTexture(fmx::TTexture* ATexture);
  fmx::TTexture* GetTextureByRenderTarget(TRenderTarget ATarget) const;
  virtual void CreateRenderBuffer(Integer AWidth, Integer AHeight) = 0;
  virtual void DestroyRenderBuffer() = 0;
  virtual void CreateDepthBuffer(Integer AWidth, Integer AHeight) = 0;
  virtual void DestroyDepthBuffer() = 0;
  // Shares another frame buffer's depth-stencil buffer (not owned).
  virtual void AttachDepthBuffer(Cardinal ABufId, fmx::TPoint ASize) = 0;
  // Does nothing: a shared depth buffer stays attached until it is replaced.
  virtual void DetachDepthBuffer() {}
  // Makes the frame buffer the drawing target / restores the previous one; the engine
  // context keeps its stack of bound frame buffers up to date.
  virtual void Bind(fmx::TContext3D* AContext) = 0;
  virtual void Unbind(fmx::TContext3D* AContext) = 0;
  virtual Cardinal RenderTargetToValue(TRenderTarget ATarget) const = 0;
  virtual void Resize(Integer AWidth, Integer AHeight) = 0;
  // Selects the draw buffers.
  virtual void Prepare(TRenderTargets ATargets) = 0;
  void Clear(TRenderTarget ATarget, const fmx::TAlphaColorF& AColor, Single ADepth, Cardinal AStencil,
             bool AForceDraw);
  virtual void Clear(TRenderTargets ATargets, const fmx::TAlphaColorF& AColor, Single ADepth, Cardinal AStencil,
                     bool AForceDraw) = 0;

 protected:
  void* FOwnerContext = nullptr;
  Cardinal FHandle = 0;
  fmx::TContext3D* FContext = nullptr;
  fmx::TPoint FSize;
  Cardinal FDepthBuf = 0;
  bool FOwnsDepthBuf = false;
  Cardinal FRenderBuf = 0;
  bool FOwnsRenderBuf = false;
  bool FIsMultisampleBuffer = false;
  Integer FMSValue = 0;
  TFBOTextureMap* FTextures = nullptr;  // owned
};

// --- TBufferObject -------------------------------------------------------------------------

class TBufferObject : public rtl::TObject {
  NV_CLASS(TBufferObject, rtl::TObject)
 public:
  using TCtorArgs = std::tuple<TBufferUsage, TBufferBindingTarget, void*>;

  TBufferObject(TBufferUsage AUsage, TBufferBindingTarget ATarget, void* AContext)
      : FContext(AContext), FUsage(AUsage), FTarget(ATarget), FSerial(NextSerial()) {}
  TBufferObject(const TBufferObject&) = delete;
  TBufferObject& operator=(const TBufferObject&) = delete;

  void* Context() const { return FContext; }
  Cardinal Handle() const { return FHandle; }
  NativeInt Size() const { return FSize; }
  TBufferUsage Usage() const { return FUsage; }
  TBufferBindingTarget Target() const { return FTarget; }
  bool Binded() const { return FBinded; }
  Cardinal BindingPoint() const { return FBindingPoint; }
  Cardinal BlockIndex() const { return FBlockIndex; }
  bool Linked() const { return FLinked; }

  // Binding twice or unbinding twice raises. Bind returns Size.
  virtual NativeInt Bind() = 0;
  virtual void Unbind() = 0;
  // Push, the map calls and Clear act on the bound buffer: bind it first.
  virtual void Push(const void* AData, NativeInt ASize) = 0;
  virtual void* SynchronizedMap(TBufferAccessMode AMode) = 0;
  virtual void SynchronizedUnmap() = 0;
  // Size 0, unlinked, data store zero-filled.
  virtual void Clear() = 0;
  virtual void LinkWithBindingPoint(Cardinal ABindingPoint, bool AErrorCheck) = 0;
  // AProgram is a TShaderProgram; its block ABlockName gets this buffer's binding point.
  virtual void LinkWithShaderProgram(rtl::TObject* AProgram, const std::string& ABlockName, const void* AData,
                                     Cardinal ASize, bool AErrorCheck) = 0;
  // The next LinkWithShaderProgram looks the block index up again.
  void Unlink() { FLinked = false; }
  // A number no other buffer object of the process has had: what a backend remembers about
  // a buffer (a vertex array object pointing at it) is keyed by it, as GL hands the names
  // of deleted buffers out again.
  std::uint64_t Serial() const { return FSerial; }

 protected:
  void* FContext = nullptr;
  Cardinal FHandle = 0;
  NativeInt FSize = 0;
  TBufferUsage FUsage = TBufferUsage::StreamDraw;
  TBufferBindingTarget FTarget = TBufferBindingTarget::Array;
  bool FBinded = false;
  Cardinal FBindingPoint = 0;
  Cardinal FBlockIndex = 0;
  bool FLinked = false;

 private:
  static std::uint64_t NextSerial();
  std::uint64_t FSerial = 0;
};

// --- Class references ----------------------------------------------------------------------

// The backend's classes (the abstract ones, which cannot be made, before start-up and after
// shutdown).
rtl::TClass& FBOTextureMapClass();
rtl::TClass& FrameBufferObjectClass();
rtl::TClass& BufferObjectClass();

// Makers through the references; the caller owns the result.
TFBOTextureMap* CreateFBOTextureMap(TFrameBufferObject* AFBO);
TFrameBufferObject* CreateFrameBufferObject(fmx::TContext3D* AContext, bool AIsMultisampleBuffer,
                                            fmx::TMultisample AMultisample);
TBufferObject* CreateBufferObject(TBufferUsage AUsage, TBufferBindingTarget ATarget, void* AContext);

// --- TMeshBufferObject ---------------------------------------------------------------------

// The GPU buffers of one mesh. Vertex to Tangent are the framework's vertex formats (same
// order and values); All is a whole interleaved vertex buffer, Indices the index buffer.
enum class TMeshBufferComponent : std::uint8_t {
  Vertex,
  Normal,
  Color0,
  Color1,
  Color2,
  Color3,
  ColorF0,
  ColorF1,
  ColorF2,
  ColorF3,
  TexCoord0,
  TexCoord1,
  TexCoord2,
  TexCoord3,
  BiNormal,
  Tangent,
  All,
  Indices
};
inline constexpr int MeshBufferComponentCount = 18;

// What a backend keeps with a mesh buffer to draw it (the OpenGL backend: its vertex array
// object), made by the backend on the first draw and freed with the mesh buffer or its
// components.
class TMeshBufferDrawState : public rtl::TObject {
  NV_CLASS(TMeshBufferDrawState, rtl::TObject)
};

// The GPU copy of one mesh: one buffer object per component, made on first use, and per
// component an optional compressed copy of its data (one LZ4 frame in a stream). A second,
// "static" mesh buffer (not owned; it may be the object itself) lends its combined vertex
// buffer and its index buffer to drawing. PushData, Decompress, the static bind calls and
// ClearAll hold the object's monitor; GPU calls belong on the thread that owns the context,
// so the render context's draw takes no lock for its GPU part.
class TMeshBufferObject : public rtl::TObject {
  NV_CLASS(TMeshBufferObject, rtl::TObject)
 public:
  // Triangles, line width 1; no GPU object is made yet.
  explicit TMeshBufferObject(TMeshBufferObject* AStaticBuffer = nullptr) : FStaticBuffer(AStaticBuffer) {}
  // Frees every component buffer, compressed stream and the scratch stream.
  ~TMeshBufferObject() override;
  TMeshBufferObject(const TMeshBufferObject&) = delete;
  TMeshBufferObject& operator=(const TMeshBufferObject&) = delete;

  TNorvalePrimitivesKind Kind() const { return FKind; }
  void SetKind(TNorvalePrimitivesKind AValue) { FKind = AValue; }
  Single LineWidth() const { return FLineWidth; }
  void SetLineWidth(Single AValue) { FLineWidth = AValue; }
  TMeshBufferObject* StaticBuffer() const { return FStaticBuffer; }
  void SetStaticBuffer(TMeshBufferObject* AValue) { FStaticBuffer = AValue; }

  // The component's buffer, made through BufferObjectClass() on first use (StaticDraw; the
  // element-array target for Indices, the array target otherwise; no context).
  TBufferObject* GetComponent(TMeshBufferComponent AIndex);
  TBufferObject* Components(TMeshBufferComponent AIndex) { return GetComponent(AIndex); }
  // Whether the component's buffer exists (never makes it).
  bool ComponentAvailable(TMeshBufferComponent AIndex) const;
  bool IsCompressed(TMeshBufferComponent AIndex) const { return Compressed(AIndex) != nullptr; }
  // The compressed copy (an LZ4 frame from its start), nullptr when there is none.
  rtl::TStream* Compressed(TMeshBufferComponent AIndex) const;
  // Frees the stream held so far and keeps AValue (which may be empty).
  void SetCompressed(TMeshBufferComponent AIndex, rtl::TOwned<rtl::TStream> AValue);

  // Bind, push ASize bytes, unbind (also when the push raises).
  void PushData(TMeshBufferComponent AIndex, const void* AData, NativeInt ASize);
  // Vertex and All take the buffer's interleaved memory unchanged; Normal to Tangent its one
  // component, tightly packed. Nothing for a nil buffer. Indices raise Exception "failed to
  // push index data to mesh buffer object" (index data goes up through the pointer form).
  void PushData(TMeshBufferComponent AIndex, const fmx::TVertexBuffer* ABuffer);
  // The component's compressed frame, decoded into a new stream at position 0. No decoded
  // bytes raise Exception "failed to decompress LZ4 data"; a damaged frame adds the
  // decoder's reason, a component without a compressed copy "- component not compressed".
  rtl::TOwned<rtl::TMemoryStream> Decompress(TMeshBufferComponent AIndex);

  // Bind / unbind the All buffer of StaticBuffer (made on first use); Bind returns its Size.
  // Without a static buffer: "failed to bind vertices - static buffer not assigned" and
  // "failed to unbind vertices - static buffer not assigned".
  NativeInt BindStaticVertices();
  void UnbindStaticVertices();
  // The same with the Indices buffer ("failed to bind indices - static buffer not
  // assigned", "failed to unbind indices - static buffer not assigned").
  NativeInt BindStaticIndices();
  void UnbindStaticIndices();
  bool IsStaticBufferAvailable() const { return FStaticBuffer != nullptr; }

  // Frees all 18 component buffers and all 18 compressed streams.
  void ClearAll();
  // Shares (does not copy) ABuffer's kind, line width, component buffers, compressed
  // streams, static buffer and scratch stream; nothing is locked and nothing this object
  // held is freed. The borrower must call ClearAssignedBufferObject before it is freed, so
  // that only the owner frees the shared objects.
  void AssignBufferObject(const TMeshBufferObject* ABuffer);
  // Forgets the shared references without freeing them.
  void ClearAssignedBufferObject();

  // The backend's drawing state of this object (nullptr until its first draw); setting one
  // frees the one held so far. Never shared by AssignBufferObject.
  TMeshBufferDrawState* DrawState() const { return FDrawState; }
  void SetDrawState(rtl::TOwned<TMeshBufferDrawState> AValue);

 private:
  TNorvalePrimitivesKind FKind = TNorvalePrimitivesKind::Triangles;
  Single FLineWidth = 1.0f;
  // Owned (shared only between AssignBufferObject and ClearAssignedBufferObject, so plain
  // pointers freed by hand).
  std::array<TBufferObject*, MeshBufferComponentCount> FComponents{};
  std::array<rtl::TStream*, MeshBufferComponentCount> FCompressed{};
  TMeshBufferObject* FStaticBuffer = nullptr;  // not owned
  rtl::TMemoryStream* FTempMemStream = nullptr;  // owned, made on first need
  TMeshBufferDrawState* FDrawState = nullptr;    // owned, made by the backend
};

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

}  // namespace Norvale
