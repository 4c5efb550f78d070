/*
 * TFilter renders its input bitmap through one or more full-target passes. Each pass reads the
 * texture the previous pass drew, and the last target is copied into the output bitmap. A filter
 * instance holds a typed list of named values, copied from its class's attribute in
 * AfterConstruction. SetupPassShader sends these values to the shader as uniforms. TFilterManager
 * keeps the filter classes grouped by category. It also caches render targets: one filter context
 * at the size set by ResizeContext, plus a most-recently-used list of up to eight others keyed by
 * size and slot. Per-pass pixel shaders come from SetPassShader, and a pass with none binds only
 * the shared vertex shader.
 */
#include "fmx/Filter.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "rtl/Format.h"

namespace fmx {

NV_IMPLEMENT_CLASS(EFilterException, "FMX.Filter")
NV_IMPLEMENT_CLASS(TFilter, "FMX.Filter")

// --- Value records ---------------------------------------------------------------------------

TFilterValueRec TFilterValueRec::Create(const std::string& AName, const std::string& ADesc, Single ADefault,
                                        Single AMin, Single AMax) {
  // Value and Default both start at ADefault. AMin and AMax are stored, but the SetValueAs setters
  // do not clamp to them.
  return {AName, ADesc, TFilterValueType::Float, ADefault, ADefault, AMin, AMax};
}

TFilterValueRec TFilterValueRec::Create(const std::string& AName, const std::string& ADesc, const TPointF& ADefault,
                                        const TPointF& AMin, const TPointF& AMax) {
  return {AName, ADesc, TFilterValueType::Point, ADefault, ADefault, AMin, AMax};
}

TFilterValueRec TFilterValueRec::Create(const std::string& AName, const std::string& ADesc, TAlphaColor ADefault,
                                        TAlphaColor AMin, TAlphaColor AMax) {
  return {AName, ADesc, TFilterValueType::Color, ADefault, ADefault, AMin, AMax};
}

TFilterValueRec TFilterValueRec::CreateBitmap(const std::string& AName, const std::string& ADesc) {
  TBitmap* none = nullptr;
  // The typed null makes each variant hold TBitmap*, so ValueAsBitmap's std::get matches. Bitmap
  // values have no meaningful default or range.
  return {AName, ADesc, TFilterValueType::Bitmap, none, none, none, none};
}

// --- Filter ------------------------------------------------------------------------------------

const char* TFilter::VertexShaderText() {
  // The shader sends positions straight to clip space and passes the texture coordinate on as
  // TEX0. The vertices drawn must therefore already be in clip coordinates, as the quad in Output
  // is.
  return "#version 430\r\n"
         "in vec3 a_Position;\r\n"
         "in vec2 a_TexCoord0;\r\n"
         "out vec4 TEX0;\r\n"
         "void main() {\r\n"
         "  TEX0 = vec4(a_TexCoord0, 0.0, 0.0);\r\n"
         "  gl_Position = vec4(a_Position, 1.0);\r\n"
         "}\r\n";
}

TFilter::~TFilter() = default;

void TFilter::AfterConstruction() {
  inherited::AfterConstruction();
  // Each instance gets its own copy of the class's value list, reset to the defaults, so changing
  // one filter's values never touches another's.
  FValues = FilterClass()->FilterAttr().Values;
  for (TFilterValueRec& value : FValues) value.Value = value.Default;
  // The vertex shader is looked up by name, so all filters share a single compiled copy.
  FVertexShader = SharedShader(VertexShaderName, TContextShaderKind::VertexShader,
                               {TContextShaderSource::Create(TContextShaderArch::GLSL, VertexShaderText(), {})});
  // Created once here; each Output call only resizes this bitmap.
  FOutput.reset(rtl::Create<TBitmap>());
}

const TFilterValueRec* TFilter::FindValue(const std::string& AName) const {
  for (const TFilterValueRec& value : FValues)
    if (value.Name == AName) return &value;
  return nullptr;
}

const TFilterValueRec& TFilter::ValueOfType(const std::string& AName, TFilterValueType AType) const {
  const TFilterValueRec* value = FindValue(AName);
  // The lookup is linear and the first record with a matching name wins.
  if (!value) throw EFilterException(rtl::Format("Filter %s has no value '%s'", {FilterClass()->FilterAttr().Name, AName}));
  if (value->ValueType != AType)
    throw EFilterException(rtl::Format("Filter value '%s' is of another type", {AName}));
  return *value;
}

TFilterValueRec& TFilter::ValueOfType(const std::string& AName, TFilterValueType AType) {
  // The record lives in FValues of a non-const object, so writing through the result of the const
  // lookup is allowed.
  return const_cast<TFilterValueRec&>(std::as_const(*this).ValueOfType(AName, AType));
}

Single TFilter::ValueAsFloat(const std::string& AName) const {
  // The type check in ValueOfType guarantees that the variant holds the alternative being asked
  // for.
  return std::get<Single>(ValueOfType(AName, TFilterValueType::Float).Value);
}
void TFilter::SetValueAsFloat(const std::string& AName, Single AValue) {
  ValueOfType(AName, TFilterValueType::Float).Value = AValue;
}
TPointF TFilter::ValueAsPoint(const std::string& AName) const {
  return std::get<TPointF>(ValueOfType(AName, TFilterValueType::Point).Value);
}
void TFilter::SetValueAsPoint(const std::string& AName, const TPointF& AValue) {
  ValueOfType(AName, TFilterValueType::Point).Value = AValue;
}
TAlphaColor TFilter::ValueAsColor(const std::string& AName) const {
  return std::get<TAlphaColor>(ValueOfType(AName, TFilterValueType::Color).Value);
}
void TFilter::SetValueAsColor(const std::string& AName, TAlphaColor AValue) {
  ValueOfType(AName, TFilterValueType::Color).Value = AValue;
}
TBitmap* TFilter::ValueAsBitmap(const std::string& AName) const {
  return std::get<TBitmap*>(ValueOfType(AName, TFilterValueType::Bitmap).Value);
}
void TFilter::SetValueAsBitmap(const std::string& AName, TBitmap* AValue) {
  ValueOfType(AName, TFilterValueType::Bitmap).Value = AValue;
}

TContextShader* TFilter::Shader(Integer APass) const {
  // An out-of-range pass gives nullptr, and the pass is then drawn with no pixel shader bound.
  if (APass < 0 || APass >= static_cast<Integer>(FShaders.size())) return nullptr;
  return FShaders[static_cast<std::size_t>(APass)].get();
}

void TFilter::SetPassShader(Integer APass, std::shared_ptr<TContextShader> AShader) {
  if (APass < 0) throw rtl::EArgumentOutOfRangeException("TFilter.SetPassShader: negative pass");
  // For example, setting pass 2 on an empty list grows it to three entries, with null shaders at
  // passes 0 and 1.
  if (static_cast<std::size_t>(APass) >= FShaders.size()) FShaders.resize(static_cast<std::size_t>(APass) + 1);
  FShaders[static_cast<std::size_t>(APass)] = std::move(AShader);
}

// Counts below 1 become 1, so Output always draws at least once and ends with a non-null context.
void TFilter::SetPassCount(Integer AValue) { FPassCount = std::max<Integer>(AValue, 1); }

std::shared_ptr<TContextShader> TFilter::SharedShader(const std::string& AName, TContextShaderKind AKind,
                                                      std::vector<TContextShaderSource> ASources) {
  // Every filter of a class draws with the same text: the first one registers it.
  if (auto shader = TShaderManager::GetSharedShader(AName)) return shader;
  TShaderManager::RegisterShaderFromData(AName, AKind, std::string(), std::move(ASources));
  return TShaderManager::GetSharedShader(AName);
}

void TFilter::SetFloat(TContext3D* AContext, const std::string& AName, Single AValue) {
  // A float is sent as a four-component vector with the value in X and zeros in the rest.
  const TVector3D v{AValue, 0, 0, 0};
  AContext->SetShaderVariable(AName, std::span<const TVector3D>(&v, 1));
}

void TFilter::SetVector(TContext3D* AContext, const std::string& AName, Single AX, Single AY, Single AZ, Single AW) {
  const TVector3D v{AX, AY, AZ, AW};
  AContext->SetShaderVariable(AName, std::span<const TVector3D>(&v, 1));
}

// By default the output size equals the input size. An override can change it, and a zero or
// negative size gives an empty output.
void TFilter::CalcOutputSize(Integer& /*AWidth*/, Integer& /*AHeight*/) {}

void TFilter::BindPassShader(TContext3D* AContext, Integer APass) {
  AContext->SetShaders(FVertexShader.get(), Shader(APass));
}

namespace {

// A bitmap's pixels into ATexture, bottom row first (the texture orientation).
void UploadFlipped(TTexture& ATexture, const TBitmap& ABitmap, std::vector<std::uint32_t>& ARows) {
  // Assumes Pixels holds Width×Height 32-bit pixels in row-major order; each row copy moves
  // Width×4 bytes.
  const Integer w = ABitmap.Width(), h = ABitmap.Height();
  ATexture.SetSize(w, h);
  ATexture.SetPixelFormat(TPixelFormat::BGRA);
  // A zero-sized texture needs no upload.
  if (ATexture.IsEmpty()) return;
  const std::vector<std::uint32_t>& pixels = ABitmap.Pixels();
  ARows.resize(pixels.size());
  const std::size_t row = static_cast<std::size_t>(w);
  // Rows are reversed: with h=3, bitmap row 0 lands in slot 2 and row 2 in slot 0.
  for (Integer y = 0; y < h; ++y)
    std::memcpy(ARows.data() + static_cast<std::size_t>(h - 1 - y) * row, pixels.data() + y * row, row * 4);
  ATexture.UpdateTexture(ARows.data(), w * 4);
}

}  // namespace

// Keeps one texture per value name, reused across passes and renders and re-uploaded on each call.
// Returns nullptr if the upload leaves it empty.
TTexture* TFilter::ValueTexture(const std::string& AName, const TBitmap* ABitmap) {
  auto it = std::find_if(FValueTextures.begin(), FValueTextures.end(),
                         [&](const TValueTexture& AEntry) { return AEntry.Name == AName; });
  if (it == FValueTextures.end()) {
    // Reallocating the vector moves only the owning pointers, so textures handed out earlier keep
    // their addresses.
    FValueTextures.push_back({AName, rtl::TOwned<TTexture>(rtl::Create<TTexture>())});
    it = std::prev(FValueTextures.end());
  }
  UploadFlipped(*it->Texture, *ABitmap, FUploadRows);
  return it->Texture->IsEmpty() ? nullptr : it->Texture.get();
}

void TFilter::SetupPassShader(TContext3D* AContext, Integer APass) {
  BindPassShader(AContext, APass);
  // Point values are divided by the input size to give 0..1 texture coordinates. For example,
  // (50,25) on a 200×100 input becomes (0.25,0.25). A zero size divides by 1 instead.
  const Single w = FInputWidth > 0 ? static_cast<Single>(FInputWidth) : 1.0f;
  const Single h = FInputHeight > 0 ? static_cast<Single>(FInputHeight) : 1.0f;
  for (const TFilterValueRec& value : FValues) {
    switch (value.ValueType) {
      case TFilterValueType::Float: SetFloat(AContext, value.Name, std::get<Single>(value.Value)); break;
      case TFilterValueType::Point: {
        const TPointF p = std::get<TPointF>(value.Value);
        SetVector(AContext, value.Name, p.X / w, p.Y / h);
        break;
      }
      case TFilterValueType::Color: {
        const TAlphaColor c = std::get<TAlphaColor>(value.Value);
        // Each 8-bit channel is scaled to 0..1, so 255 becomes 1.0 and 128 about 0.502.
        SetVector(AContext, value.Name, AlphaColorR(c) / 255.0f, AlphaColorG(c) / 255.0f, AlphaColorB(c) / 255.0f,
                  AlphaColorA(c) / 255.0f);
        break;
      }
      case TFilterValueType::Bitmap:
        // A null or empty bitmap sets no variable, so the shader keeps whatever was bound before.
        if (TBitmap* bitmap = std::get<TBitmap*>(value.Value); bitmap && !bitmap->IsEmpty())
          AContext->SetShaderVariable(value.Name, ValueTexture(value.Name, bitmap));
        break;
    }
  }
}

TBitmap* TFilter::Output() {
  // With no input there is nothing to draw, and the output is emptied rather than left holding the
  // previous result.
  if (!FInput || FInput->IsEmpty()) {
    FOutput->SetSize(0, 0);
    return FOutput.get();
  }
  FInputWidth = FInput->Width();
  FInputHeight = FInput->Height();
  Integer width = FInputWidth, height = FInputHeight;
  // Starts from the input size, which an override may change.
  CalcOutputSize(width, height);
  width = std::max<Integer>(width, 0);
  height = std::max<Integer>(height, 0);
  if (width == 0 || height == 0) {
    FOutput->SetSize(0, 0);
    return FOutput.get();
  }
  if (!FInputTexture) FInputTexture.reset(rtl::Create<TTexture>());
  // The input texture is created on first use and reused on later calls.
  UploadFlipped(*FInputTexture, *FInput, FUploadRows);

  // The rectangle over the whole target: position in clip space, texture coordinate.
  struct TVertex {
    Single X, Y, Z, U, V;
  };
  // Two triangles cover clip space from -1 to 1. V is 0 at the bottom, which matches the flipped
  // upload so the image comes out upright.
  static const TVertex vertices[4] = {{-1, -1, 0, 0, 0}, {1, -1, 0, 1, 0}, {1, 1, 0, 1, 1}, {-1, 1, 0, 0, 1}};
  static const std::uint16_t indices[6] = {0, 1, 2, 2, 3, 0};
  // Position is three floats at byte 0, and the texture coordinate starts at byte 12, right after
  // them.
  static const TVertexDeclaration declaration = {{TVertexFormat::Vertex, 0}, {TVertexFormat::TexCoord0, 12}};

  TTexture* passInput = FInputTexture.get();
  TContext3D* context = nullptr;
  for (Integer pass = 0; pass < FPassCount; ++pass) {
    // Slots alternate so a pass never samples the target it draws into. Pass 0 draws to slot 0,
    // pass 1 reads slot 0 and draws to slot 1, and pass 2 reads slot 1 and draws to slot 0.
    context = TFilterManager::TargetContext(width, height, pass % 2);
    if (!context->BeginScene())
      throw EFilterException(rtl::Format("Filter %s cannot draw", {FilterClass()->FilterAttr().Name}));
    // EndScene runs when the pass's scope ends, even if something in the pass throws.
    struct TEnd {
      TContext3D* Context;
      ~TEnd() { Context->EndScene(); }
    } end{context};
    for (TContextState state : {TContextState::cs2DScene, TContextState::csZTestOff, TContextState::csZWriteOff,
                                TContextState::csAlphaBlendOff, TContextState::csStencilOff,
                                TContextState::csColorWriteOn, TContextState::csScissorOff, TContextState::csAllFace})
      context->SetContextState(state);
    BindPassShader(context, pass);
    // The first pass reads the uploaded input; each later pass reads the target the previous pass
    // drew.
    context->SetShaderVariable("Input", passInput);
    SetupPassShader(context, pass);
    context->DrawPrimitives(TPrimitivesKind::Triangles, vertices, indices, declaration, sizeof(TVertex), 4,
                            sizeof(std::uint16_t), 6);
    passInput = context->Texture();
  }
  FOutput->SetSize(width, height);
  // After the loop, context is the last pass's target, which holds the result.
  context->CopyToBitmap(FOutput.get(), TRect::Create(0, 0, width, height));
  return FOutput.get();
}

// --- Manager -----------------------------------------------------------------------------------

namespace {

// A context with the texture it draws into (the context goes first).
struct TTargetEntry {
  Integer Width = 0;
  Integer Height = 0;
  Integer Slot = 0;
  rtl::TOwned<TTexture> Texture;
  rtl::TOwned<TContext3D> Context;
};

struct TManagerState {
  struct TCategory {
    std::string Name;
    std::vector<TFilterClass> Filters;
  };
  std::vector<TCategory> Categories;
  Integer ContextWidth = 0;
  Integer ContextHeight = 0;
  std::unique_ptr<TTargetEntry> FilterContext;
  std::vector<std::unique_ptr<TTargetEntry>> ContextList;

