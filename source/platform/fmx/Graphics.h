// The framework's 2D drawing: brushes, fonts, text settings and TCanvas, drawn with Cairo
// (text through FreeType and fontconfig; the default family is DejaVu Sans).
//
// A canvas draws between BeginScene and EndScene; the outermost BeginScene takes the
// process's canvas lock (TCanvasLock) and the drawing surface, the outermost EndScene gives
// both back. Drawing outside a scene raises EInvalidOperation; measuring text does not need
// one. A bitmap's canvas (TBitmap::Canvas) draws on a premultiplied copy of the bitmap's
// straight BGRA pixels, which EndScene (and Flush) convert back into the bitmap.
//
// Coordinates are pixels, Y down. The canvas matrix (a TMatrix of row vectors: x' = x m11 +
// y m21 + m31, y' = x m12 + y m22 + m32) maps drawing coordinates to the surface. Text is
// laid out in lines of the font's ascent plus descent; wrapping breaks at spaces (a word
// longer than the line is broken between characters) and at line breaks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fmx/Types2D.h"
#include "fmx/Types3D.h"
#include "rtl/Classes.h"
#include "rtl/TypInfo.h"
#include "rtl/Types.h"

namespace fmx {

using rtl::Integer;
class TBitmap;

enum class TBrushKind : std::uint8_t { None, Solid };
NV_ENUM_INFO(TBrushKind, "TBrushKind", "None", "Solid")

enum class TStrokeDash : std::uint8_t { Solid, Dash, Dot, DashDot, DashDotDot };
NV_ENUM_INFO(TStrokeDash, "TStrokeDash", "Solid", "Dash", "Dot", "DashDot", "DashDotDot")
enum class TStrokeCap : std::uint8_t { Flat, Round };
NV_ENUM_INFO(TStrokeCap, "TStrokeCap", "Flat", "Round")
enum class TStrokeJoin : std::uint8_t { Miter, Round, Bevel };
NV_ENUM_INFO(TStrokeJoin, "TStrokeJoin", "Miter", "Round", "Bevel")

enum class TTextAlign : std::uint8_t { Center, Leading, Trailing };
NV_ENUM_INFO(TTextAlign, "TTextAlign", "Center", "Leading", "Trailing")

enum class TFontStyle : std::uint8_t { fsBold, fsItalic, fsUnderline, fsStrikeOut };
NV_ENUM_INFO(TFontStyle, "TFontStyle", "fsBold", "fsItalic", "fsUnderline", "fsStrikeOut")
using TFontStyles = rtl::TSet<TFontStyle>;
NV_SET_INFO(TFontStyles, "TFontStyles", TFontStyle)

// RightToLeft swaps the leading and trailing sides of the horizontal alignment.
enum class TFillTextFlag : std::uint8_t { RightToLeft };
using TFillTextFlags = rtl::TSet<TFillTextFlag>;

enum class TCorner : std::uint8_t { TopLeft, TopRight, BottomLeft, BottomRight };
using TCorners = rtl::TSet<TCorner>;
inline constexpr TCorners AllCorners{TCorner::TopLeft, TCorner::TopRight, TCorner::BottomLeft, TCorner::BottomRight};

// A fill: nothing, or a solid colour.
class TBrush : public rtl::TPersistent {
  NV_CLASS(TBrush, rtl::TPersistent)
  NV_PUBLISHED_DECL(TBrush)
 public:
  TBrush(TBrushKind AKind, TAlphaColor AColor) : FKind(AKind), FColor(AColor) {}

  TBrushKind Kind() const { return FKind; }
  void SetKind(TBrushKind AValue);
  TAlphaColor Color() const { return FColor; }
  void SetColor(TAlphaColor AValue);
  void Assign(rtl::TPersistent* ASource) override;

  rtl::TNotifyEvent OnChanged;

 protected:
  void Changed();

 private:
  TBrushKind FKind;
  TAlphaColor FColor;
};

// A stroke: a brush with a line thickness, a dash pattern (lengths in multiples of the
// thickness), caps and joins.
class TStrokeBrush : public TBrush {
  NV_CLASS(TStrokeBrush, TBrush)
  NV_PUBLISHED_DECL(TStrokeBrush)
 public:
  TStrokeBrush(TBrushKind AKind, TAlphaColor AColor) : TBrush(AKind, AColor) {}

