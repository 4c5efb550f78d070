// The eight image filters on a 1280x640 input (upload, passes, read-back into a bitmap),
// each beside the same shaders drawn with plain OpenGL calls: the same flipped upload, one
// frame buffer per pass, the same uniforms, glReadPixels. The two images are compared before
// the timing starts; at the end the medians and their ratio are printed per filter.
//
// Run the two interleaved, three times each:
//   materials_filters_bench --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "GLBenchSupport.h"
#include "Norvale.Context.GLES.h"
#include "Norvale.Context.h"
#include "Norvale.Filter.Custom.h"
#include "fmx/Filter.h"

using namespace Norvale;

namespace {

// The input, GTarget and GBack all have this size, and so do the plain input texture and the
// swipe's extra textures, so every Upload fits the texture it fills.
constexpr int Width = 1280;
constexpr int Height = 640;


// The input: a pattern with transparent holes, so the glows have edges to work on.
void FillPattern(fmx::TBitmap& ABitmap, std::uint32_t ASeed) {
  ABitmap.SetSize(Width, Height);
  fmx::TBitmapData data;
  ABitmap.Map(fmx::TMapAccess::Write, data);
  for (int y = 0; y < Height; ++y)
    for (int x = 0; x < Width; ++x) {
      // Holes fall where (x / 80 + y / 80) % 3 == 0: the 80-pixel square at (0, 0) is transparent,
      // its neighbours at (80, 0) and (0, 80) are not, and neither is the one at (160, 0), but
      // (240, 0) is.
      const bool hole = ((x / 80) + (y / 80)) % 3 == 0;
      // ASeed shifts red and green, so the bitmaps filled with seeds 0, 40 and 90 differ; blue is
      // x ^ y cut to 8 bits.
      const auto r = static_cast<std::uint8_t>((x * 7 + ASeed) & 0xFF), g = static_cast<std::uint8_t>((y * 5 + ASeed) & 0xFF);
      data.SetPixel(x, y, hole ? fmx::TAlphaColor(0) : fmx::MakeAlphaColor(r, g, static_cast<std::uint8_t>(x ^ y), 0xFF));
    }
  ABitmap.Unmap(data);
}

// The filters' input and targets: RGBA8, repeating at the edges.
GLuint TargetTexture(int AW, int AH) {
  return glbench::Texture(AW, AH, GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE, GL_REPEAT);
}

// The same work as a filter's render, in plain OpenGL calls.
class TPlainFilter {
 public:
  using TUniforms = std::function<void(GLuint AProgram, int APass)>;

  // One program per pass, each built from the filter's shared vertex shader and the pass's
  // fragment shader; all GL objects are made here, so a current context is required.
  TPlainFilter(std::vector<std::string> APassShaders, int AOutW, int AOutH, TUniforms AUniforms)
      : FOutW(AOutW), FOutH(AOutH), FUniforms(std::move(AUniforms)) {
    for (const std::string& name : APassShaders)
      FPrograms.push_back(glbench::Program(fmx::TFilter::VertexShaderText(), FilterShaderText(name).c_str()));
    FInput = TargetTexture(Width, Height);
    // Two targets let pass n read what pass n - 1 wrote while writing the other one.
    for (int i = 0; i < 2; ++i) {
      FTargets[i] = TargetTexture(FOutW, FOutH);
      glGenFramebuffers(1, &FFrames[i]);
      glBindFramebuffer(GL_FRAMEBUFFER, FFrames[i]);
      glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, FTargets[i], 0);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // Four vertices of five floats each, a position in clip space from -1 to 1 and a texture
    // coordinate from 0 to 1, drawn as a fan covering the whole target.
    const float vertices[] = {-1, -1, 0, 0, 0, 1, -1, 0, 1, 0, 1, 1, 0, 1, 1, -1, 1, 0, 0, 1};
    glGenVertexArrays(1, &FArray);
    glBindVertexArray(FArray);
    glGenBuffers(1, &FVertices);
    glBindBuffer(GL_ARRAY_BUFFER, FVertices);
    glBufferData(GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STATIC_DRAW);
    // The stride is 20 bytes (five floats); the texture coordinate starts 12 bytes in, after the
    // three position floats, and goes to attribute 6.
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 20, nullptr);
    glVertexAttribPointer(6, 2, GL_FLOAT, GL_FALSE, 20, reinterpret_cast<const void*>(12));
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(6);
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
  }
  // Deletes GL objects, so it must run while the context is still current; main clears GCases
  // before the context scope ends.
  ~TPlainFilter() {
    for (GLuint p : FPrograms) glDeleteProgram(p);
    glDeleteTextures(1, &FInput);
    glDeleteTextures(2, FTargets);
    glDeleteFramebuffers(2, FFrames);
    glDeleteBuffers(1, &FVertices);
    glDeleteVertexArrays(1, &FArray);
  }
  TPlainFilter(const TPlainFilter&) = delete;
  TPlainFilter& operator=(const TPlainFilter&) = delete;

