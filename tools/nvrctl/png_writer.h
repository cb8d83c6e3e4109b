#ifndef NVRCTL_PNG_WRITER_H
#define NVRCTL_PNG_WRITER_H

#include <string>

namespace nvrctl {

/// Writes a packed 24-bit BGR picture (as yuv2rgb produces it) as an RGB PNG.
/// False, with a message in `*error`, when the file cannot be written.
bool write_png_bgr(const std::string& path, int width, int height, const unsigned char* bgr,
                   std::string* error);

}  // namespace nvrctl

#endif
