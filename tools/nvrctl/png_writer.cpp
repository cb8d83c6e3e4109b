/*
 * Writes a packed BGR picture to an 8-bit RGB PNG file through libpng, row by row, turning each
 * failure into a false return with a message for the caller.
 */
#include "png_writer.h"

#include <png.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace nvrctl {

bool write_png_bgr(const std::string& path, int width, int height, const unsigned char* bgr,
                   std::string* error) {
  if (width <= 0 || height <= 0) {
    *error = "empty picture";
    return false;
  }
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr) {
    *error = "cannot create " + path + ": " + strerror(errno);
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (png == nullptr || info == nullptr) {
    png_destroy_write_struct(&png, &info);
    fclose(out);
    *error = "out of memory";
    return false;
  }
  std::vector<unsigned char> row(static_cast<size_t>(width) * 3);
  // libpng reports a write error by jumping back here. row is built before this point, so the jump
  // skips no constructor and the vector is freed on return.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    fclose(out);
    *error = "cannot write " + path;
    return false;
  }
  png_init_io(png, out);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    const unsigned char* src = bgr + static_cast<size_t>(y) * width * 3;
    for (int x = 0; x < width; ++x) {
      // PNG wants red first, so bytes 0 and 2 change places.
      row[x * 3 + 0] = src[x * 3 + 2];
      row[x * 3 + 1] = src[x * 3 + 1];
      row[x * 3 + 2] = src[x * 3 + 0];
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Buffered bytes may reach the disk only at fclose, so a full disk can show up here for the
  // first time.
  if (fclose(out) != 0) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace nvrctl
