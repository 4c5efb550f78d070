/*
 * Converts definition values to and from text and builds unique component names. Writers format
 * every number through Num with DefFormatSettings. Readers split text with ListPieces, parse each
 * piece with PieceToSingle or StrToIntDef, and fill fixed-size results through ReadComponents. Set
 * types go through SetNames and NamesToMask, which map bit i to the enum's i-th name through its
 * type info. The remaining functions count the UTF-16 bytes of a UTF-8 string and copy buffers
 * into framework mesh data.
 */
#include "Norvale.DefTypes.Utils.h"

#include <exception>
#include <string_view>

#include "rtl/Exceptions.h"
#include "rtl/Strings.h"

namespace Norvale {

namespace {

constexpr std::string_view kVectorFormat = "0.0000000";
constexpr std::string_view kColorFormat = "0.0000";

std::string Num(Single AValue, std::string_view APattern = kVectorFormat) {
  return rtl::FormatFloat(APattern, AValue, DefFormatSettings());
}

// The pieces of a list text: split at "," when there is one anywhere, else at blanks;
// trimmed, empty pieces dropped.
std::vector<std::string> ListPieces(const std::string& AText, bool ACommaOrBlank) {
  // "1, 2 ,3" has a comma, so it gives "1", "2" and "3" after trimming; "1  2" splits at blanks
  // into "1", "" and "2", and the empty piece is dropped. With ACommaOrBlank false, a comma never
  // splits.
  const char sep = ACommaOrBlank && AText.find(',') != std::string::npos ? ',' : ' ';
  std::vector<std::string> result;
  for (const std::string& piece : rtl::SplitString(AText, std::string_view(&sep, 1))) {
    std::string trimmed = rtl::Trim(piece);
    if (!trimmed.empty()) result.push_back(std::move(trimmed));
  }
  return result;
}

Single PieceToSingle(const std::string& APiece) {
  double value = 0;
  // Text that does not parse reads as 0 instead of raising.
  if (!rtl::TryStrToFloat(APiece, value, DefFormatSettings())) return 0;
  return static_cast<Single>(value);
}

// Fills up to ACount components from the number list of AText, the rest stay 0.
void ReadComponents(const std::string& AText, Single* AComponents, int ACount) {
  // Cleared first so that a short list leaves zeros: "1 2" read as a point gives (1, 2, 0).
  for (int i = 0; i < ACount; ++i) AComponents[i] = 0;
  int i = 0;
  for (const std::string& piece : ListPieces(AText, true)) {
    if (i >= ACount) break;
    AComponents[i++] = PieceToSingle(piece);
  }
}

std::string Join(std::initializer_list<Single> AValues, char ASeparator, std::string_view APattern) {
  std::string result;
  bool first = true;
  for (Single v : AValues) {
    if (!first) result += ASeparator;
    first = false;
    result += Num(v, APattern);
  }
  return result;
}

template <class TEnum>
std::string SetNames(rtl::UInt64 AMask) {
  const rtl::TTypeInfo* info = rtl::TypeInfo<TEnum>();
  std::string result;
  for (std::size_t i = 0; i < info->EnumNames.size(); ++i) {
    // Bit i names the i-th enum value, so mask 3 for TTextureFlipping gives "Vertical,Horizontal";
    // bits past the last name are ignored.
    if (!(AMask & (rtl::UInt64{1} << i))) continue;
    if (!result.empty()) result += ',';
    result += info->EnumNames[i];
  }
  return result;
}

template <class TEnum>
rtl::UInt64 NamesToMask(const std::string& AText) {
  const rtl::TTypeInfo* info = rtl::TypeInfo<TEnum>();
  rtl::UInt64 mask = 0;
  for (const std::string& piece : rtl::SplitString(AText, ",")) {
    const Int64 ordinal = rtl::GetEnumValue(info, piece);
    // Only ordinals 0 to 63 set a bit, so a negative result for a name sets nothing.
    if (ordinal >= 0 && ordinal < 64) mask |= rtl::UInt64{1} << ordinal;
  }
  return mask;
}

bool IsIdentChar(char C) {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '_';
}

}  // namespace

const rtl::TFormatSettings& DefFormatSettings() {
  // Built once on the first call and shared by all readers and writers here.
  static const rtl::TFormatSettings settings = rtl::TFormatSettings::Create("en-US");
  return settings;
}

std::string Point3DToStr(const fmx::TPoint3D& APoint, char ASeparator) {
  return Join({APoint.X, APoint.Y, APoint.Z}, ASeparator, kVectorFormat);
}

fmx::TPoint3D StrToPoint3D(const std::string& AText) {
  Single c[3];
  ReadComponents(AText, c, 3);
  return {c[0], c[1], c[2]};
}

std::string PointFToStr(const fmx::TPointF& APoint, char ASeparator) {
  return Join({APoint.X, APoint.Y}, ASeparator, kVectorFormat);
}

fmx::TPointF StrToPointF(const std::string& AText) {
  Single c[2];
  ReadComponents(AText, c, 2);
  return {c[0], c[1]};
}

std::string Vector3DToStr(const fmx::TVector3D& AVector, char ASeparator) {
  return Join({AVector.X, AVector.Y, AVector.Z, AVector.W}, ASeparator, kVectorFormat);
}

fmx::TVector3D StrToVector3D(const std::string& AText) {
  Single c[4];
  ReadComponents(AText, c, 4);
  return {c[0], c[1], c[2], c[3]};
}

std::string Quaternion3DToStr(const fmx::TQuaternion3D& AQuaternion, char ASeparator) {
  const fmx::TPoint3D& im = AQuaternion.ImagPart;
  return Vector3DToStr({im.X, im.Y, im.Z, AQuaternion.RealPart}, ASeparator);
}

fmx::TQuaternion3D StrToQuaternion3D(const std::string& AText) {
  const fmx::TVector3D v = StrToVector3D(AText);
  // The first three numbers become the imaginary part and the fourth the real part, so a missing
  // fourth number gives a real part of 0.
  return {{v.X, v.Y, v.Z}, v.W};
}

std::string AlphaColorFToStr(const fmx::TAlphaColorF& AColor, bool AWithAlpha, char ASeparator) {
  if (AWithAlpha) return Join({AColor.R, AColor.G, AColor.B, AColor.A}, ASeparator, kColorFormat);
  return Join({AColor.R, AColor.G, AColor.B}, ASeparator, kColorFormat);
}

fmx::TAlphaColorF StrToAlphaColorF(const std::string& AText) {
  Single c[4];
  ReadComponents(AText, c, 4);
  return {c[0], c[1], c[2], c[3]};
}

std::string Matrix3DToStr(const fmx::TMatrix3D& AMatrix, rtl::TStringBuilder* ABuilder, char ASeparator) {
  rtl::TStringBuilder local;
  // Without a builder, a local one collects the text.
  rtl::TStringBuilder& sb = ABuilder ? *ABuilder : local;
  for (int row = 0; row < 4; ++row)
    for (int col = 0; col < 4; ++col) {
      // A separator goes before every entry except the first, at row 0 and column 0.
      if (row + col > 0) sb.Append(ASeparator);
      sb.Append(Num(AMatrix.M(row, col)));
    }
  return sb.ToString();
}

fmx::TMatrix3D StrToMatrix3D(const std::string& AText) {
  const std::vector<Single> values = StrToSingleArray(AText);
  // Starts from the identity so that unread entries keep it: "2 0 0 0" changes only row 0.
  fmx::TMatrix3D m = fmx::TMatrix3D::Identity();
  for (std::size_t i = 0; i < values.size() && i < 16; ++i)
    m.M(static_cast<int>(i / 4), static_cast<int>(i % 4)) = values[i];
  return m;
}

std::string SingleArrayToStr(const std::vector<Single>& AValues, char ASeparator) {
  std::string result;
  for (std::size_t i = 0; i < AValues.size(); ++i) {
    if (i > 0) result += ASeparator;
    result += Num(AValues[i]);
  }
  return result;
}

std::vector<Single> StrToSingleArray(const std::string& AText) {
  std::vector<Single> result;
  for (const std::string& piece : ListPieces(AText, false)) result.push_back(PieceToSingle(piece));
  return result;
}

std::string IntArrayToStr(const std::vector<Integer>& AValues, char ASeparator) {
  std::string result;
  for (std::size_t i = 0; i < AValues.size(); ++i) {
    if (i > 0) result += ASeparator;
    result += rtl::IntToStr(AValues[i]);
  }
  return result;
}

std::vector<Integer> StrToIntArray(const std::string& AText) {
  std::vector<Integer> result;
  // A piece that is not an integer reads as 0.
  for (const std::string& piece : ListPieces(AText, false)) result.push_back(rtl::StrToIntDef(piece, 0));
  return result;
}

std::string Point3DArrayToStr(const std::vector<fmx::TPoint3D>& APoints, char ASeparator) {
  std::string result;
  for (std::size_t i = 0; i < APoints.size(); ++i) {
    if (i > 0) result += ASeparator;
    // Each point is joined by blanks inside, so with ASeparator ' ' the text is a flat list that
    // StrToPoint3DArray reads back.
    result += Point3DToStr(APoints[i], ' ');
  }
  return result;
}

std::vector<fmx::TPoint3D> StrToPoint3DArray(const std::string& AText) {
  return SingleArrayToPoint3DArray(StrToSingleArray(AText));
}

std::vector<fmx::TPoint3D> SingleArrayToPoint3DArray(const std::vector<Single>& AValues) {
  // Integer division, so 7 values give 2 points.
  std::vector<fmx::TPoint3D> result(AValues.size() / 3);
  for (std::size_t i = 0; i < result.size(); ++i)
    result[i] = {AValues[3 * i], AValues[3 * i + 1], AValues[3 * i + 2]};
  return result;
}

std::string BytesToStr(const void* AData, Int64 ASize) {
  std::string result;
  if (!AData || ASize <= 0) return result;
  const Byte* p = static_cast<const Byte*>(AData);
  // Reserves room for up to three digits and a blank per byte.
  result.reserve(static_cast<std::size_t>(ASize) * 4);
  for (Int64 i = 0; i < ASize; ++i) {
    result += rtl::IntToStr(p[i]);
    result += ' ';
  }
  return result;
}

rtl::TBytes StrToBytes(const std::string& AText) {
  rtl::TBytes result;
  for (const std::string& piece : ListPieces(AText, false))
    result.push_back(static_cast<Byte>(rtl::StrToIntDef(piece, 0) & 0xFF));
  return result;
}

std::string VertexFormatsToStr(fmx::TVertexFormats AFormats) { return SetNames<fmx::TVertexFormat>(AFormats.Mask()); }

fmx::TVertexFormats StrToVertexFormats(const std::string& AText) {
  return fmx::TVertexFormats::FromMask(NamesToMask<fmx::TVertexFormat>(AText));
}

std::string TextureFlippingsToStr(TTextureFlippings AFlippings) { return SetNames<TTextureFlipping>(AFlippings.Mask()); }

TTextureFlippings StrToTextureFlippings(const std::string& AText) {
  return TTextureFlippings::FromMask(NamesToMask<TTextureFlipping>(AText));
}

std::string SanitizeIdentifier(const std::string& AName) {
  std::string result = AName;
  for (char& c : result)
    if (!IsIdentChar(c)) c = '_';
  // The prefix keeps the name from starting with a digit: "3d model" becomes "_3d_model".
  if (!result.empty() && result[0] >= '0' && result[0] <= '9') result.insert(result.begin(), '_');
  return result;
}

bool IsUniqueComponentName(const rtl::TComponent* AOwner, const std::string& AName) {
  if (rtl::IsUniqueGlobalComponentNameProc) return rtl::IsUniqueGlobalComponentNameProc(AName);
  if (rtl::FindGlobalComponent(AName)) return false;
  // Walks from AOwner up through each owner, so a name used among any ancestor's components counts
  // as taken.
  for (const rtl::TComponent* owner = AOwner; owner; owner = owner->Owner())
    if (owner->FindComponent(AName)) return false;
  return true;
}

std::string MakeUniqueComponentName(const rtl::TComponent* AOwner, const std::string& AName) {
  std::string result = SanitizeIdentifier(AName);
  while (!IsUniqueComponentName(AOwner, result)) result += "_1";
  return result;
}

Int64 StringByteSize(const std::string& AText) {
  // "é" (bytes C3 A9) counts as one unit, which is 2 bytes; a four-byte sequence led by F0 or
  // higher counts as two units, which is 4 bytes.
  Int64 units = 0;
  for (unsigned char c : AText) {
    if ((c & 0xC0) != 0x80) ++units;  // a lead byte or ASCII starts a code point
    if (c >= 0xF0) ++units;           // beyond the BMP: a surrogate pair
  }
  return 2 * units;
}

void DirtyHackApplyMeshDataBuffers(fmx::TMeshData* AMeshData, const fmx::TVertexBuffer* AVertexBuffer,
                                   const fmx::TIndexBuffer* AIndexBuffer) {
  if (!AMeshData) return;
  try {
    if (AVertexBuffer) {
      try {
        AMeshData->VertexBuffer()->Assign(AVertexBuffer);
      } catch (const std::exception& e) {
        // A failure to copy the vertex data becomes EAbort, with the cause in its message.
        throw rtl::EAbort(std::string("failed to copy vertex data to buffer: ") + e.what());
      }
    }
    // An empty index buffer leaves the mesh's indices as they were.
    if (AIndexBuffer && AIndexBuffer->Size() > 0) AMeshData->IndexBuffer()->Assign(AIndexBuffer);
  } catch (const std::exception& e) {
    throw rtl::Exception(std::string("DirtyHackApplyMeshDataBuffers() : ") + e.what());
  }
}

}  // namespace Norvale
