// Text encodings for the network and for URIs. TNetEncoding::URL() is the form and query
// encoding: unreserved ASCII (letters, digits, "-", "_", ".", "~") is kept, a blank becomes
// "+", every other byte of the UTF-8 text becomes %XX.
#pragma once

#include <string>
#include <string_view>

#include "rtl/Objects.h"

namespace rtl {

class TNetEncoding : public TObject {
  NV_CLASS(TNetEncoding, TObject)
 public:
  virtual std::string Encode(std::string_view AText) const = 0;
  virtual std::string Decode(std::string_view AText) const = 0;

  // The shared URL encoding (the object lives as long as the process).
  static const TNetEncoding& URL();
};

class TURLEncoding : public TNetEncoding {
  NV_CLASS(TURLEncoding, TNetEncoding)
 public:
  std::string Encode(std::string_view AText) const override;
  // "+" becomes a blank and %XX (hex digits of either case) the byte XX; the bytes come
  // back as they were encoded. A malformed escape raises EConvertError
  // "Invalid URL encoded character (<escape>) at position <1-based byte position>".
  std::string Decode(std::string_view AText) const override;
};

}  // namespace rtl
