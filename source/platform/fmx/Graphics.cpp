/*
 * Provides the drawing layer on Cairo. Brushes, stroke brushes, fonts and text settings report
 * real changes through OnChanged, and colour names or "x"-hex identifiers are registered for form
 * descriptions. TCanvas wraps a Cairo context that exists only between BeginScene and EndScene,
 * which hold TCanvasLock and get their surface from the subclass through AcquireSurface and
 * ReleaseSurface. Fill, stroke, font and matrix live in the TCanvas objects and are applied to
 * Cairo at each call, while SaveState and RestoreState keep a stack that mirrors cairo_save and
 * cairo_restore. Text is measured and drawn with fontconfig-matched faces cached for the process,
 * so layout and drawing agree. TBitmapCanvas copies its bitmap's straight-alpha pixels into a
 * premultiplied image surface for a scene and writes them back on flush and release.
 */
#include "fmx/Graphics.h"

#include <cairo-ft.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>
#include <tuple>

#include "fmx/Bitmaps.h"
#include "fmx/CanvasLock.h"
#include "rtl/Format.h"
#include "rtl/Strings.h"

namespace fmx {

NV_IMPLEMENT_CLASS(TBrush, "FMX.Graphics")
NV_PUBLISHED(TBrush) {
  return {
      Prop("Kind", &TBrush::Kind, &TBrush::SetKind),
      Prop("Color", &TBrush::Color, &TBrush::SetColor),
  };
}
NV_IMPLEMENT_CLASS(TStrokeBrush, "FMX.Graphics")
NV_PUBLISHED(TStrokeBrush) {
  return {
      Prop("Thickness", &TStrokeBrush::Thickness, &TStrokeBrush::SetThickness),
      Prop("Dash", &TStrokeBrush::Dash, &TStrokeBrush::SetDash).Default(TStrokeDash::Solid),
      Prop("Cap", &TStrokeBrush::Cap, &TStrokeBrush::SetCap).Default(TStrokeCap::Flat),
      Prop("Join", &TStrokeBrush::Join, &TStrokeBrush::SetJoin).Default(TStrokeJoin::Miter),
  };
}
// Family and Size are written only when the TFont predicates say so; Style is skipped when empty.
NV_IMPLEMENT_CLASS(TFont, "FMX.Graphics")
NV_PUBLISHED(TFont) {
  return {
      Prop("Family", &TFont::Family, &TFont::SetFamily).Stored(&TFont::IsFamilyStored),
      Prop("Size", &TFont::Size, &TFont::SetSize).Stored(&TFont::IsSizeStored),
      Prop("Style", &TFont::Style, &TFont::SetStyle).Default(TFontStyles{}),
  };
}
NV_IMPLEMENT_CLASS(TTextSettings, "FMX.Graphics")
NV_PUBLISHED(TTextSettings) {
  return {
      Prop("Font", &TTextSettings::Font),
      Prop("FontColor", &TTextSettings::FontColor, &TTextSettings::SetFontColor).Default(claBlack),
      Prop("HorzAlign", &TTextSettings::HorzAlign, &TTextSettings::SetHorzAlign).Default(TTextAlign::Leading),
      Prop("VertAlign", &TTextSettings::VertAlign, &TTextSettings::SetVertAlign).Default(TTextAlign::Center),
      Prop("WordWrap", &TTextSettings::WordWrap, &TTextSettings::SetWordWrap).Default(false),
  };
}
NV_IMPLEMENT_CLASS(TCanvas, "FMX.Graphics")
NV_IMPLEMENT_CLASS(TBitmapCanvas, "FMX.Graphics")

// --- Colour identifiers --------------------------------------------------------------------------

namespace {

// Pairs an identifier with its colour for the colour identifier table.
struct TNamedColor {
  const char* Name;
  TAlphaColor Color;
};
// Names are matched without regard to case when reading; when writing, the first entry whose value
// equals the colour gives the name.
constexpr TNamedColor KNamedColors[] = {
    {"claNull", claNull},
    {"claBlack", claBlack},
    {"claWhite", claWhite},
    {"claRed", claRed},
    {"claGreen", claGreen},
    {"claLime", claLime},
    {"claBlue", claBlue},
    {"claYellow", claYellow},
    {"claCyan", claCyan},
    {"claMagenta", claMagenta},
    {"claGray", claGray},
    {"claSilver", claSilver},
    {"claDarkgray", claDarkgray},
    {"claLightgray", claLightgray},
    {"claOrange", claOrange},
    {"claCoral", claCoral},
    {"claCornflowerblue", claCornflowerblue},
    {"claYellowgreen", claYellowgreen},
    {"claNavy", claNavy},
    {"claMaroon", claMaroon},
    {"claPurple", claPurple},
    {"claTeal", claTeal},
    {"claOlive", claOlive},
};

// Colours in form descriptions: a colour name, or "x" and eight hexadecimal digits.
const bool GColorIdentsRegistered = [] {
  // Runs once during static initialisation (the result only keeps the lambda running) and gives
  // TAlphaColor a reader and a writer for identifiers.
  rtl::RegisterIntegerConsts(
      rtl::TypeInfo<TAlphaColor>(),
      [](const std::string& AIdent, rtl::Int64& AValue) {
        for (const TNamedColor& c : KNamedColors)
          if (rtl::SameText(AIdent, c.Name)) {
            AValue = AlphaColorToCardinal(c.Color);
            return true;
          }
        // Exactly nine characters: the "x" plus eight digits. For example "xFF0000FF" is read as
        // the hexadecimal value FF0000FF; a shorter or longer string is refused.
        if (AIdent.size() == 9 && (AIdent[0] == 'x' || AIdent[0] == 'X')) {
          rtl::Int64 value = 0;
          // The "$" prefix is what makes rtl::TryStrToInt64 read the digits as hexadecimal.
          if (rtl::TryStrToInt64("$" + AIdent.substr(1), value)) {
            AValue = value;
            return true;
          }
        }
        return false;
      },
      [](rtl::Int64 AValue, std::string& AIdent) {
        for (const TNamedColor& c : KNamedColors)
          if (AlphaColorToCardinal(c.Color) == static_cast<std::uint32_t>(AValue)) {
            AIdent = c.Name;
            return true;
          }
        // The writer never fails: a colour with no name is written as "x" and eight
        // uppercase-padded digits of its 32-bit value.
        AIdent = "x" + rtl::IntToHex(static_cast<rtl::Int64>(static_cast<std::uint32_t>(AValue)), 8);
        return true;
      });
  return true;
}();

// Stores AValue in AField; true when that changed it (the setters report only real changes).
template <class T>
bool SetIfDifferent(T& AField, const T& AValue) {
  // Equality decides, so setting the current value fires no Changed.
  if (AField == AValue) return false;
  AField = AValue;
  return true;
}

}  // namespace

// --- Brushes and fonts -------------------------------------------------------------------------

void TBrush::Changed() {
  if (OnChanged) OnChanged(this);
}

void TBrush::SetKind(TBrushKind AValue) {
  if (SetIfDifferent(FKind, AValue)) Changed();
}

void TBrush::SetColor(TAlphaColor AValue) {
  if (SetIfDifferent(FColor, AValue)) Changed();
}

// A TStrokeBrush source also passes this cast, and then only Kind and Color are copied.
void TBrush::Assign(rtl::TPersistent* ASource) {
  if (auto* source = dynamic_cast<TBrush*>(ASource)) {
    FKind = source->FKind;
    FColor = source->FColor;
    Changed();
    return;
  }
  inherited::Assign(ASource);
}

void TStrokeBrush::SetThickness(Single AValue) {
  if (SetIfDifferent(FThickness, AValue)) Changed();
}

void TStrokeBrush::SetDash(TStrokeDash AValue) {
  if (SetIfDifferent(FDash, AValue)) Changed();
}

void TStrokeBrush::SetCap(TStrokeCap AValue) {
  if (SetIfDifferent(FCap, AValue)) Changed();
}

void TStrokeBrush::SetJoin(TStrokeJoin AValue) {
  if (SetIfDifferent(FJoin, AValue)) Changed();
}

// Copies the stroke's own fields first, then TBrush::Assign copies Kind and Color and fires the
// single Changed for all of them; a source that is only a TBrush skips the stroke fields.
void TStrokeBrush::Assign(rtl::TPersistent* ASource) {
  if (auto* source = dynamic_cast<TStrokeBrush*>(ASource)) {
    FThickness = source->FThickness;
    FDash = source->FDash;
    FCap = source->FCap;
    FJoin = source->FJoin;
  }
  inherited::Assign(ASource);
}

void TFont::Changed() {
  if (OnChanged) OnChanged(this);
}

void TFont::SetFamily(const std::string& AValue) {
  if (SetIfDifferent(FFamily, AValue)) Changed();
}

void TFont::SetSize(Single AValue) {
  if (SetIfDifferent(FSize, AValue)) Changed();
}

void TFont::SetStyle(TFontStyles AValue) {
  if (SetIfDifferent(FStyle, AValue)) Changed();
}

// Font identity for Assign: family, size and style, compared exactly.
bool TFont::Equals(const TFont& AOther) const {
  return FFamily == AOther.FFamily && FSize == AOther.FSize && FStyle == AOther.FStyle;
}

void TFont::Assign(rtl::TPersistent* ASource) {
  if (auto* source = dynamic_cast<TFont*>(ASource)) {
    // Assigning an equal font changes nothing and fires no Changed.
    if (Equals(*source)) return;
    FFamily = source->FFamily;
    FSize = source->FSize;
    FStyle = source->FStyle;
    Changed();
    return;
  }
  inherited::Assign(ASource);
}

// A change of the owned font is reported as a change of the text settings, so holders need only
// one OnChanged.
TTextSettings::TTextSettings() : FFont(rtl::CreateOwned<TFont>()) {
  FFont->OnChanged = [this](rtl::TObject*) { Changed(); };
}

void TTextSettings::Changed() {
  if (OnChanged) OnChanged(this);
}

void TTextSettings::SetFontColor(TAlphaColor AValue) {
  if (SetIfDifferent(FFontColor, AValue)) Changed();
}

void TTextSettings::SetHorzAlign(TTextAlign AValue) {
  if (SetIfDifferent(FHorzAlign, AValue)) Changed();
}

void TTextSettings::SetVertAlign(TTextAlign AValue) {
  if (SetIfDifferent(FVertAlign, AValue)) Changed();
}

void TTextSettings::SetWordWrap(bool AValue) {
  if (SetIfDifferent(FWordWrap, AValue)) Changed();
}

// FFont->Assign notifies through the font hook when the font differs, so this can report two
// changes for one Assign.
void TTextSettings::Assign(rtl::TPersistent* ASource) {
  if (auto* source = dynamic_cast<TTextSettings*>(ASource)) {
    FFont->Assign(source->FFont.get());
    FFontColor = source->FFontColor;
    FHorzAlign = source->FHorzAlign;
    FVertAlign = source->FVertAlign;
    FWordWrap = source->FWordWrap;
    Changed();
    return;
  }
  inherited::Assign(ASource);
}

// --- Pixels ------------------------------------------------------------------------------------

void StraightToPremultiplied(const std::uint32_t* ASource, rtl::Byte* ADest, Integer AWidth, Integer AHeight,
                             Integer ADestPitch) {
  // ASource is tightly packed (AWidth pixels per row, ARGB in a 32-bit word); ADestPitch is the
  // destination row length in bytes, as Cairo's stride.
  for (Integer y = 0; y < AHeight; ++y) {
    const std::uint32_t* src = ASource + static_cast<size_t>(y) * static_cast<size_t>(AWidth);
    auto* dst = reinterpret_cast<std::uint32_t*>(ADest + static_cast<size_t>(y) * static_cast<size_t>(ADestPitch));
    for (Integer x = 0; x < AWidth; ++x) {
      const std::uint32_t p = src[x];
      const std::uint32_t a = p >> 24;
      if (a == 255) {
        dst[x] = p;
      } else if (a == 0) {
        dst[x] = 0;
      } else {
        // Rounded multiply by alpha over 255. For example red 255 at alpha 128 gives (32640 + 127)
        // / 255 = 128.
        const std::uint32_t r = (((p >> 16) & 0xFF) * a + 127) / 255;
        const std::uint32_t g = (((p >> 8) & 0xFF) * a + 127) / 255;
        const std::uint32_t b = ((p & 0xFF) * a + 127) / 255;
        dst[x] = (a << 24) | (r << 16) | (g << 8) | b;
      }
    }
  }
}

// The inverse of StraightToPremultiplied: ASourcePitch is in bytes, and the destination rows are
// packed at AWidth pixels.
void PremultipliedToStraight(const rtl::Byte* ASource, Integer ASourcePitch, std::uint32_t* ADest, Integer AWidth,
                             Integer AHeight) {
  for (Integer y = 0; y < AHeight; ++y) {
    const auto* src =
        reinterpret_cast<const std::uint32_t*>(ASource + static_cast<size_t>(y) * static_cast<size_t>(ASourcePitch));
    std::uint32_t* dst = ADest + static_cast<size_t>(y) * static_cast<size_t>(AWidth);
    for (Integer x = 0; x < AWidth; ++x) {
      const std::uint32_t p = src[x];
      const std::uint32_t a = p >> 24;
      if (a == 255) {
        dst[x] = p;
      } else if (a == 0) {
        dst[x] = 0;
      } else {
        // Rounded division by alpha, capped at 255 for channels larger than alpha. For example a
        // channel of 128 at alpha 128 gives (32640 + 64) / 128 = 255.
        auto channel = [a](std::uint32_t c) { return std::min<std::uint32_t>(255, (c * 255 + a / 2) / a); };
        dst[x] = (a << 24) | (channel((p >> 16) & 0xFF) << 16) | (channel((p >> 8) & 0xFF) << 8) | channel(p & 0xFF);
      }
    }
  }
}

// --- Fonts through fontconfig and FreeType ---------------------------------------------------------

namespace {

cairo_font_options_t* TextOptions() {
  // Unhinted outlines and metrics: what MeasureText computes is what FillText draws,
  // whatever the canvas matrix.
  static cairo_font_options_t* options = [] {
    cairo_font_options_t* o = cairo_font_options_create();
    cairo_font_options_set_antialias(o, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(o, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_OFF);
    return o;
  }();
  return options;
}

using TFaceKey = std::tuple<std::string, bool, bool>;

// Faces are keyed by family, bold and italic, and scaled fonts by the same plus size. Entries are
// only ever added here, so a pointer handed out stays valid for later calls.
struct TFontCache {
  std::mutex Lock;
  std::map<TFaceKey, cairo_font_face_t*> Faces;
  std::map<std::tuple<std::string, bool, bool, Single>, cairo_scaled_font_t*> ScaledFonts;
};
TFontCache& FontCache() {
  static TFontCache cache;
  return cache;
}

// The caller must hold ACache.Lock. fontconfig picks the closest installed face after its
// configured and default substitutions. When there is no match or Cairo cannot use the face, a
// Cairo toy face with the same family and style stands in, so a face is always cached and
// returned.
cairo_font_face_t* FontFaceLocked(TFontCache& ACache, const TFaceKey& AKey) {
  auto it = ACache.Faces.find(AKey);
  if (it != ACache.Faces.end()) return it->second;
  const auto& [family, bold, italic] = AKey;
  cairo_font_face_t* face = nullptr;
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (match) {
    face = cairo_ft_font_face_create_for_pattern(match);
    FcPatternDestroy(match);
  }
  if (!face || cairo_font_face_status(face) != CAIRO_STATUS_SUCCESS) {
    if (face) cairo_font_face_destroy(face);
    face = cairo_toy_font_face_create(family.c_str(), italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                                      bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  }
  ACache.Faces.emplace(AKey, face);
  return face;
}

// An empty Family means TFont::DefaultFamily. Underline and strike-out are not part of the key,
// because FillText draws them as rectangles.
TFaceKey FaceKey(const TFont& AFont) {
  return {AFont.Family().empty() ? std::string(TFont::DefaultFamily) : AFont.Family(),
          AFont.Style().Contains(TFontStyle::fsBold), AFont.Style().Contains(TFontStyle::fsItalic)};
}

cairo_font_face_t* FontFace(const TFont& AFont) {
  TFontCache& cache = FontCache();
  std::lock_guard guard(cache.Lock);
  return FontFaceLocked(cache, FaceKey(AFont));
}

// The font at its size in user space (identity device matrix), for measuring.
cairo_scaled_font_t* ScaledFont(const TFont& AFont) {
  // The size is part of the key exactly as a Single, so 12 and 12.5 get separate entries. The face
  // is looked up under the same lock through FontFaceLocked to avoid locking twice.
  TFontCache& cache = FontCache();
  std::lock_guard guard(cache.Lock);
  const TFaceKey face = FaceKey(AFont);
  const auto key = std::tuple_cat(face, std::make_tuple(AFont.Size()));
  auto it = cache.ScaledFonts.find(key);
  if (it != cache.ScaledFonts.end()) return it->second;
  cairo_matrix_t fontMatrix, ctm;
  // The font matrix scales the face to Size units, and the identity CTM keeps the metrics in user
  // units whatever matrix a canvas has.
  cairo_matrix_init_scale(&fontMatrix, AFont.Size(), AFont.Size());
  cairo_matrix_init_identity(&ctm);
  cairo_scaled_font_t* font = cairo_scaled_font_create(FontFaceLocked(cache, face), &fontMatrix, &ctm, TextOptions());
  cache.ScaledFonts.emplace(key, font);
  return font;
}

// The advance (pen movement), not the ink extent, so trailing spaces count and lines laid out side
// by side meet exactly.
double TextAdvance(cairo_scaled_font_t* AFont, const std::string& AText) {
  if (AText.empty()) return 0;
  cairo_text_extents_t extents;
  cairo_scaled_font_text_extents(AFont, AText.c_str(), &extents);
  return extents.x_advance;
}

// Length of the UTF-8 character starting at AText[APos].
size_t CharLength(const std::string& AText, size_t APos) {
  // Reads the length from the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
  // 11110xxx gives 4. A continuation or invalid byte counts as 1, and the result is cut to what is
  // left, so cuts never step past the end.
  const auto c = static_cast<unsigned char>(AText[APos]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  return std::min(n, AText.size() - APos);
}

// Splits one paragraph into lines no wider than AWidth: at spaces, and a word wider than
// the line between characters.
void WrapParagraph(cairo_scaled_font_t* AFont, const std::string& AText, double AWidth, std::vector<std::string>& ALines) {
  // A small tolerance so that a line measuring exactly AWidth, with floating-point noise, still
  // fits.
  constexpr double slack = 1e-3;
  auto fits = [&](const std::string& S) { return TextAdvance(AFont, S) <= AWidth + slack; };
  std::string current;
  bool started = false;
  for (const std::string& word : rtl::SplitString(AText, " ")) {
    if (started) {
      std::string candidate = current + " " + word;
      // Words join the current line while the joined text fits; otherwise the current line is
      // emitted and the word starts the next one.
      if (fits(candidate)) {
        current = std::move(candidate);
        continue;
      }
      ALines.push_back(current);
    }
    current = word;
    started = true;
    // A word alone still too wide is cut into the longest fitting prefixes of whole characters,
    // with at least one character each. With 10-unit characters and width 25, "abcdef" gives "ab"
    // and "cd", and "ef" stays current.
    while (!fits(current) && current.size() > CharLength(current, 0)) {
      size_t cut = CharLength(current, 0);
      while (cut < current.size()) {
        const size_t next = cut + CharLength(current, cut);
        if (!fits(current.substr(0, next))) break;
        cut = next;
      }
      ALines.push_back(current.substr(0, cut));
      current = current.substr(cut);
    }
  }
  // The last line is pushed unconditionally, so every paragraph yields at least one line, possibly
  // empty.
  ALines.push_back(current);
}

}  // namespace

// --- TCanvas ---------------------------------------------------------------------------------------

struct TCanvas::TState {
  // Surface comes from AcquireSurface and Cr is made on it, both only while a scene is open. Saved
  // holds one entry per cairo_save made by SaveState.
  void* Surface = nullptr;
  cairo_t* Cr = nullptr;
  struct TSaved {
    TMatrix Matrix;
    rtl::TOwned<TBrush> Fill;
    rtl::TOwned<TStrokeBrush> Stroke;
    rtl::TOwned<TFont> Font;
  };
  std::vector<TSaved> Saved;
};

// Fill and stroke start as solid black, and the font starts with TFont's defaults.
TCanvas::TCanvas()
    : FFill(rtl::CreateOwned<TBrush>(TBrushKind::Solid, claBlack)),
      FStroke(rtl::CreateOwned<TStrokeBrush>(TBrushKind::Solid, claBlack)),
      FFont(rtl::CreateOwned<TFont>()),
      FState(std::make_unique<TState>()) {}

TCanvas::~TCanvas() {
  if (FState->Cr) cairo_destroy(FState->Cr);
}

// Every call, nested or not, takes TCanvasLock once, and EndScene gives it back once. Only the
// outermost call acquires the surface and creates the context. A nested call reuses them with
// their current matrix, clip and saved states. When there is no surface the lock is returned and
// false comes back with the count unchanged, so a following EndScene does nothing.
bool TCanvas::BeginScene() {
  TCanvasLock::Lock();
  if (FBeginSceneCount == 0) {
    void* surface = nullptr;
    try {
      surface = AcquireSurface();
    } catch (...) {
      TCanvasLock::Unlock();
      throw;
    }
    if (!surface) {
      TCanvasLock::Unlock();
      return false;
    }
    FState->Surface = surface;
    FState->Cr = cairo_create(static_cast<cairo_surface_t*>(surface));
    FState->Saved.clear();
    // Applies an FMatrix set before the scene to the new context.
    ApplyMatrix();
  }
  ++FBeginSceneCount;
  return true;
}

void TCanvas::EndScene() {
  // Without an open scene there is no lock to return, so an unmatched EndScene is ignored.
  if (FBeginSceneCount <= 0) return;
  if (--FBeginSceneCount == 0) {
    // The context goes before the surface is handed back, and the canvas state is cleared first. A
    // throwing ReleaseSurface therefore still leaves the canvas out of the scene.
    cairo_destroy(FState->Cr);
    FState->Cr = nullptr;
    void* surface = FState->Surface;
    FState->Surface = nullptr;
    FState->Saved.clear();
    try {
      ReleaseSurface(surface);
    } catch (...) {
      // The throw skips the Unlock below, so the lock is returned here to keep it balanced with
      // BeginScene.
      TCanvasLock::Unlock();
      throw;
    }
  }
  TCanvasLock::Unlock();
}

// Every drawing call other than measuring checks this first.
void TCanvas::RequireScene() const {
  if (!FState->Cr) throw rtl::EInvalidOperation("TCanvas: drawing outside BeginScene/EndScene");
}

// TMatrix maps a point as a row vector, x' = x*m11 + y*m21 + m31 and y' = x*m12 + y*m22 + m32,
// which is Cairo's xx, yx, xy, yy, x0, y0 in that order. Outside a scene the matrix is only kept.
void TCanvas::ApplyMatrix() {
  if (!FState->Cr) return;
  cairo_matrix_t m;
  cairo_matrix_init(&m, FMatrix.m11, FMatrix.m12, FMatrix.m21, FMatrix.m22, FMatrix.m31, FMatrix.m32);
  cairo_set_matrix(FState->Cr, &m);
}

// Replaces the matrix rather than combining it with the current one.
void TCanvas::SetMatrix(const TMatrix& AMatrix) {
  FMatrix = AMatrix;
  ApplyMatrix();
}

// Stroke and font are copied in full through Assign, while the fill only needs Kind and Color.
// cairo_save alongside also keeps the clip, so RestoreState undoes IntersectClipRect.
void TCanvas::SaveState() {
  RequireScene();
  TState::TSaved saved;
  saved.Matrix = FMatrix;
  saved.Fill = rtl::CreateOwned<TBrush>(FFill->Kind(), FFill->Color());
  saved.Stroke = rtl::CreateOwned<TStrokeBrush>(FStroke->Kind(), FStroke->Color());
  saved.Stroke->Assign(FStroke.get());
  saved.Font = rtl::CreateOwned<TFont>();
  saved.Font->Assign(FFont.get());
  FState->Saved.push_back(std::move(saved));
  cairo_save(FState->Cr);
}

void TCanvas::RestoreState() {
  RequireScene();
  // An empty stack makes RestoreState a no-op, and no cairo_restore is made, so the two stacks
  // stay in step.
  if (FState->Saved.empty()) return;
  TState::TSaved saved = std::move(FState->Saved.back());
  FState->Saved.pop_back();
  cairo_restore(FState->Cr);
  FMatrix = saved.Matrix;
  // Assign fires OnChanged on the canvas's own brushes and font when the restored values differ.
  FFill->Assign(saved.Fill.get());
  FStroke->Assign(saved.Stroke.get());
  FFont->Assign(saved.Font.get());
  ApplyMatrix();
}

// The rectangle is in user space under the current matrix. The clip can only narrow, and only
// RestoreState or the end of the scene widens it again.
void TCanvas::IntersectClipRect(const TRectF& ARect) {
  RequireScene();
  cairo_rectangle(FState->Cr, ARect.Left, ARect.Top, ARect.Width(), ARect.Height());
  cairo_clip(FState->Cr);
}

namespace {

// AOpacity is clamped to 0..1 and multiplies the colour's own alpha: a colour with alpha 255 at
// opacity 0.5 is drawn with alpha 0.5.
void SetSourceColor(cairo_t* ACr, TAlphaColor AColor, Single AOpacity) {
  const double opacity = std::clamp(static_cast<double>(AOpacity), 0.0, 1.0);
  cairo_set_source_rgba(ACr, AlphaColorR(AColor) / 255.0, AlphaColorG(AColor) / 255.0, AlphaColorB(AColor) / 255.0,
                        AlphaColorA(AColor) / 255.0 * opacity);
}

// Radii are clamped to half the rectangle. For example a 100 x 20 rectangle with radius 15 gets rx
// 15 and ry 10, and a zero radius or an empty corner set gives a plain rectangle.
void RectPath(cairo_t* ACr, const TRectF& ARect, Single AXRadius, Single AYRadius, TCorners ACorners) {
  const double rx = std::min<double>(std::abs(AXRadius), ARect.Width() / 2);
  const double ry = std::min<double>(std::abs(AYRadius), ARect.Height() / 2);
  if (rx <= 0 || ry <= 0 || ACorners.Empty()) {
    cairo_rectangle(ACr, ARect.Left, ARect.Top, ARect.Width(), ARect.Height());
    return;
  }
  constexpr double pi = std::numbers::pi;
  // Each rounded corner is a quarter of a unit circle scaled to rx by ry, so corners can be
  // elliptical. A corner not in ACorners gets a line to the sharp rectangle corner instead.
  auto corner = [&](TCorner C, double ACx, double ACy, double AFrom, double AX, double AY) {
    if (ACorners.Contains(C)) {
      cairo_save(ACr);
      cairo_translate(ACr, ACx, ACy);
      cairo_scale(ACr, rx, ry);
      cairo_arc(ACr, 0, 0, 1, AFrom, AFrom + pi / 2);
      cairo_restore(ACr);
    } else {
      cairo_line_to(ACr, AX, AY);
    }
  };
  // Starts a fresh sub-path so the first arc does not join a line from any earlier current point.
  // The corners then run clockwise from the top right.
  cairo_new_sub_path(ACr);
  corner(TCorner::TopRight, ARect.Right - rx, ARect.Top + ry, -pi / 2, ARect.Right, ARect.Top);
  corner(TCorner::BottomRight, ARect.Right - rx, ARect.Bottom - ry, 0, ARect.Right, ARect.Bottom);
  corner(TCorner::BottomLeft, ARect.Left + rx, ARect.Bottom - ry, pi / 2, ARect.Left, ARect.Bottom);
  corner(TCorner::TopLeft, ARect.Left + rx, ARect.Top + ry, pi, ARect.Left, ARect.Top);
  cairo_close_path(ACr);
}

void ApplyStroke(cairo_t* ACr, const TStrokeBrush& AStroke) {
  const double t = AStroke.Thickness();
  cairo_set_line_width(ACr, t);
  // Only Round gives round caps; every other cap value is drawn flat (butt).
  cairo_set_line_cap(ACr, AStroke.Cap() == TStrokeCap::Round ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
  switch (AStroke.Join()) {
    case TStrokeJoin::Miter: cairo_set_line_join(ACr, CAIRO_LINE_JOIN_MITER); break;
    case TStrokeJoin::Round: cairo_set_line_join(ACr, CAIRO_LINE_JOIN_ROUND); break;
    case TStrokeJoin::Bevel: cairo_set_line_join(ACr, CAIRO_LINE_JOIN_BEVEL); break;
  }
  std::vector<double> dashes;
  switch (AStroke.Dash()) {
    case TStrokeDash::Solid: break;
    case TStrokeDash::Dash: dashes = {3, 1}; break;
    case TStrokeDash::Dot: dashes = {1, 1}; break;
    case TStrokeDash::DashDot: dashes = {3, 1, 1, 1}; break;
    case TStrokeDash::DashDotDot: dashes = {3, 1, 1, 1, 1, 1}; break;
  }
  // Dash lengths scale with the line: at thickness 2, Dash is 6 on and 2 off. An empty list makes
  // the line solid again after a dashed one.
  for (double& d : dashes) d *= t;
  cairo_set_dash(ACr, dashes.empty() ? nullptr : dashes.data(), static_cast<int>(dashes.size()), 0);
}

}  // namespace

// The SOURCE operator replaces the pixels, alpha included, instead of blending, so a transparent
// colour clears to transparent. The fill brush is ignored, and the clip still limits the area.
void TCanvas::Clear(TAlphaColor AColor) {
  RequireScene();
  cairo_t* cr = FState->Cr;
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  SetSourceColor(cr, AColor, 1);
  cairo_paint(cr);
  cairo_restore(cr);
}

// Like Clear, limited to ARect in user space.
void TCanvas::ClearRect(const TRectF& ARect, TAlphaColor AColor) {
  RequireScene();
  cairo_t* cr = FState->Cr;
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  SetSourceColor(cr, AColor, 1);
  cairo_rectangle(cr, ARect.Left, ARect.Top, ARect.Width(), ARect.Height());
  cairo_fill(cr);
  cairo_restore(cr);
}

// Only the brush colour is used. A None brush draws nothing, and AOpacity scales the colour's
// alpha.
void TCanvas::FillRect(const TRectF& ARect, Single AXRadius, Single AYRadius, TCorners ACorners, Single AOpacity) {
  RequireScene();
  if (FFill->Kind() == TBrushKind::None) return;
  cairo_t* cr = FState->Cr;
  cairo_new_path(cr);
  RectPath(cr, ARect, AXRadius, AYRadius, ACorners);
  SetSourceColor(cr, FFill->Color(), AOpacity);
  cairo_fill(cr);
}

// The stroke is centred on the path, so half its thickness falls outside ARect. A None stroke or a
// thickness of zero or less draws nothing.
void TCanvas::DrawRect(const TRectF& ARect, Single AXRadius, Single AYRadius, TCorners ACorners, Single AOpacity) {
  RequireScene();
  if (FStroke->Kind() == TBrushKind::None || FStroke->Thickness() <= 0) return;
  cairo_t* cr = FState->Cr;
  cairo_new_path(cr);
  RectPath(cr, ARect, AXRadius, AYRadius, ACorners);
  ApplyStroke(cr, *FStroke);
  SetSourceColor(cr, FStroke->Color(), AOpacity);
  cairo_stroke(cr);
}

// Uses the same stroke settings and skip rules as DrawRect.
void TCanvas::DrawLine(const TPointF& APt1, const TPointF& APt2, Single AOpacity) {
  RequireScene();
  if (FStroke->Kind() == TBrushKind::None || FStroke->Thickness() <= 0) return;
  cairo_t* cr = FState->Cr;
  cairo_new_path(cr);
  cairo_move_to(cr, APt1.X, APt1.Y);
  cairo_line_to(cr, APt2.X, APt2.Y);
  ApplyStroke(cr, *FStroke);
  SetSourceColor(cr, FStroke->Color(), AOpacity);
  cairo_stroke(cr);
}

// The bitmap is converted to a premultiplied image surface on every call and freed after. Failing
// to get the surface throws EOutOfMemory, and an empty bitmap or rectangle draws nothing.
void TCanvas::DrawBitmap(const TBitmap* ABitmap, const TRectF& ASrcRect, const TRectF& ADstRect, Single AOpacity,
                         bool AHighSpeed) {
  RequireScene();
  if (!ABitmap || ABitmap->IsEmpty() || ASrcRect.IsEmpty() || ADstRect.IsEmpty()) return;
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, ABitmap->Width(), ABitmap->Height());
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(image);
    throw rtl::EOutOfMemory("TCanvas.DrawBitmap: no surface for the bitmap");
  }
  cairo_surface_flush(image);
  StraightToPremultiplied(ABitmap->Pixels().data(), cairo_image_surface_get_data(image), ABitmap->Width(),
                          ABitmap->Height(), cairo_image_surface_get_stride(image));
  cairo_surface_mark_dirty(image);
  cairo_t* cr = FState->Cr;
  cairo_save(cr);
  cairo_new_path(cr);
  cairo_rectangle(cr, ADstRect.Left, ADstRect.Top, ADstRect.Width(), ADstRect.Height());
  cairo_clip(cr);
  cairo_translate(cr, ADstRect.Left, ADstRect.Top);
  // Maps ASrcRect onto ADstRect. For example source 0,0,50,50 drawn to 10,10,110,110 scales by 2,
  // and the source offset moves the source's top-left to the destination's.
  cairo_scale(cr, ADstRect.Width() / ASrcRect.Width(), ADstRect.Height() / ASrcRect.Height());
  cairo_set_source_surface(cr, image, -ASrcRect.Left, -ASrcRect.Top);
  cairo_pattern_t* pattern = cairo_get_source(cr);
  // AHighSpeed picks nearest-pixel sampling; otherwise scaling is bilinear.
  cairo_pattern_set_filter(pattern, AHighSpeed ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_BILINEAR);
  // Edge pixels repeat outwards, so a scaled bitmap does not fade at its border.
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  cairo_paint_with_alpha(cr, std::clamp(static_cast<double>(AOpacity), 0.0, 1.0));
  cairo_restore(cr);
  cairo_surface_destroy(image);
}

// No scene is needed, because measuring uses the cached scaled font, so MeasureText also works
// outside BeginScene. Text is split at "\n" with a trailing "\r" dropped. Wrapping happens only
// when requested and ARect has a positive width, and empty text gives no lines.
std::vector<TTextLine> TCanvas::LayoutText(const TRectF& ARect, const std::string& AText, bool AWordWrap,
                                           TFillTextFlags AFlags, TTextAlign ATextAlign, TTextAlign AVTextAlign) {
  cairo_scaled_font_t* font = ScaledFont(*FFont);
  cairo_font_extents_t fe;
  cairo_scaled_font_extents(font, &fe);
  const double lineHeight = fe.ascent + fe.descent;
  std::vector<std::string> texts;
  if (!AText.empty()) {
    for (std::string paragraph : rtl::SplitString(AText, "\n")) {
      if (!paragraph.empty() && paragraph.back() == '\r') paragraph.pop_back();
      if (AWordWrap && ARect.Width() > 0)
        WrapParagraph(font, paragraph, ARect.Width(), texts);
      else
        texts.push_back(paragraph);
    }
  }
  // Right-to-left swaps Leading and Trailing; Center is unchanged. The characters themselves are
  // not reordered here.
  if (AFlags.Contains(TFillTextFlag::RightToLeft)) {
    if (ATextAlign == TTextAlign::Leading)
      ATextAlign = TTextAlign::Trailing;
    else if (ATextAlign == TTextAlign::Trailing)
      ATextAlign = TTextAlign::Leading;
  }
  // Every line is ascent + descent high. For example two 20-unit lines centred in a rectangle 100
  // high start at Top + 30.
  const double total = lineHeight * static_cast<double>(texts.size());
  double top = ARect.Top;
  if (AVTextAlign == TTextAlign::Center)
    top = ARect.Top + (ARect.Height() - total) / 2;
  else if (AVTextAlign == TTextAlign::Trailing)
    top = ARect.Bottom - total;
  std::vector<TTextLine> lines;
  for (size_t i = 0; i < texts.size(); ++i) {
    const double width = TextAdvance(font, texts[i]);
    // Each line is aligned on its own by its advance width, so centred lines of different lengths
    // are each centred.
    double left = ARect.Left;
    if (ATextAlign == TTextAlign::Center)
      left = ARect.Left + (ARect.Width() - width) / 2;
    else if (ATextAlign == TTextAlign::Trailing)
      left = ARect.Right - width;
    const double y = top + lineHeight * static_cast<double>(i);
    lines.push_back({texts[i], TRectF::Create(static_cast<Single>(left), static_cast<Single>(y),
                                              static_cast<Single>(left + width), static_cast<Single>(y + lineHeight))});
  }
  return lines;
}

// The result is the union of the line rectangles, with Top taken from the first line because lines
// only go downwards. With no lines, ARect shrinks to zero size at its top-left.
void TCanvas::MeasureText(TRectF& ARect, const std::string& AText, bool AWordWrap, TFillTextFlags AFlags,
                          TTextAlign ATextAlign, TTextAlign AVTextAlign) {
  const std::vector<TTextLine> lines = LayoutText(ARect, AText, AWordWrap, AFlags, ATextAlign, AVTextAlign);
  if (lines.empty()) {
    ARect = TRectF::Create(ARect.Left, ARect.Top, ARect.Left, ARect.Top);
    return;
  }
  TRectF result = lines.front().Rect;
  for (const TTextLine& line : lines) {
    result.Left = std::min(result.Left, line.Rect.Left);
    result.Right = std::max(result.Right, line.Rect.Right);
    result.Bottom = std::max(result.Bottom, line.Rect.Bottom);
  }
  ARect = result;
}

// Uses the same face, size and unhinted options as ScaledFont, so glyphs land where LayoutText
// placed them. Nothing is drawn for empty text or a None fill brush.
void TCanvas::FillText(const TRectF& ARect, const std::string& AText, bool AWordWrap, Single AOpacity,
                       TFillTextFlags AFlags, TTextAlign ATextAlign, TTextAlign AVTextAlign) {
  RequireScene();
  if (FFill->Kind() == TBrushKind::None || AText.empty()) return;
  const std::vector<TTextLine> lines = LayoutText(ARect, AText, AWordWrap, AFlags, ATextAlign, AVTextAlign);
  cairo_t* cr = FState->Cr;
  cairo_font_extents_t fe;
  cairo_scaled_font_extents(ScaledFont(*FFont), &fe);
  cairo_save(cr);
  cairo_set_font_face(cr, FontFace(*FFont));
  cairo_set_font_size(cr, FFont->Size());
  cairo_set_font_options(cr, TextOptions());
  SetSourceColor(cr, FFill->Color(), AOpacity);
  // Underline and strike-out are rectangles at least 1 unit thick, size/14 above that: a size-28
  // font gets 2.
  const double decoration = std::max(1.0, FFont->Size() / 14.0);
  for (const TTextLine& line : lines) {
    // LayoutText gives each line's top, and the glyph origin sits one ascent below it.
    const double baseline = line.Rect.Top + fe.ascent;
    cairo_new_path(cr);
    cairo_move_to(cr, line.Rect.Left, baseline);
    // cairo_show_text paints the glyphs at once with the source. The fill that follows paints only
    // the decoration rectangles added to the path.
    cairo_show_text(cr, line.Text.c_str());
    if (FFont->Style().Contains(TFontStyle::fsUnderline))
      cairo_rectangle(cr, line.Rect.Left, baseline + fe.descent / 3, line.Rect.Width(), decoration);
    if (FFont->Style().Contains(TFontStyle::fsStrikeOut))
      cairo_rectangle(cr, line.Rect.Left, baseline - fe.ascent / 3, line.Rect.Width(), decoration);
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

// A huge rectangle with Leading alignment and no wrapping keeps one line per paragraph starting at
// 0, so the width is the widest line's advance; empty text gives 0.
Single TCanvas::TextWidth(const std::string& AText) {
  TRectF r = TRectF::Create(0, 0, 1e6f, 1e6f);
  MeasureText(r, AText, false, {}, TTextAlign::Leading, TTextAlign::Leading);
  return r.Width();
}

// The height is the number of lines times the line height: "a\nb" gives two line heights.
Single TCanvas::TextHeight(const std::string& AText) {
  TRectF r = TRectF::Create(0, 0, 1e6f, 1e6f);
  MeasureText(r, AText, false, {}, TTextAlign::Leading, TTextAlign::Leading);
  return r.Height();
}

// Outside a scene there is nothing to flush. Within one, Cairo's pending drawing is completed
// before the subclass copies the surface out.
void TCanvas::Flush() {
  if (!FState->Cr) return;
  cairo_surface_flush(static_cast<cairo_surface_t*>(FState->Surface));
  FlushSurface(FState->Surface);
}

// --- TBitmapCanvas ------------------------------------------------------------------------------------

TBitmapCanvas::~TBitmapCanvas() = default;

// The canvas reports its bitmap's size, so it follows resizes of the bitmap.
Integer TBitmapCanvas::Width() const { return FBitmap->Width(); }
Integer TBitmapCanvas::Height() const { return FBitmap->Height(); }

// An empty bitmap or a failed surface gives nullptr, so BeginScene returns false. The flush and
// mark_dirty around the direct write are what Cairo needs when its image data is changed by hand.
void* TBitmapCanvas::AcquireSurface() {
  if (FBitmap->IsEmpty()) return nullptr;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, FBitmap->Width(), FBitmap->Height());
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  cairo_surface_flush(surface);
  StraightToPremultiplied(FBitmap->Pixels().data(), cairo_image_surface_get_data(surface), FBitmap->Width(),
                          FBitmap->Height(), cairo_image_surface_get_stride(surface));
  cairo_surface_mark_dirty(surface);
  return surface;
}

void TBitmapCanvas::FlushSurface(void* ASurface) {
  auto* surface = static_cast<cairo_surface_t*>(ASurface);
  cairo_surface_flush(surface);
  const Integer w = cairo_image_surface_get_width(surface);
  const Integer h = cairo_image_surface_get_height(surface);
  // The bitmap may have been resized during the scene; only the same size goes back.
  if (w != FBitmap->Width() || h != FBitmap->Height()) return;
  // A bitmap that cannot be mapped for writing keeps its old pixels.
  TBitmapData data;
  if (!FBitmap->Map(TMapAccess::Write, data)) return;
  std::vector<std::uint32_t> pixels(static_cast<size_t>(w) * static_cast<size_t>(h));
  PremultipliedToStraight(cairo_image_surface_get_data(surface), cairo_image_surface_get_stride(surface), pixels.data(),
                          w, h);
  // Rows are copied one by one because the mapped bitmap's row layout comes from GetScanline and
  // need not match the packed buffer.
  for (Integer y = 0; y < h; ++y)
    std::memcpy(data.GetScanline(y), pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(w),
                static_cast<size_t>(w) * 4);
  FBitmap->Unmap(data);
}

void TBitmapCanvas::ReleaseSurface(void* ASurface) {
  // The surface is destroyed whether or not writing back throws, and the exception then goes on to
  // EndScene.
  try {
    FlushSurface(ASurface);
  } catch (...) {
    cairo_surface_destroy(static_cast<cairo_surface_t*>(ASurface));
    throw;
  }
  cairo_surface_destroy(static_cast<cairo_surface_t*>(ASurface));
}

// The canvas is made on first use, owned through FCanvas, and the same one is returned afterwards.
TCanvas* TBitmap::Canvas() {
  if (!FCanvas) FCanvas.reset(rtl::Create<TBitmapCanvas>(this));
  return static_cast<TCanvas*>(FCanvas.get());
}

}  // namespace fmx