  Single Thickness() const { return FThickness; }
  void SetThickness(Single AValue);
  TStrokeDash Dash() const { return FDash; }
  void SetDash(TStrokeDash AValue);
  TStrokeCap Cap() const { return FCap; }
  void SetCap(TStrokeCap AValue);
  TStrokeJoin Join() const { return FJoin; }
  void SetJoin(TStrokeJoin AValue);
  void Assign(rtl::TPersistent* ASource) override;

 private:
  Single FThickness = 1;
  TStrokeDash FDash = TStrokeDash::Solid;
  TStrokeCap FCap = TStrokeCap::Flat;
  TStrokeJoin FJoin = TStrokeJoin::Miter;
};

class TFont : public rtl::TPersistent {
  NV_CLASS(TFont, rtl::TPersistent)
  NV_PUBLISHED_DECL(TFont)
 public:
  static constexpr const char* DefaultFamily = "DejaVu Sans";
  static constexpr Single DefaultSize = 12;

  TFont() = default;
  const std::string& Family() const { return FFamily; }
  void SetFamily(const std::string& AValue);
  // In pixels.
  Single Size() const { return FSize; }
  void SetSize(Single AValue);
  TFontStyles Style() const { return FStyle; }
  void SetStyle(TFontStyles AValue);
  void Assign(rtl::TPersistent* ASource) override;
  bool Equals(const TFont& AOther) const;

  rtl::TNotifyEvent OnChanged;

 private:
  bool IsFamilyStored() const { return FFamily != DefaultFamily; }
  bool IsSizeStored() const { return FSize != DefaultSize; }
  void Changed();
  std::string FFamily = DefaultFamily;
  Single FSize = DefaultSize;
  TFontStyles FStyle;
};

// How a text control draws its text.
class TTextSettings : public rtl::TPersistent {
  NV_CLASS(TTextSettings, rtl::TPersistent)
  NV_PUBLISHED_DECL(TTextSettings)
 public:
  TTextSettings();
  TFont* Font() const { return FFont.get(); }
  void SetFont(TFont* AValue) { FFont->Assign(AValue); }
  TAlphaColor FontColor() const { return FFontColor; }
  void SetFontColor(TAlphaColor AValue);
  TTextAlign HorzAlign() const { return FHorzAlign; }
  void SetHorzAlign(TTextAlign AValue);
  TTextAlign VertAlign() const { return FVertAlign; }
  void SetVertAlign(TTextAlign AValue);
  bool WordWrap() const { return FWordWrap; }
  void SetWordWrap(bool AValue);
  void Assign(rtl::TPersistent* ASource) override;

  rtl::TNotifyEvent OnChanged;

 private:
  void Changed();
  rtl::TOwned<TFont> FFont;
  TAlphaColor FFontColor = claBlack;
  TTextAlign FHorzAlign = TTextAlign::Leading;
  TTextAlign FVertAlign = TTextAlign::Center;
  bool FWordWrap = false;
};

// One laid-out line of text: its text and its rectangle.
struct TTextLine {
  std::string Text;
  TRectF Rect;
};

class TCanvas : public rtl::TObject {
  NV_CLASS(TCanvas, rtl::TObject)
 public:
  ~TCanvas() override;

  // False (and nothing held) when the surface cannot be had.
  bool BeginScene();
  void EndScene();
  Integer BeginSceneCount() const { return FBeginSceneCount; }

  virtual Integer Width() const = 0;
  virtual Integer Height() const = 0;
  Single Scale() const { return 1; }

  TBrush* Fill() const { return FFill.get(); }
  TStrokeBrush* Stroke() const { return FStroke.get(); }
  TFont* Font() const { return FFont.get(); }

  const TMatrix& Matrix() const { return FMatrix; }
  void SetMatrix(const TMatrix& AMatrix);
  // Saves and restores the matrix, the clip, the fill, the stroke and the font.
  void SaveState();
  void RestoreState();
  void IntersectClipRect(const TRectF& ARect);

