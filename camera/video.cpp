// Video frame helpers: picture sizes, YUV to RGB, height doubling.
#include "nvrkit/video.h"

#include <cstddef>

#include "camera/video_kernels.h"

namespace {

struct PictureSize {
  int width;
  int height;
};

// The smallest size is 176 x 112, not the 120 rows of a quarter of 240.
constexpr PictureSize kPictureSizes[] = {
    {176, 112}, {352, 240}, {720, 240}, {720, 480}, {176, 144}, {352, 288}, {720, 288}, {720, 576},
};

const PictureSize* picture_size(TPicResolution res) {
  const int index = static_cast<int>(res);
  if (index < 0 || index >= static_cast<int>(sizeof kPictureSizes / sizeof kPictureSizes[0])) return nullptr;
  return &kPictureSizes[index];
}

}  // namespace

int FrameWidth(TPicResolution res) {
  const PictureSize* size = picture_size(res);
  return size != nullptr ? size->width : -1;
}

int FrameHeight(TPicResolution res) {
  const PictureSize* size = picture_size(res);
  return size != nullptr ? size->height : -1;
}

void yuv2rgb(int width, int height, unsigned char* blue, unsigned char* green, unsigned char* red,
             unsigned char* y, unsigned char* v, unsigned char* u) {
  nvrkit::video::convert(nvrkit::video::best_isa(), width, height, blue, green, red, y, v, u);
}

void stretch_yuv(unsigned char* frame, int width, int height) {
  // Each size on its own: two negative sizes make a positive product.
  if (frame == nullptr || width < 1 || height < 1) return;
  const nvrkit::video::Isa isa = nvrkit::video::best_isa();
  const size_t w = static_cast<size_t>(width);
  const size_t area = w * static_cast<size_t>(height);
  // The doubled chroma planes land above the source frame (from 2 x area on)
  // and the source chroma lies below, so they go first, straight from the
  // frame; the luma plane is then doubled in place over the old chroma.
  // This reads and writes the same bytes as doubling from a copy of the
  // frame, without the copy.
  const int chroma_rows = height / 4;
  nvrkit::video::double_lines(isa, frame + 2 * area, frame + area, w, chroma_rows);
  nvrkit::video::double_lines(isa, frame + 5 * area / 2, frame + 5 * area / 4, w, chroma_rows);
  nvrkit::video::double_lines_in_place(isa, frame, w, height);
}

void GetStartTimeCode(unsigned char* /*data*/) {}
