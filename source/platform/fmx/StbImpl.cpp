// The one implementation of stb_image and stb_image_write, compiled with the project so that
// the sanitizer and fuzzing builds instrument the decoders that see untrusted bytes.
//
// Only what the bitmap codecs use is compiled: reading PNG, BMP and GIF from memory (JPEG
// goes through libjpeg), writing PNG and BMP through a callback.
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
