// Bitmaps in form descriptions: a bitmap property stores its image as PNG bytes, so the
// picture comes back with its pixels after the text is read into a fresh tree.
#include <gtest/gtest.h>

#include <string>

#include "fmx/Bitmaps.h"
#include "rtl/Classes.h"
#include "rtl/Exceptions.h"

namespace bitmapstreamtest {

using rtl::Integer;

// Each frame is a collection item that owns one bitmap for its whole life, so the published Bitmap
// property has an object to read from and to load into.
class TFrame : public rtl::TCollectionItem {
  NV_CLASS(TFrame, rtl::TCollectionItem)
  NV_PUBLISHED_DECL(TFrame)
 public:
  explicit TFrame(rtl::TCollection* ACollection)
      : rtl::TCollectionItem(ACollection), FBitmap(rtl::CreateOwned<fmx::TBitmap>()) {}
  fmx::TBitmap* Bitmap() const { return FBitmap.get(); }
  // Copies AValue's image into the owned bitmap through Assign instead of storing the pointer, so
  // the caller keeps ownership of AValue and Bitmap() keeps returning the same object.
  void SetBitmap(fmx::TBitmap* AValue) { FBitmap->Assign(AValue); }

 private:
  rtl::TOwned<fmx::TBitmap> FBitmap;
};

// A picture of its own and a collection of frames, each with a bitmap.
class TAlbum : public rtl::TComponent {
  NV_CLASS(TAlbum, rtl::TComponent)
  NV_PUBLISHED_DECL(TAlbum)
 public:
  // Both owned members are created in the constructor, so Picture() and Frames() are never null
  // when the text reader or writer reaches them.
  explicit TAlbum(rtl::TComponent* AOwner)
      : rtl::TComponent(AOwner),
        FPicture(rtl::CreateOwned<fmx::TBitmap>()),
        FFrames(rtl::CreateOwned<rtl::TOwnedCollection>(this, TFrame::StaticClass())) {}
  fmx::TBitmap* Picture() const { return FPicture.get(); }
  void SetPicture(fmx::TBitmap* AValue) { FPicture->Assign(AValue); }
  rtl::TOwnedCollection* Frames() const { return FFrames.get(); }
  // Casts the collection's item at AIndex to TFrame; the index must be below Frames()->Count().
  TFrame* Frame(int AIndex) const { return FFrames->ItemAs<TFrame>(AIndex); }