  // Sets every pixel (inside the clip) to AColor, replacing what was there.
  void Clear(TAlphaColor AColor);
  void ClearRect(const TRectF& ARect, TAlphaColor AColor = claNull);
  void FillRect(const TRectF& ARect, Single AXRadius, Single AYRadius, TCorners ACorners, Single AOpacity);
  void FillRect(const TRectF& ARect, Single AOpacity) { FillRect(ARect, 0, 0, AllCorners, AOpacity); }
  // The outline along the rectangle's edges, centred on them, with the stroke's thickness
  // and dash.
  void DrawRect(const TRectF& ARect, Single AXRadius, Single AYRadius, TCorners ACorners, Single AOpacity);
  void DrawRect(const TRectF& ARect, Single AOpacity) { DrawRect(ARect, 0, 0, AllCorners, AOpacity); }
  void DrawLine(const TPointF& APt1, const TPointF& APt2, Single AOpacity);
  // ASrcRect of ABitmap scaled into ADstRect; AHighSpeed takes the nearest pixel instead
  // of interpolating.
  void DrawBitmap(const TBitmap* ABitmap, const TRectF& ASrcRect, const TRectF& ADstRect, Single AOpacity,
                  bool AHighSpeed = false);

  // Text in the fill colour, laid out in ARect.
  void FillText(const TRectF& ARect, const std::string& AText, bool AWordWrap, Single AOpacity,
                TFillTextFlags AFlags, TTextAlign ATextAlign, TTextAlign AVTextAlign = TTextAlign::Center);
  // Sets ARect to the rectangle FillText would cover with the same arguments.
  void MeasureText(TRectF& ARect, const std::string& AText, bool AWordWrap, TFillTextFlags AFlags,
                   TTextAlign ATextAlign, TTextAlign AVTextAlign = TTextAlign::Center);
  // The lines FillText draws, each with its rectangle.
  std::vector<TTextLine> LayoutText(const TRectF& ARect, const std::string& AText, bool AWordWrap,
                                    TFillTextFlags AFlags, TTextAlign ATextAlign, TTextAlign AVTextAlign);
  Single TextWidth(const std::string& AText);
  Single TextHeight(const std::string& AText);

  // Makes what was drawn so far reach the target (a bitmap's pixels) while the scene goes on.
  void Flush();

  struct TState;  // the drawing state (Cairo)

 protected:
  TCanvas();
  // The surface (a cairo_surface_t) the outermost BeginScene draws on; nullptr when there
  // is none. ReleaseSurface gets it back from the outermost EndScene; FlushSurface makes
  // the drawing reach the target.
  virtual void* AcquireSurface() = 0;
  virtual void ReleaseSurface(void* ASurface) = 0;
  virtual void FlushSurface(void* /*ASurface*/) {}

 private:
  void RequireScene() const;
  void ApplyMatrix();
  rtl::TOwned<TBrush> FFill;
  rtl::TOwned<TStrokeBrush> FStroke;
  rtl::TOwned<TFont> FFont;
  TMatrix FMatrix = TMatrix::Identity();
  Integer FBeginSceneCount = 0;
  std::unique_ptr<TState> FState;
};

// The canvas of a bitmap.
class TBitmapCanvas final : public TCanvas {
  NV_CLASS(TBitmapCanvas, TCanvas)
 public:
  explicit TBitmapCanvas(TBitmap* ABitmap) : FBitmap(ABitmap) {}
  ~TBitmapCanvas() override;
  Integer Width() const override;
  Integer Height() const override;
  TBitmap* Bitmap() const { return FBitmap; }

 protected:
  void* AcquireSurface() override;
  void ReleaseSurface(void* ASurface) override;
  void FlushSurface(void* ASurface) override;

 private:
  TBitmap* FBitmap;
};

// Copies between a bitmap's straight BGRA pixels and a premultiplied 32-bit surface of the
// same size (rows APitch bytes apart): each colour channel times alpha / 255, rounded, and
// back (alpha 0 gives transparent black).
void StraightToPremultiplied(const std::uint32_t* ASource, rtl::Byte* ADest, Integer AWidth, Integer AHeight,
                             Integer ADestPitch);
void PremultipliedToStraight(const rtl::Byte* ASource, Integer ASourcePitch, std::uint32_t* ADest, Integer AWidth,
                             Integer AHeight);

}  // namespace fmx
