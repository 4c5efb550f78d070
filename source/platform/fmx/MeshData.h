// The framework's mesh data: vertex formats and declarations, the interleaved vertex
// buffer, the 16/32-bit index buffer and TMeshData, which holds one of each.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "fmx/Types2D.h"
#include "fmx/Types3D.h"
#include "rtl/Objects.h"
#include "rtl/TypInfo.h"
#include "rtl/Types.h"

namespace fmx {

using rtl::Integer;
class TContext3D;
class TMaterial;

// The components a vertex can carry, in the order they are laid out in a vertex.
// Color0..3 are packed 32-bit colours, ColorF0..3 colours of four Singles.
enum class TVertexFormat : std::uint8_t {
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
  Tangent
};
NV_ENUM_INFO(TVertexFormat, "TVertexFormat", "Vertex", "Normal", "Color0", "Color1", "Color2",
             "Color3", "ColorF0", "ColorF1", "ColorF2", "ColorF3", "TexCoord0", "TexCoord1",
             "TexCoord2", "TexCoord3", "BiNormal", "Tangent")
using TVertexFormats = rtl::TSet<TVertexFormat>;
NV_SET_INFO(TVertexFormats, "TVertexFormats", TVertexFormat)

enum class TIndexFormat : std::uint8_t { UInt16, UInt32 };
NV_ENUM_INFO(TIndexFormat, "TIndexFormat", "UInt16", "UInt32")

// How smooth normals treat vertices at the same place: Fastest averages over the triangles
// that share a vertex index; Slowest also welds vertices whose positions lie within the
// epsilon, so that a seam of duplicated vertices is smooth too.
enum class TCalculateNormalMethod : std::uint8_t { Fastest, Slowest };
NV_ENUM_INFO(TCalculateNormalMethod, "TCalculateNormalMethod", "Fastest", "Slowest")

enum class TPrimitivesKind : std::uint8_t { Points, Lines, Triangles };
NV_ENUM_INFO(TPrimitivesKind, "TPrimitivesKind", "Points", "Lines", "Triangles")

// One component of a vertex layout and its byte offset inside the vertex.
struct TVertexElement {
  TVertexFormat Format = TVertexFormat::Vertex;
  Integer Offset = 0;
  constexpr bool operator==(const TVertexElement&) const = default;
};
using TVertexDeclaration = std::vector<TVertexElement>;

// Bytes of one component: 12 for Vertex, Normal, BiNormal, Tangent; 4 for ColorN; 16 for
// ColorFN; 8 for TexCoordN.
Integer VertexFormatSize(TVertexFormat AFormat);
// The components of AFormats in enumeration order, packed without gaps.
TVertexDeclaration GetVertexDeclarations(TVertexFormats AFormats);
Integer GetVertexSize(TVertexFormats AFormats);
Integer IndexFormatSize(TIndexFormat AFormat);

// Interleaved vertices of one format. Vertex indices outside 0..Length-1 raise
// EArgumentOutOfRangeException. Reading a component the format lacks gives zero (claNull
// for a colour); writing one raises EArgumentException, so nothing is dropped silently.
// The colour accessors fall back between the packed and the float form of the same set:
// SetColor on a buffer with ColorF0 but no Color0 stores the colour as four floats, and
// GetColorF reads a packed Color0 when there is no ColorF0.
class TVertexBuffer : public rtl::TObject {
  NV_CLASS(TVertexBuffer, rtl::TObject)
 public:
  explicit TVertexBuffer(TVertexFormats AFormat, Integer ALength = 0);