 private:
  rtl::TOwned<fmx::TBitmap> FPicture;
  rtl::TOwned<rtl::TOwnedCollection> FFrames;
};

NV_IMPLEMENT_CLASS(TFrame, "BitmapStreamTest")
NV_PUBLISHED(TFrame) {
  return {
      Prop("Bitmap", &TFrame::Bitmap, &TFrame::SetBitmap),
  };
}

NV_IMPLEMENT_CLASS(TAlbum, "BitmapStreamTest")
NV_PUBLISHED(TAlbum) {
  // Frames is published with a getter only, so reading text has to fill the collection the album
  // already owns; the test checks this by comparing Count() on the read-back copy.
  return {
      Prop("Picture", &TAlbum::Picture, &TAlbum::SetPicture),
      Prop("Frames", &TAlbum::Frames),
  };
}

// A pattern whose every pixel differs, with some translucent ones.
void Paint(fmx::TBitmap& ABitmap, Integer AWidth, Integer AHeight, std::uint32_t ASeed) {
  // The size is set before mapping, so the write mapping covers the new width and height.
  ABitmap.SetSize(AWidth, AHeight);
  fmx::TBitmapData data;
  // ASSERT_TRUE in a void helper returns from Paint only; the calling test goes on and fails later
  // on the pixel comparisons.
  ASSERT_TRUE(ABitmap.Map(fmx::TMapAccess::Write, data));
  for (Integer y = 0; y < AHeight; ++y)
    for (Integer x = 0; x < AWidth; ++x) {
      // Every third diagonal is half-transparent: pixel (1, 2) has x + y = 3 and gets alpha 0x80,
      // while (0, 1) gets 0xFF.
      const std::uint32_t alpha = (x + y) % 3 == 0 ? 0x80u : 0xFFu;
      // The 24-bit mask keeps the seed sum out of the alpha byte; with seed 0x102030, pixel (1, 2)
      // adds 1*37 + 2*11 = 59 = 0x3B and becomes 0x8010206B.
      data.SetPixel(x, y, fmx::TAlphaColor((alpha << 24) | ((ASeed + std::uint32_t(x * 37 + y * 11)) & 0xFFFFFFu)));
    }
  ABitmap.Unmap(data);
}

// One parameter set: a case name for the generated test, the picture size, and how many frames to
// add.
struct TStreamCase {
  const char* Name;
  Integer PictureWidth, PictureHeight;  // 0: the picture stays empty
  int Frames;
};

class BitmapStreamTest : public testing::TestWithParam<TStreamCase> {};

TEST_P(BitmapStreamTest, PixelsComeBackFromTheText) {
  const TStreamCase& c = GetParam();
  auto album = rtl::CreateOwned<TAlbum>(nullptr);
  album->SetName("Album");
  // With a zero width the picture is never painted, so the text must lack a Picture.PNG block and
  // the copy's empty picture must still match in size and pixels.
  if (c.PictureWidth > 0) Paint(*album->Picture(), c.PictureWidth, c.PictureHeight, 0x102030);
  for (int i = 0; i < c.Frames; ++i)
    Paint(*static_cast<TFrame*>(album->Frames()->Add())->Bitmap(), 3 + i, 2, 0x405060u * std::uint32_t(i + 1));

  const std::string text = rtl::WriteComponentText(album.get());
  // Compares two booleans: the PNG block appears exactly when a picture was painted; the whole
  // text is printed on failure.
  EXPECT_EQ(text.find("Picture.PNG = {") != std::string::npos, c.PictureWidth > 0) << text;

  auto copy = rtl::CreateOwned<TAlbum>(nullptr);
  rtl::ReadComponentText(text, copy.get());
  EXPECT_EQ(copy->Picture()->Width(), album->Picture()->Width());
  EXPECT_EQ(copy->Picture()->Height(), album->Picture()->Height());
  // The painted pixels include alpha 0x80 ones, so this equality requires the PNG round trip to
  // keep translucent colours unchanged.
  EXPECT_EQ(copy->Picture()->Pixels(), album->Picture()->Pixels());
  // ASSERT stops the test here, so the loop below never indexes a frame the copy lacks.
  ASSERT_EQ(copy->Frames()->Count(), c.Frames);
  for (int i = 0; i < c.Frames; ++i) {
    EXPECT_EQ(copy->Frame(i)->Bitmap()->Width(), 3 + i);
    EXPECT_EQ(copy->Frame(i)->Bitmap()->Pixels(), album->Frame(i)->Bitmap()->Pixels()) << "frame " << i;
  }
}

// The generator turns each case's Name into the test's suffix, so the names must be unique and
// usable as identifiers.
INSTANTIATE_TEST_SUITE_P(Forms, BitmapStreamTest,
                         testing::Values(TStreamCase{"Picture", 5, 4, 0}, TStreamCase{"FramesOnly", 0, 0, 2},
                                         TStreamCase{"PictureAndFrames", 7, 3, 3}),
                         [](const testing::TestParamInfo<TStreamCase>& AInfo) { return AInfo.param.Name; });

TEST(BitmapStream, EmptyPngDataEmptiesTheBitmap) {
  auto album = rtl::CreateOwned<TAlbum>(nullptr);
  Paint(*album->Picture(), 2, 2, 0);
  // The picture is painted first, so this shows an empty PNG block clears an existing image rather
  // than leaving it in place.
  rtl::ReadComponentText("object Album: TAlbum\n  Picture.PNG = {}\nend\n", album.get());
  EXPECT_TRUE(album->Picture()->IsEmpty());
}

TEST(BitmapStream, DataThatIsNoImageIsAReadError) {
  auto album = rtl::CreateOwned<TAlbum>(nullptr);
  // Four bytes that are not a PNG image must raise EReadError from the reader.
  EXPECT_THROW(rtl::ReadComponentText("object Album: TAlbum\n  Picture.PNG = {00112233}\nend\n", album.get()),
               rtl::EReadError);
}

TEST(BitmapStream, BitmapsAssignThroughThePersistentBase) {
  fmx::TBitmap source;
  Paint(source, 3, 3, 0x777777);
  fmx::TBitmap dest;
  // The call goes through the TPersistent base, so the test needs TBitmap's own copying to be
  // reached from the base Assign.
  static_cast<rtl::TPersistent&>(dest).Assign(&source);
  EXPECT_EQ(dest.Width(), 3);
  EXPECT_EQ(dest.Pixels(), source.Pixels());
}

}  // namespace bitmapstreamtest
