// The framework's standard controls: TTextControl (a control with a text, its text settings
// and margins), TButton, TLabel, TCheckBox and TGroupBox.
#pragma once

#include <string>

#include "fmx/Controls.h"
#include "fmx/Graphics.h"
#include "fmx/Layouts.h"

namespace fmx {

class TTextControl : public TControl, public TLayoutItem {
  NV_CLASS(TTextControl, TControl)
  NV_PUBLISHED_DECL(TTextControl)
 public:
  explicit TTextControl(rtl::TComponent* AOwner);

  const std::string& Text() const { return FText; }
  virtual void SetText(const std::string& AValue);
  TTextSettings* TextSettings() const { return FTextSettings.get(); }
  void SetTextSettings(TTextSettings* AValue) { FTextSettings->Assign(AValue); }
  TFont* Font() const { return FTextSettings->Font(); }
  TAlphaColor FontColor() const { return FTextSettings->FontColor(); }
  void SetFontColor(TAlphaColor AValue) { FTextSettings->SetFontColor(AValue); }

 protected:
  // The text in the text settings' font, colour and alignment, inside ARect.
  void DrawText(TCanvas* ACanvas, const TRectF& ARect, TAlphaColor AColor, Single AOpacity);

 private:
  std::string FText;
  rtl::TOwned<TTextSettings> FTextSettings;
};

// A push button drawn as a simple bevel with its text centred. With StaysPressed a click
// toggles IsPressed (it stays down until the next click).
class TButton : public TTextControl {
  NV_CLASS(TButton, TTextControl)
  NV_PUBLISHED_DECL(TButton)
 public:
  explicit TButton(rtl::TComponent* AOwner);

  bool StaysPressed() const { return FStaysPressed; }
  void SetStaysPressed(bool AValue);
  bool IsPressed() const { return FIsPressed; }
  void SetIsPressed(bool AValue);

  void Click() override;
  void MouseDown(TMouseButton AButton, TShiftState AShift, Single AX, Single AY) override;
  void MouseUp(TMouseButton AButton, TShiftState AShift, Single AX, Single AY) override;

 protected:
  void Paint() override;

 private:
  bool FStaysPressed = false;
  bool FIsPressed = false;
};

class TLabel : public TTextControl {
  NV_CLASS(TLabel, TTextControl)
 public:
  explicit TLabel(rtl::TComponent* AOwner);

 protected:
  void Paint() override;
};

// A box with its text beside it; a click toggles IsChecked.
class TCheckBox : public TTextControl {
  NV_CLASS(TCheckBox, TTextControl)
  NV_PUBLISHED_DECL(TCheckBox)
 public:
  explicit TCheckBox(rtl::TComponent* AOwner);

  bool IsChecked() const { return FIsChecked; }
  void SetIsChecked(bool AValue);
  void Click() override;

  rtl::TNotifyEvent OnChange;

 protected:
  void Paint() override;

 private:
  bool FIsChecked = false;
};

// A framed box with its text as the caption on the top edge. Its children align inside it
// with their margins (room for the caption is the first child's top margin).
class TGroupBox : public TTextControl {
  NV_CLASS(TGroupBox, TTextControl)
 public:
  explicit TGroupBox(rtl::TComponent* AOwner);

 protected:
  void Paint() override;
  void DoRealign() override;
};

}  // namespace fmx
