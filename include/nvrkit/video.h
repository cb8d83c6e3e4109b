// Video frame helpers: picture sizes, planar 4:2:0 YUV to 24-bit RGB, and
// doubling of a frame's height by line interpolation.
#ifndef NVRKIT_VIDEO_H
#define NVRKIT_VIDEO_H

#include "nvrkit/export.h"

/// The eight picture sizes of the recorder; the value indexes the size table
/// of FrameWidth and FrameHeight.
enum TPicResolution : int {
  kPicResolution176x112 = 0,
  kPicResolution352x240 = 1,
  kPicResolution720x240 = 2,
  kPicResolution720x480 = 3,
  kPicResolution176x144 = 4,
  kPicResolution352x288 = 5,
  kPicResolution720x288 = 6,
  kPicResolution720x576 = 7,
};

/// Width in pixels of the picture size `res`: 176, 352, 720, 720, 176, 352,
/// 720, 720 for the values 0 to 7; -1 for any other value.
NVRKIT_API int FrameWidth(TPicResolution res);

/// Height in rows of the picture size `res`: 112, 240, 240, 480, 144, 288,
/// 288, 576 for the values 0 to 7; -1 for any other value.
NVRKIT_API int FrameHeight(TPicResolution res);

/// Converts a planar 4:2:0 picture of `width` x `height` pixels to 24-bit
/// RGB with BT.601 arithmetic in 16.16 fixed point (C = Y-16, D = U-128,
/// E = V-128; red = (76284C + 104595E) >> 16, green = (76284C - 53281E -
/// 25625D) >> 16, blue = (76284C + 132252D) >> 16, arithmetic shift, each
/// clamped to 0..255).
///
/// Pixel i (row order) is written to blue[3i], green[3i] and red[3i], so
/// blue = p, green = p + 1, red = p + 2 gives packed BGR at p (3 x width x
/// height bytes); red = p, green = p + 1, blue = p + 2 gives packed RGB. Both
/// packed layouts take the vector path of the running CPU; any other layout is
/// converted pixel by pixel with the same result.
///
/// Note the order: outputs blue, green, red; chroma planes V (Cr) before U
/// (Cb). Each chroma plane holds (width / 2) x (height / 2) samples and
/// nothing past them is read. Row r reads chroma row r / 2, each sample
/// serving two neighbouring pixels; the last row of an odd height has no
/// chroma row of its own and reuses the last one (a single row, having no
/// chroma at all, comes out grey: U = V = 128). Odd widths follow the same
/// per-pixel chroma stepping, which assumes an even width (a sample advances
/// after every odd pixel index and steps back width / 2 after each
/// even-numbered row); where that stepping would run past the last sample,
/// the last sample is used.
///
/// Writes nothing when `width` or `height` is below 1. No allocation, no
/// state; the outputs must not overlap the inputs.
NVRKIT_API void yuv2rgb(int width, int height, unsigned char* blue, unsigned char* green, unsigned char* red,
                        unsigned char* y, unsigned char* v, unsigned char* u);

/// Turns the planar 4:2:0 frame of `width` x `height` at the start of `frame`
/// into one of `width` x 2*`height` in place; `frame` must hold 3 x width x
/// height bytes. Each added row is the byte-wise average (truncated) of its
/// neighbours, and the last row is repeated. The chroma planes are handled as
/// rows of `width` bytes (two chroma rows each) and height / 4 of them, so
/// chroma row k is averaged with row k + 2. Nothing happens when `width` or
/// `height` is below 1. Allocates nothing.
NVRKIT_API void stretch_yuv(unsigned char* frame, int width, int height);

/// Time-code hook kept for callers; accepts any pointer and does nothing.
NVRKIT_API void GetStartTimeCode(unsigned char* data);

#endif
