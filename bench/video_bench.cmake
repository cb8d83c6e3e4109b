# Anchors of the video benchmarks: libyuv (no pkg-config file on Debian) and
# libswscale.
find_path(LIBYUV_INCLUDE_DIR libyuv.h)
find_library(LIBYUV_LIBRARY yuv)
if(NOT LIBYUV_INCLUDE_DIR OR NOT LIBYUV_LIBRARY)
  pkg_check_modules(LIBYUV REQUIRED IMPORTED_TARGET libyuv)
  set(video_yuv PkgConfig::LIBYUV)
else()
  set(video_yuv ${LIBYUV_LIBRARY})
endif()
pkg_check_modules(SWSCALE REQUIRED IMPORTED_TARGET libswscale libavutil)
set(BENCH_LIBS ${video_yuv} PkgConfig::SWSCALE)
# Each vector path of the conversion is also timed on its own.
set(BENCH_INTERNAL ON)