  GLuint InputTexture() const { return FInput; }

  // Upload (rows flipped), the passes, the read-back (rows bottom-up).
  void Run(const fmx::TBitmap& AInput, std::vector<std::uint32_t>& AImage) {
    Upload(FInput, AInput);
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_SCISSOR_TEST);
    glViewport(0, 0, FOutW, FOutH);
    glBindVertexArray(FArray);
    GLuint input = FInput;
    for (std::size_t pass = 0; pass < FPrograms.size(); ++pass) {
      // Passes alternate between the two frame buffers: with two passes, pass 0 draws FInput into
      // target 0 and pass 1 draws target 0 into target 1.
      glBindFramebuffer(GL_FRAMEBUFFER, FFrames[pass % 2]);
      glUseProgram(FPrograms[pass]);
      glActiveTexture(GL_TEXTURE1);
      glBindTexture(GL_TEXTURE_2D, input);
      // _Input always samples unit 1, so Upload's unit 0 and the samplers on units 2 and 3 do not
      // disturb it.
      glUniform1i(glGetUniformLocation(FPrograms[pass], "_Input"), 1);
      // The per-filter uniforms are set after glUseProgram, since glUniform writes to the program
      // in use.
      FUniforms(FPrograms[pass], static_cast<int>(pass));
      glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
      // The next pass reads the target just written.
      input = FTargets[pass % 2];
    }
    // One 32-bit BGRA value per output pixel, matching the glReadPixels format below.
    AImage.resize(static_cast<std::size_t>(FOutW) * FOutH);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    // Reads from the frame buffer still bound, that of the last pass; GL returns the bottom row
    // first.
    glReadPixels(0, 0, FOutW, FOutH, GL_BGRA, GL_UNSIGNED_BYTE, AImage.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glBindVertexArray(0);
    glUseProgram(0);
    // Called after every raw run, since the engine's filters share this GL context.
    TNorvaleContextOpenGLES::ForgetGLBindings();
  }

  void Upload(GLuint ATexture, const fmx::TBitmap& ABitmap) {
    // Flips the rows: bitmap row y goes to texture row h - 1 - y, so with h = 640 row 0 lands in
    // row 639, the bottom-up order GL expects; each copy is w * 4 bytes.
    const int w = ABitmap.Width(), h = ABitmap.Height();
    FRows.resize(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
      std::memcpy(FRows.data() + static_cast<std::size_t>(h - 1 - y) * w, ABitmap.Pixels().data() + static_cast<std::size_t>(y) * w,
                  static_cast<std::size_t>(w) * 4);
    // Unit 0 is no pass's sampler: the upload leaves the bound inputs alone.
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, ATexture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // A row length of 0 tells GL the rows are packed at exactly w pixels, as FRows is.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    // glTexSubImage2D needs the texture already allocated at least w x h; every uploaded bitmap is
    // Width x Height, as the textures are.
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, FRows.data());
  }

 private:
  int FOutW, FOutH;
  TUniforms FUniforms;
  std::vector<GLuint> FPrograms;
  GLuint FInput = 0;
  GLuint FTargets[2] = {0, 0};
  GLuint FFrames[2] = {0, 0};
  GLuint FArray = 0, FVertices = 0;
  std::vector<std::uint32_t> FRows;
};

// One filter under test: the engine filter, its plain counterpart, its input, the plain result
// kept for the comparison, and the swipe's two extra textures.
struct TCase {
  std::string Name;
  rtl::TOwned<fmx::TFilter> Filter;
  std::unique_ptr<TPlainFilter> Plain;
  fmx::TBitmap Input;
  std::vector<std::uint32_t> PlainImage;
  std::vector<GLuint> ExtraTextures;
};