  ~TManagerState() {
    // Contexts left for the end of the process stay unfreed: freeing one needs the graphics
    // layer, whose own statics may already be gone by now. A program ends them before it
    // ends that layer (ResetContextList and ResizeContext(0, 0)).
    for (auto& entry : ContextList) Abandon(*entry);
    if (FilterContext) Abandon(*FilterContext);
  }
  static void Abandon(TTargetEntry& AEntry) {
    (void)AEntry.Context.release();
    (void)AEntry.Texture.release();
  }
};

// A function-local static, built on first use.
TManagerState& State() {
  static TManagerState state;
  return state;
}

std::unique_ptr<TTargetEntry> MakeTarget(Integer AWidth, Integer AHeight, Integer ASlot) {
  auto entry = std::make_unique<TTargetEntry>();
  entry->Width = AWidth;
  entry->Height = AHeight;
  entry->Slot = ASlot;
  entry->Texture.reset(rtl::Create<TTexture>());
  entry->Texture->SetSize(AWidth, AHeight);
  entry->Texture->SetStyle({TTextureStyle::RenderTarget});
  // The context draws into the entry's own texture, which is a render target of the requested
  // size.
  entry->Context.reset(TContextManager::CreateFromTexture(entry->Texture.get(), TMultisample::None, false));
  return entry;
}

}  // namespace

// Only the class registry is cleared; cached contexts stay until ResetContextList and
// ResizeContext(0, 0).
void TFilterManager::UnInitialize() { State().Categories.clear(); }

void TFilterManager::RegisterFilter(const std::string& ACategory, TFilterClass AFilter) {
  if (!AFilter) throw rtl::EArgumentNilException("TFilterManager.RegisterFilter: filter class is nil");
  auto& categories = State().Categories;
  auto it = std::find_if(categories.begin(), categories.end(),
                         [&](const TManagerState::TCategory& C) { return C.Name == ACategory; });
  if (it == categories.end()) {
    categories.push_back({ACategory, {}});
    it = std::prev(categories.end());
  }
  // A class is listed once per category but may appear in several categories.
  if (std::find(it->Filters.begin(), it->Filters.end(), AFilter) == it->Filters.end()) it->Filters.push_back(AFilter);
}

std::vector<std::string> TFilterManager::Categories() {
  std::vector<std::string> names;
  for (const auto& category : State().Categories) names.push_back(category.Name);
  return names;
}

std::vector<TFilterClass> TFilterManager::FiltersOfCategory(const std::string& ACategory) {
  for (const auto& category : State().Categories)
    if (category.Name == ACategory) return category.Filters;
  return {};
}

// The first match in category order, then registration order, wins.
TFilterClass TFilterManager::FilterClassByName(const std::string& AName) {
  for (const auto& category : State().Categories)
    for (TFilterClass filter : category.Filters)
      if (filter->FilterAttr().Name == AName) return filter;
  return nullptr;
}

TFilter* TFilterManager::FilterByName(const std::string& AName) {
  TFilterClass filter = FilterClassByName(AName);
  // Each call creates a new instance.
  return filter ? filter->Create() : nullptr;
}

TContext3D* TFilterManager::FilterContext() {
  TManagerState& s = State();
  // Until ResizeContext sets a positive size there is no filter context.
  if (s.ContextWidth <= 0 || s.ContextHeight <= 0) return nullptr;
  if (!s.FilterContext) s.FilterContext = MakeTarget(s.ContextWidth, s.ContextHeight, 0);
  return s.FilterContext->Context.get();
}

void TFilterManager::ResizeContext(Integer AWidth, Integer AHeight) {
  TManagerState& s = State();
  AWidth = std::max<Integer>(AWidth, 0);
  AHeight = std::max<Integer>(AHeight, 0);
  // An unchanged size keeps the existing context.
  if (AWidth == s.ContextWidth && AHeight == s.ContextHeight) return;
  s.ContextWidth = AWidth;
  s.ContextHeight = AHeight;
  // Made again at the new size on first use.
  s.FilterContext.reset();
}

void TFilterManager::ResetContextList() { State().ContextList.clear(); }

TContext3D* TFilterManager::TargetContext(Integer AWidth, Integer AHeight, Integer ASlot) {
  TManagerState& s = State();
  // Slot 0 at the manager's size reuses the filter context instead of the list.
  if (ASlot == 0 && AWidth == s.ContextWidth && AHeight == s.ContextHeight) return FilterContext();
  auto& list = s.ContextList;
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& AEntry) {
    return AEntry->Width == AWidth && AEntry->Height == AHeight && AEntry->Slot == ASlot;
  });
  if (it != list.end()) {
    // Most recently used last.
    std::rotate(it, std::next(it), list.end());
    return list.back()->Context.get();
  }
  // Renders of ever new sizes keep only the targets used last; the other slot of the render
  // in progress is among them.
  constexpr std::size_t MaxTargets = 8;
  // Evicts the least recently used entry, at the front. Its context is freed, so a pointer
  // returned for it earlier no longer refers to a live context.
  if (list.size() >= MaxTargets) list.erase(list.begin());
  list.push_back(MakeTarget(AWidth, AHeight, ASlot));
  return list.back()->Context.get();
}

Integer TFilterManager::ContextListCount() { return static_cast<Integer>(State().ContextList.size()); }

}  // namespace fmx
