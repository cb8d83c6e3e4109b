// nvrctl manufacturer, yuv2png: what the recorder makes of a camera's name
// and of a decoded frame.
#include <nvrkit/device_info.h>
#include <nvrkit/video.h>

#include <cstdio>
#include <iostream>
#include <vector>

#include "common.h"
#include "png_writer.h"

namespace nvrctl {
namespace {

int run_manufacturer(const Globals& g, const std::string& name) {
  CDeviceInformation device;
  device.SetManufacturerName(name.c_str());
  const bool known = device.manufacturer_id != 0;
  if (g.json) {
    std::cout << "{\"name\":" << json_quote(name) << ",\"code\":" << device.manufacturer_id
              << ",\"stored\":" << json_quote(device.GetManufacturerName())
              << ",\"model_name_is_model_number\":" << (device.ModelNameIsModelNumber() ? "true" : "false")
              << (known ? "" : json_failure_fields(kNotFound, "not a known manufacturer: " + name)) << "}\n";
  } else if (known) {
    std::cout << "\"" << printable(name) << "\": manufacturer code " << device.manufacturer_id
              << ", stored as \"" << printable(device.GetManufacturerName()) << "\""
              << (device.ModelNameIsModelNumber() ? ", model name is the model number" : "") << "\n";
  } else {
    std::cout << "\"" << printable(name) << "\": not a known manufacturer (code 0)\n";
  }
  return known ? kOk : kNotFound;
}

struct YuvOptions {
  std::string input, output;
  int width = 0, height = 0;
};

int run_yuv2png(const Globals& g, const YuvOptions& o) {
  if (o.width <= 0 || o.height <= 0 || o.width % 2 != 0 || o.height % 2 != 0)
    return fail(kUsage, "width and height must be positive and even");
  std::string data;
  if (!read_file(o.input, &data)) return fail(kIoError, "cannot read " + o.input);
  std::vector<unsigned char> frame(data.begin(), data.end());
  const size_t w = static_cast<size_t>(o.width), h = static_cast<size_t>(o.height);
  const size_t need = w * h * 3 / 2;
  if (frame.size() < need)
    return fail(kUsage, o.input + " holds " + std::to_string(frame.size()) + " bytes; an I420 frame of " +
                            std::to_string(o.width) + "x" + std::to_string(o.height) + " needs " +
                            std::to_string(need));
  std::vector<unsigned char> bgr(w * h * 3);
  unsigned char* y = frame.data();
  unsigned char* u = y + w * h;
  unsigned char* v = u + (w / 2) * (h / 2);
  double start = now_ms();
  yuv2rgb(o.width, o.height, bgr.data(), bgr.data() + 1, bgr.data() + 2, y, v, u);
  double ms = now_ms() - start;
  std::string error;
  if (!write_png_bgr(o.output, o.width, o.height, bgr.data(), &error)) return fail(kIoError, error);
  if (g.json) {
    std::cout << "{\"output\":" << json_quote(o.output) << ",\"width\":" << o.width
              << ",\"height\":" << o.height << ",\"convert_ms\":" << ms_text(ms) << "}\n";
  } else {
    std::printf("%s: %dx%d converted in %.2f ms\n", o.output.c_str(), o.width, o.height, ms);
  }
  return kOk;
}

void add_camera_commands(CLI::App& app, Globals& g, Action& action) {
  static std::string name;
  auto* m = app.add_subcommand("manufacturer", "recognise a manufacturer name as a camera reports it");
  m->add_option("name", name, "the reported name, e.g. \"VIVOTEK INC.\"")->type_name("NAME")->required();
  m->add_flag("--json", g.json, "print JSON");
  m->callback([&] { action = [&] { return run_manufacturer(g, name); }; });

  static YuvOptions y;
  auto* c = app.add_subcommand("yuv2png", "convert a planar I420 frame to PNG with the library's yuv2rgb");
  c->add_option("input", y.input, "the I420 file (Y plane, then U, then V)")->type_name("FILE")->required();
  c->add_option("output", y.output, "the PNG to write")->type_name("FILE")->required();
  c->add_option("-W,--width", y.width, "frame width in pixels")->type_name("PIXELS")->required();
  c->add_option("-H,--height", y.height, "frame height in rows")->type_name("ROWS")->required();
  c->add_flag("--json", g.json, "print JSON");
  c->callback([&] { action = [&] { return run_yuv2png(g, y); }; });
}

const Registrar registrar(50, add_camera_commands);

}  // namespace
}  // namespace nvrctl