// The swipe filter holds pointers to GTarget and GBack, so they must stay alive as long as GCases.
std::vector<std::unique_ptr<TCase>> GCases;
fmx::TBitmap GTarget, GBack;

// Unset components default to 0.
void Vec(GLuint AProgram, const char* AName, float AX, float AY = 0, float AZ = 0, float AW = 0) {
  glUniform4f(glGetUniformLocation(AProgram, AName), AX, AY, AZ, AW);
}
void Vec2(GLuint AProgram, const char* AName, float AX, float AY) {
  glUniform2f(glGetUniformLocation(AProgram, AName), AX, AY);
}
void Vec3(GLuint AProgram, const char* AName, float AX, float AY, float AZ) {
  glUniform3f(glGetUniformLocation(AProgram, AName), AX, AY, AZ);
}
void Float(GLuint AProgram, const char* AName, float AValue) { glUniform1f(glGetUniformLocation(AProgram, AName), AValue); }
// Binds ATexture on unit AUnit and points the sampler uniform at that unit.
void Sampler(GLuint AProgram, const char* AName, GLuint ATexture, int AUnit) {
  glActiveTexture(GL_TEXTURE0 + AUnit);
  glBindTexture(GL_TEXTURE_2D, ATexture);
  glUniform1i(glGetUniformLocation(AProgram, AName), AUnit);
}

// _Matrix1 and _Matrix2 take entries (1,1), (2,1), (3,1) and (1,2), (2,2), (3,2) of AInv; _Matrix3
// is set only for the perspective shader.
void Matrix(GLuint AProgram, const TFilterMatrix& AInv, bool AProjective) {
  Vec3(AProgram, "_Matrix1", AInv.L(1, 1), AInv.L(2, 1), AInv.L(3, 1));
  Vec3(AProgram, "_Matrix2", AInv.L(1, 2), AInv.L(2, 2), AInv.L(3, 2));
  if (AProjective) Vec3(AProgram, "_Matrix3", AInv.L(1, 3), AInv.L(2, 3), AInv.L(3, 3));
}

// Channels are divided by 255 into GL's 0 to 1 range.
void Fill(GLuint AProgram, fmx::TAlphaColor AColor) {
  Vec(AProgram, "_FillColor", fmx::AlphaColorR(AColor) / 255.0f, fmx::AlphaColorG(AColor) / 255.0f,
      fmx::AlphaColorB(AColor) / 255.0f, fmx::AlphaColorA(AColor) / 255.0f);
}