  TVertexFormats Format() const { return FFormat; }
  const TVertexDeclaration& VertexDeclarations() const { return FDeclaration; }
  Integer VertexSize() const { return FVertexSize; }
  Integer Length() const { return FLength; }
  // New vertices are zero; existing ones keep their values. A negative length raises
  // EArgumentOutOfRangeException.
  void SetLength(Integer AValue);
  // Bytes in the buffer (Length * VertexSize).
  Integer Size() const { return FLength * FVertexSize; }
  rtl::Byte* Buffer() { return FData.data(); }
  const rtl::Byte* Buffer() const { return FData.data(); }
  // Byte offset of a component inside a vertex, or -1 when the format lacks it.
  Integer ComponentOffset(TVertexFormat AFormat) const { return FOffsets[static_cast<int>(AFormat)]; }
  bool HasComponent(TVertexFormat AFormat) const { return ComponentOffset(AFormat) >= 0; }

  // Takes over the format, length and contents of ASource (nullptr raises
  // EArgumentNilException).
  void Assign(const TVertexBuffer* ASource);

  TPoint3D Vertices(Integer AIndex) const { return GetPoint(TVertexFormat::Vertex, AIndex); }
  void SetVertices(Integer AIndex, const TPoint3D& AValue) { SetPoint(TVertexFormat::Vertex, AIndex, AValue); }
  TPoint3D Normals(Integer AIndex) const { return GetPoint(TVertexFormat::Normal, AIndex); }
  void SetNormals(Integer AIndex, const TPoint3D& AValue) { SetPoint(TVertexFormat::Normal, AIndex, AValue); }
  TPoint3D BiNormals(Integer AIndex) const { return GetPoint(TVertexFormat::BiNormal, AIndex); }
  void SetBiNormals(Integer AIndex, const TPoint3D& AValue) { SetPoint(TVertexFormat::BiNormal, AIndex, AValue); }
  TPoint3D Tangents(Integer AIndex) const { return GetPoint(TVertexFormat::Tangent, AIndex); }
  void SetTangents(Integer AIndex, const TPoint3D& AValue) { SetPoint(TVertexFormat::Tangent, AIndex, AValue); }

  // ASet 0..3 (others raise EArgumentOutOfRangeException).
  TPointF TexCoord(Integer ASet, Integer AIndex) const;
  void SetTexCoord(Integer ASet, Integer AIndex, const TPointF& AValue);
  TAlphaColor Color(Integer ASet, Integer AIndex) const;
  void SetColor(Integer ASet, Integer AIndex, TAlphaColor AValue);
  TAlphaColorF ColorF(Integer ASet, Integer AIndex) const;
  void SetColorF(Integer ASet, Integer AIndex, const TAlphaColorF& AValue);

  TPointF TexCoord0(Integer AIndex) const { return TexCoord(0, AIndex); }
  void SetTexCoord0(Integer AIndex, const TPointF& AValue) { SetTexCoord(0, AIndex, AValue); }
  TAlphaColor Color0(Integer AIndex) const { return Color(0, AIndex); }
  void SetColor0(Integer AIndex, TAlphaColor AValue) { SetColor(0, AIndex, AValue); }

 private:
  void CheckIndex(Integer AIndex) const;
  void CheckSet(Integer ASet) const;
  const rtl::Byte* ComponentPtr(TVertexFormat AFormat, Integer AIndex) const;
  rtl::Byte* WritableComponentPtr(TVertexFormat AFormat, Integer AIndex);
  TPoint3D GetPoint(TVertexFormat AFormat, Integer AIndex) const;
  void SetPoint(TVertexFormat AFormat, Integer AIndex, const TPoint3D& AValue);

  TVertexFormats FFormat;
  TVertexDeclaration FDeclaration;
  Integer FOffsets[16];
  Integer FVertexSize = 0;
  Integer FLength = 0;
  std::vector<rtl::Byte> FData;
};

// Indices of 16 or 32 bits. Indices outside 0..Length-1 raise
// EArgumentOutOfRangeException, and so does a value that does not fit the format
// (negative, or above 65535 for UInt16).
class TIndexBuffer : public rtl::TObject {
  NV_CLASS(TIndexBuffer, rtl::TObject)
 public:
  explicit TIndexBuffer(Integer ALength = 0, TIndexFormat AFormat = TIndexFormat::UInt16);

