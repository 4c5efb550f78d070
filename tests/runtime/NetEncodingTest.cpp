/*
 * Tests the URL form encoding reached through TNetEncoding::URL() in three ways. Fixed pairs must
 * encode and decode both ways. Random byte strings must round-trip using only the permitted output
 * characters. Malformed percent escapes must raise EConvertError naming the bad escape and where
 * it starts.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>

#include "rtl/Exceptions.h"
#include "rtl/NetEncoding.h"

using namespace rtl;

TEST(NetEncoding, URLEncodesAndDecodes) {
  struct Case {
    std::string Text;
    std::string Encoded;
  };
  // Unreserved characters pass through and a space becomes '+', so a literal '+' must be escaped
  // as %2B to decode back unchanged; multi-byte UTF-8 is escaped byte by byte, and the NUL case
  // survives because that string is built with its length.
  const Case cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"a+b", "a%2Bb"},
      {"100%", "100%25"},
      {"C:\\dir/file name.nv3", "C%3A%5Cdir%2Ffile+name.nv3"},
      {"{\"k\":[1,2]}", "%7B%22k%22%3A%5B1%2C2%5D%7D"},
      {"?&=#", "%3F%26%3D%23"},
      {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},
      {"\xE2\x82\xAC", "%E2%82%AC"},
      {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},
      {std::string("a\0b", 3), "a%00b"},
  };
  const TNetEncoding& url = TNetEncoding::URL();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Encoded);
    EXPECT_EQ(url.Encode(c.Text), c.Encoded);
    EXPECT_EQ(url.Decode(c.Encoded), c.Text);
  }
  // Lower-case hex digits and characters left unencoded by other writers are accepted.
  EXPECT_EQ(url.Decode("%c3%a9/x y"), "\xC3\xA9/x y");
  EXPECT_EQ(url.ClassName(), "TURLEncoding");
}

TEST(NetEncoding, URLRoundTripsRandomBytes) {
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 64);
  const TNetEncoding& url = TNetEncoding::URL();
  for (int round = 0; round < 500; ++round) {
    std::string text(static_cast<std::size_t>(length(rng)), '\0');
    for (char& c : text) c = static_cast<char>(byte(rng));
    const std::string encoded = url.Encode(text);
    // Encoded output may contain only letters, digits, '-', '_', '.', '~', '+' and '%'.
    for (char c : encoded)
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || std::string("-_.~+%").find(c) != std::string::npos);
    ASSERT_EQ(url.Decode(encoded), text);
  }
}

TEST(NetEncoding, URLRejectsMalformedEscapes) {
  struct Case {
    const char* Text;
    const char* Message;
  };
  // The position is the 1-based index of the offending '%', and the quoted text is up to three
  // characters from it: in "%41%%41" the first escape decodes, then the '%' at position 4 is
  // followed by '%' and '4', giving (%%4).
  const Case cases[] = {
      {"%", "Invalid URL encoded character (%) at position 1"},
      {"ab%4", "Invalid URL encoded character (%4) at position 3"},
      {"%GZ", "Invalid URL encoded character (%GZ) at position 1"},
      {"x%4G", "Invalid URL encoded character (%4G) at position 2"},
      {"%41%%41", "Invalid URL encoded character (%%4) at position 4"},
      {"%+1", "Invalid URL encoded character (%+1) at position 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    try {
      TNetEncoding::URL().Decode(c.Text);
      ADD_FAILURE() << "no exception";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
}