void MakeCases() {
  // Seeds other than the input's 0, so the swipe's target and back images differ from the input
  // and from each other.
  FillPattern(GTarget, 40);
  FillPattern(GBack, 90);
  const char* names[] = {"AffineTransform", "PerspectiveTransform", "Crop", "GaussianBlur",
                         "GlowFilter", "InnerGlowFilter", "ReflectionFilter", "SwipeTransition"};
  for (const char* name : names) {
    auto c = std::make_unique<TCase>();
    c->Name = name;
    // reset takes ownership of the filter FilterByName creates; the static_casts below rely on
    // these names yielding the engine's filter classes.
    c->Filter.reset(fmx::TFilterManager::FilterByName(name));
    FillPattern(c->Input, 0);
    fmx::TFilter* f = c->Filter.get();
    const std::string n = name;
    if (n == "AffineTransform") {
      f->SetValueAsPoint("Center", {640, 320});
      f->SetValueAsFloat("Rotation", 30);
    } else if (n == "PerspectiveTransform") {
      f->SetValueAsPoint("TopRight", {1280, 0});
      f->SetValueAsPoint("BottomRight", {1493, 640});
      f->SetValueAsPoint("BottomLeft", {0, 640});
    } else if (n == "Crop") {
      f->SetValueAsPoint("LeftTop", {100, 50});
      f->SetValueAsPoint("RightBottom", {1100, 600});
    } else if (n == "SwipeTransition") {
      f->SetValueAsPoint("MousePoint", {960, 480});
      f->SetValueAsPoint("CornerPoint", {1280, 640});
      f->SetValueAsBitmap("Target", &GTarget);
      f->SetValueAsBitmap("Back", &GBack);
    }
    f->SetInput(&c->Input);
    f->Output();  // the CPU side (matrices, fold) and the output size
    // The plain targets are made at the engine's output size, e.g. the crop's output rather than
    // 1280 x 640.
    const int ow = f->Output()->Width(), oh = f->Output()->Height();
    std::vector<std::string> shaders;
    for (int pass = 0; pass < f->PassCount(); ++pass) shaders.push_back(f->Shader(pass)->Name());
    // Captured raw pointer: moving c into GCases keeps the TCase at the same address, and the
    // lambdas run only from Run, after Plain and ExtraTextures are set.
    TCase* cp = c.get();
    // Per filter, everything a pass needs beyond _Input; the blur, for instance, gets _Width 1280
    // in pass 0 and 640 in pass 1.
    TPlainFilter::TUniforms uniforms;
    if (n == "AffineTransform")
      uniforms = [f](GLuint p, int) { Matrix(p, static_cast<TNorvaleAffineFilter*>(f)->InvMatrix(), false); };
    else if (n == "PerspectiveTransform")
      uniforms = [f](GLuint p, int) { Matrix(p, static_cast<TNorvalePerspectiveFilter*>(f)->InvMatrix(), true); };
    else if (n == "Crop")
      uniforms = [](GLuint p, int) {
        // The crop corners set above, normalised: 100 / 1280 and 50 / 640 both give 0.078125,
        // while 1100 / 1280 is 0.859375 and 600 / 640 is 0.9375.
        Vec2(p, "_LeftTop", 100.0f / Width, 50.0f / Height);
        Vec2(p, "_RightBottom", 1100.0f / Width, 600.0f / Height);
      };
    else if (n == "GaussianBlur")
      uniforms = [](GLuint p, int pass) { Float(p, "_Width", (pass == 0 ? Width : Height) / 1.0f); };
    else if (n == "GlowFilter")
      uniforms = [](GLuint p, int pass) {
        // Pass 0 gets 1280 / 0.7 / 1.5, about 1219.05, and pass 1 gets 640 / 0.7 / 1.5, about
        // 609.52.
        Float(p, "_Width", (pass == 0 ? Width : Height) / 0.7f / 1.5f);
        if (pass == 1) Fill(p, fmx::TAlphaColor(0xFFFFD700));
      };
    else if (n == "InnerGlowFilter")
      uniforms = [cp](GLuint p, int pass) {
        Float(p, "_Width", (pass == 0 ? Width : Height) / 0.7f / 1.5f);
        if (pass == 1) {
          Fill(p, fmx::TAlphaColor(0xFFFFD700));
          // Pass 1 also samples the untouched input on unit 2: the plain input texture, refilled
          // by every Run.
          Sampler(p, "_Original", cp->Plain->InputTexture(), 2);
        }
      };
    else if (n == "ReflectionFilter")
      uniforms = [](GLuint p, int) {
        Float(p, "_Opacity", 1);
        Float(p, "_Length", 0.5f);
      };
    else
      uniforms = [f, cp](GLuint p, int) {
        // Takes the points and lengths the filter worked out in its Output() call, so both sides
        // draw the same swipe.
        auto* s = static_cast<TNorvaleSwipeFilter*>(f);
        for (const auto& [uniform, point] : {std::pair{"_APoint", s->APoint()}, std::pair{"_A1Point", s->A1Point()},
                                             std::pair{"_BPoint", s->BPoint()}, std::pair{"_CPoint", s->CPoint()},
                                             std::pair{"_LineAB", s->LineAB()}, std::pair{"_LineAB1", s->LineAB1()}})
          Vec2(p, uniform, point.X, point.Y);
        Float(p, "_K", s->K());
        Float(p, "_Len", s->Length());
        // The Target and Back uploads are part of the filter's render too.
        cp->Plain->Upload(cp->ExtraTextures[0], GTarget);
        cp->Plain->Upload(cp->ExtraTextures[1], GBack);
        // Units 2 and 3, clear of Upload's unit 0 and _Input's unit 1.
        Sampler(p, "_Target", cp->ExtraTextures[0], 2);
        Sampler(p, "_Back", cp->ExtraTextures[1], 3);
      };
    // Built after the lambda captures cp, which is safe because the lambda reads cp->Plain only
    // when Run calls it.
    c->Plain = std::make_unique<TPlainFilter>(shaders, ow, oh, uniforms);
    if (n == "SwipeTransition") {
      // Made only for the swipe, the one filter whose lambda uploads into them.
      c->ExtraTextures = {TargetTexture(Width, Height), TargetTexture(Width, Height)};
    }
    GCases.push_back(std::move(c));
  }
}