  TIndexFormat Format() const { return FFormat; }
  Integer IndexSize() const { return IndexFormatSize(FFormat); }
  Integer Length() const { return FLength; }
  // New indices are zero; existing ones keep their values.
  void SetLength(Integer AValue);
  Integer Size() const { return FLength * IndexSize(); }
  rtl::Byte* Buffer() { return FData.data(); }
  const rtl::Byte* Buffer() const { return FData.data(); }

  // Takes over the format, length and contents of ASource (nullptr raises
  // EArgumentNilException).
  void Assign(const TIndexBuffer* ASource);

  Integer Indices(Integer AIndex) const;
  void SetIndices(Integer AIndex, Integer AValue);

 private:
  void CheckIndex(Integer AIndex) const;

  TIndexFormat FFormat;
  Integer FLength = 0;
  std::vector<rtl::Byte> FData;
};

// A vertex buffer and an index buffer (both owned, never nil) and the kind of primitive
// they draw. A new mesh data has the format {Vertex, Normal, TexCoord0}, no vertices, no
// indices (16-bit) and draws triangles.
class TMeshData : public rtl::TObject {
  NV_CLASS(TMeshData, rtl::TObject)
 public:
  TMeshData();
  ~TMeshData() override;

  TVertexBuffer* VertexBuffer() const { return FVertexBuffer.get(); }
  TIndexBuffer* IndexBuffer() const { return FIndexBuffer.get(); }
  TPrimitivesKind PrimitiveType() const { return FPrimitiveType; }
  void SetPrimitiveType(TPrimitivesKind AValue) { FPrimitiveType = AValue; }

  // Copies both buffers (format, length, contents) and the primitive kind; nullptr
  // raises EArgumentNilException.
  void Assign(const TMeshData* ASource);
  // No vertices and no indices; the formats stay.
  void Clear();

  // The box of all vertex positions; the zero box without vertices.
  TBoundingBox GetBoundingBox() const;

  // Nearest hit along the ray (ARayDir need not be unit) with any triangle of the
  // index buffer (indices 3k, 3k+1, 3k+2), from either side; hits behind ARayPos do not
  // count. AIntersection is the hit point (left unchanged without a hit). A triangle with
  // an index outside the vertex buffer raises EArgumentOutOfRangeException.
  bool RayCastIntersect(const TPoint3D& ARayPos, const TPoint3D& ARayDir, TPoint3D& AIntersection) const;

  // One normal per triangle k (indices 3k, 3k+1, 3k+2 with positions P0, P1, P2):
  // Normalize((P1 - P0) x (P1 - P2)), the normal of a clockwise front face (a degenerate
  // triangle gives the zero vector). With APropagateToVertices the three vertices of each
  // triangle get its normal (a vertex shared by several triangles keeps the last one);
  // the buffer must then have a Normal component. Returns the face normals.
  std::vector<TPoint3D> CalcFaceNormals(bool APropagateToVertices = false);
  // Each vertex's normal becomes the normalised sum of the (area-weighted) face normals of
  // the triangles around it (see TCalculateNormalMethod); the buffer must have a Normal
  // component.
  void CalcSmoothNormals(TCalculateNormalMethod AMethod = TCalculateNormalMethod::Fastest, Single AEpsilon = 0.001f);

  // Draws the buffers with AMaterial as the primitive kind says, AOpacity as the context's
  // current opacity for the draw.
  void Render(TContext3D* AContext, TMaterial* AMaterial, Single AOpacity);

 private:
  rtl::TOwned<TVertexBuffer> FVertexBuffer;
  rtl::TOwned<TIndexBuffer> FIndexBuffer;
  TPrimitivesKind FPrimitiveType = TPrimitivesKind::Triangles;
};

}  // namespace fmx
