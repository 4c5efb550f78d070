// Text forms of the values that definitions write into their JSON documents (points,
// vectors, colours, matrices, number lists, byte streams, vertex formats and flip sets),
// component names made from identifiers, and the loading of a framework mesh's buffers.
//
// Every number becomes text through the shared formatter with the en-US settings, so a
// document reads the same whatever the user's locale. The readers never raise: a piece that
// is no number reads as 0, extra numbers are ignored, unknown names are skipped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fmx/MeshData.h"
#include "fmx/Types2D.h"
#include "fmx/Types3D.h"
#include "rtl/Classes.h"
#include "rtl/Format.h"
#include "rtl/StringBuilder.h"
#include "rtl/TypInfo.h"
#include "rtl/Types.h"

namespace Norvale {

using rtl::Byte;
using rtl::Int64;
using rtl::Integer;
using rtl::Single;

// How a texture's image is flipped before it is handed to a material (the texture
// definitions' flip set; its text form lives here with the other text forms).
enum class TTextureFlipping : std::uint8_t { Vertical, Horizontal };
NV_ENUM_INFO(TTextureFlipping, "TTextureFlipping", "Vertical", "Horizontal")
using TTextureFlippings = rtl::TSet<TTextureFlipping>;
NV_SET_INFO(TTextureFlippings, "TTextureFlippings", TTextureFlipping)

// The module's number settings: en-US, a point as decimal separator.
const rtl::TFormatSettings& DefFormatSettings();

// Points, vectors and matrices are written in "0.0000000", colours in "0.0000".
std::string Point3DToStr(const fmx::TPoint3D& APoint, char ASeparator = ' ');
fmx::TPoint3D StrToPoint3D(const std::string& AText);
std::string PointFToStr(const fmx::TPointF& APoint, char ASeparator = ' ');
fmx::TPointF StrToPointF(const std::string& AText);
std::string Vector3DToStr(const fmx::TVector3D& AVector, char ASeparator = ' ');
fmx::TVector3D StrToVector3D(const std::string& AText);
// The imaginary part X, Y, Z, then the real part.
std::string Quaternion3DToStr(const fmx::TQuaternion3D& AQuaternion, char ASeparator = ' ');
fmx::TQuaternion3D StrToQuaternion3D(const std::string& AText);
// R, G, B and, with AWithAlpha, A.
std::string AlphaColorFToStr(const fmx::TAlphaColorF& AColor, bool AWithAlpha = true, char ASeparator = ' ');
// Three numbers give alpha 0.
fmx::TAlphaColorF StrToAlphaColorF(const std::string& AText);
// The 16 entries row by row. With a builder the text is appended to it and the result is
// the builder's whole text.
std::string Matrix3DToStr(const fmx::TMatrix3D& AMatrix, rtl::TStringBuilder* ABuilder = nullptr,
                          char ASeparator = ' ');
// No numbers: the identity. Fewer than 16 fill the first entries, row by row; the rest keep
// the identity's values.
fmx::TMatrix3D StrToMatrix3D(const std::string& AText);

std::string SingleArrayToStr(const std::vector<Single>& AValues, char ASeparator = ' ');
// Pieces split at blanks only.
std::vector<Single> StrToSingleArray(const std::string& AText);
std::string IntArrayToStr(const std::vector<Integer>& AValues, char ASeparator = ' ');
std::vector<Integer> StrToIntArray(const std::string& AText);
// Each point's numbers are blank-separated; the points are joined by ASeparator.
std::string Point3DArrayToStr(const std::vector<fmx::TPoint3D>& APoints, char ASeparator = ' ');
std::vector<fmx::TPoint3D> StrToPoint3DArray(const std::string& AText);
// One point per three values; one or two values left over are dropped.
std::vector<fmx::TPoint3D> SingleArrayToPoint3DArray(const std::vector<Single>& AValues);

// Each byte in decimal followed by one blank.
std::string BytesToStr(const void* AData, Int64 ASize);
// Each piece's low 8 bits ("300" gives 44).
rtl::TBytes StrToBytes(const std::string& AText);

// Value names in bit order joined by "," without blanks.
std::string VertexFormatsToStr(fmx::TVertexFormats AFormats);
// Pieces split at ",", not trimmed, names compared ignoring ASCII case; unknown ones skipped.
fmx::TVertexFormats StrToVertexFormats(const std::string& AText);
std::string TextureFlippingsToStr(TTextureFlippings AFlippings);
TTextureFlippings StrToTextureFlippings(const std::string& AText);

// Every character other than an ASCII letter, digit or "_" becomes "_"; a leading digit
// gets a "_" in front.
std::string SanitizeIdentifier(const std::string& AName);
// Whether no global component and no component of AOwner or of its owners carries AName
// (the runtime's uniqueness hook decides alone when it is installed).
bool IsUniqueComponentName(const rtl::TComponent* AOwner, const std::string& AName);
// The sanitised name, with "_1" appended until it is unique.
std::string MakeUniqueComponentName(const rtl::TComponent* AOwner, const std::string& AName);
// Two bytes per UTF-16 code unit of the text.
Int64 StringByteSize(const std::string& AText);

// Replaces the mesh data's vertex buffer by a copy of AVertexBuffer (format, layout,
// length and contents) and, when AIndexBuffer holds data, its index buffer by a copy of it.
// Nothing for a nil mesh data. Failures raise Exception "DirtyHackApplyMeshDataBuffers() : "
// followed by the cause.
void DirtyHackApplyMeshDataBuffers(fmx::TMeshData* AMeshData, const fmx::TVertexBuffer* AVertexBuffer,
                                   const fmx::TIndexBuffer* AIndexBuffer);

}  // namespace Norvale
