// A default material whose pixel stage does not compile: what the user is shown (the
// exception at run time, the log window at design time) names the stage and carries the
// driver's compile log, not only the link failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MaterialTestSupport.h"
#include "Norvale.Material.Default.h"
#include "Norvale.WindowHooks.h"
#include "context/GLEnvironment.h"
#include "rtl/StringList.h"

using namespace Norvale;

namespace {

using TSource = rtl::TOwned<TNorvaleDefaultMaterialSource>;

// The messages of the log windows opened while it lives; the hooks before it after.
struct TLogWindowMessages {
  std::vector<std::string> Messages;
  TWindowHooks Previous;
  TLogWindowMessages() {
    TWindowHooks hooks;
    hooks.OpenLogWindow = [this](const std::string&, const std::string& AMessage, bool) {
      Messages.push_back(AMessage);
    };
    Previous = SetWindowHooks(std::move(hooks));
  }
  ~TLogWindowMessages() { SetWindowHooks(std::move(Previous)); }
  TLogWindowMessages(const TLogWindowMessages&) = delete;
  TLogWindowMessages& operator=(const TLogWindowMessages&) = delete;
};

}  // namespace

TEST(MaterialCompileLog, TheUserSeesTheFailingStageAndItsCompileLog) {
  NV_REQUIRE_GL();
  nvtest::TTextureContext ctx;
  for (const bool designing : {false, true}) {
    SCOPED_TRACE(designing ? "design time" : "run time");
    TSource s(rtl::Create<TNorvaleDefaultMaterialSource>(nullptr));
    s->SetDesigning(designing);
    rtl::TStringList lines;
    lines.Add("void SurfaceShader(inout TLocals DATA){");
    lines.Add("  float depth = _POMTexture;");
    lines.Add("}");
    s->SetSurfaceShader(&lines);
    TLogWindowMessages windows;
    std::string text;
    ASSERT_TRUE(ctx->BeginScene());
    try {
      s->Material()->Apply(ctx.Get());
    } catch (const rtl::Exception& e) {
      text = e.Message();
    }
    ctx->EndScene();
    if (designing) {
      ASSERT_EQ(windows.Messages.size(), 1u);
      EXPECT_TRUE(text.empty()) << "shown, not raised: " << text;
      text = windows.Messages[0];
    } else {
      EXPECT_TRUE(windows.Messages.empty());
    }
    const std::size_t stage = text.find("Fragment-Shader:");
    ASSERT_NE(stage, std::string::npos) << text;
    EXPECT_NE(text.find("_POMTexture", stage), std::string::npos) << text;
  }
}