// Times Output() and the pixel access, the engine's path to the filtered bitmap.
void BM_Engine(benchmark::State& AState, TCase* ACase) {
  for (auto _ : AState) benchmark::DoNotOptimize(ACase->Filter->Output()->Pixels().data());
}

// Each Run includes the upload and the read-back, as the engine's render does.
void BM_PlainGL(benchmark::State& AState, TCase* ACase) {
  for (auto _ : AState) {
    ACase->Plain->Run(ACase->Input, ACase->PlainImage);
    benchmark::DoNotOptimize(ACase->PlainImage.data());
  }
}

// Keeps the real times (medians when repeated) to print the ratios at the end.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  // Prints as usual first, then records a time per benchmark name.
  void ReportRuns(const std::vector<Run>& ARuns) override {
    ConsoleReporter::ReportRuns(ARuns);
    for (const Run& run : ARuns) {
      if (run.error_occurred) continue;
      // Single repetitions have an empty aggregate name; of the aggregates only the median is
      // kept.
      if (!run.aggregate_name.empty() && run.aggregate_name != "median") continue;
      const std::string name = run.run_name.function_name;
      // The first plain run is stored and later ones leave it, but a median always replaces it:
      // runs of 4.1, 3.9 and 4.0 ms store 4.1, then the median 4.0 replaces it.
      if (run.aggregate_name == "median" || !FTimes.count(name)) FTimes[name] = run.GetAdjustedRealTime();
    }
  }
  // Names are rebuilt the way main registers them; a filter without both times is left out.
  void PrintRatios() const {
    std::printf("\n%-22s %12s %12s %8s\n", "filter", "engine ms", "plain GL ms", "ratio");
    for (const auto& c : GCases) {
      const auto e = FTimes.find("Engine/" + c->Name), p = FTimes.find("PlainGL/" + c->Name);
      if (e == FTimes.end() || p == FTimes.end()) continue;
      // A ratio above 1 means the engine took longer than plain GL.
      std::printf("%-22s %12.3f %12.3f %8.3f\n", c->Name.c_str(), e->second, p->second, e->second / p->second);
    }
  }

 private:
  std::map<std::string, double> FTimes;
};

}  // namespace

int main(int argc, char** argv) {
  // Exits with 1 if the benchmark set-up fails.
  if (!glbench::InitializeBenchmarks(argc, argv)) return 1;
  // Keeps the GL context up until main returns, after GCases and the filter contexts are gone.
  const glbench::TGLContextScope context;
  int result = 0;
  if (context.Up()) {
    ReregisterFilters();
    MakeCases();
    for (const auto& c : GCases) {
      // One untimed plain run fills PlainImage for the comparison.
      c->Plain->Run(c->Input, c->PlainImage);
      // The largest difference between the engine's and the plain image, printed as n/255.
      const int difference = glbench::LargestDifference(c->Filter->Output()->Pixels(), c->PlainImage, c->Filter->Output()->Width(),
                                                        c->Filter->Output()->Height(), true, true);
      std::fprintf(stderr, "%s: images agree within %d/255\n", c->Name.c_str(), difference);
      // Anything above 2/255 sets result, and then no benchmark runs.
      if (difference > 2) result = 1;
      // Registered with the case's pointer, which stays valid while GCases holds it.
      benchmark::RegisterBenchmark(("Engine/" + c->Name).c_str(), BM_Engine, c.get())
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("PlainGL/" + c->Name).c_str(), BM_PlainGL, c.get())
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
    if (result != 0) std::fprintf(stderr, "the engine's and the plain OpenGL images differ\n");
  } else {
    std::fprintf(stderr, "no OpenGL context: %s\n", context.Failure().c_str());
    result = 1;
  }
  // The timing runs only when every filter agrees and a context exists.
  if (result == 0) {
    TRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
  }
  benchmark::Shutdown();
  // Cleared before FinalizeFilterContexts and while the context is still up, since the
  // TPlainFilter destructors make GL calls.
  GCases.clear();
  FinalizeFilterContexts();
  return result;
}
