#include "nvrkit/device_info.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

struct Known {
  const char* name;
  int code;
};

// Every name a camera may report, with its manufacturer code.
const Known kKnown[] = {
    {"Vivotek", 1},
    {"VIVOTEK INC.", 1},
    {"VVTK", 1},
    {"Panasonic", 2},
    {"AXIS", 3},
    {"Canon", 4},
    {"LevelOne Corporation", 5},
    {"LevelOne", 5},
    {"D-Link Corporation", 6},
    {"D-Link", 6},
    {"Arecont Vision", 7},
    {"SANYO Electric Co., Ltd.", 8},
    {"VORT Systems, Inc.", 9},
    {"VORT LENZ", 9},
    {"IPUX", 10},
    {"Panasonic i-Pro", 11},
    {"Sony Corporation", 12},
    {"CBC Corporation", 13},
    {"Mobotix", 15},
    {"Linksys", 16},
    {"IQinVision Corporation", 17},
    {"IQinVision", 17},
    {"Y-cam Solutions Ltd.", 18},
    {"Toshiba", 19},
    {"Trendnet", 20},
    {"ACTi", 23},
    {"ACTi Corporation", 23},
    {"Edimax", 24},
    {"Etrovision Technology", 25},
    {"TOA", 26},
    {"Messoa", 29},
    {"MESSOA PHOTOELECTRON", 29},
    {"IPCam PHOTOELECTRON", 29},
    {"AVTECH Corporation", 30},
    {"AVTECH Corporation.", 30},
    {"HIKVISION", 31},
    {"AMTK", 32},
    {"CNB", 33},
    {"HoneyWell", 37},
    {"Brickcom Corporation", 38},
    {"IPX", 39},
    {"IPX International, Inc.", 39},
    {"United Digital Technologies", 39},
    {"United Digital Technologies, LLC", 39},
    {"Shany", 42},
    {"Samsung", 45},
    {"Basler", 46},
    {"Foscam", 51},
    {"JVC", 52},
    {"Dahua", 53},
    {"HOEM", 56},
    {"CPRO", 57},
    {"Stardot", 64},
    {"LILIN", 67},
    {"3S", 77},
    {"everfocus", 79},
    {"Surveon", 81},
    {"Zavio", 88},
    {"GrandStream INC.", 91},
    {"Asoni", 92},
    {"TECOM", 113},
    {"SMAX Technology CO., LTD.", 115},
    {"ABUS Security-Center", 116},
    {"Compro", 117},
    {"AirLive", 121},
    {"Fine", 134},
    {"FORENIX", 143},
    {"Hanwha", 145},
    {"Hanwha Techwin", 145},
    {"Beseye", 153},
    {"ADE", 261},
};

std::string with_case(std::string s, int (*conv)(int)) {
  for (char& c : s) c = static_cast<char>(conv(static_cast<unsigned char>(c)));
  return s;
}

bool is_long_messoa_name(const std::string& s) {
  const std::string upper = with_case(s, ::toupper);
  return upper == "MESSOA PHOTOELECTRON" || upper == "IPCAM PHOTOELECTRON";
}

class ManufacturerName : public testing::TestWithParam<Known> {};

TEST_P(ManufacturerName, RecognisedInAnyCaseKeepingTheCallersText) {
  const Known k = GetParam();
  for (const std::string& text :
       {std::string(k.name), with_case(k.name, ::toupper), with_case(k.name, ::tolower)}) {
    CDeviceInformation info;
    info.SetManufacturerName(text.c_str());
    EXPECT_EQ(k.code, info.manufacturer_id) << text;
    const std::string stored = is_long_messoa_name(text) ? "Messoa" : text;
    EXPECT_EQ(stored, info.GetManufacturerName()) << text;
  }
}

std::string case_name(const testing::TestParamInfo<Known>& info) {
  std::string out;
  for (const char* p = info.param.name; *p != '\0'; ++p) {
    if (std::isalnum(static_cast<unsigned char>(*p))) {
      out += *p;
    } else if (*p == '.') {
      out += "_dot";
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Table, ManufacturerName, testing::ValuesIn(kKnown), case_name);

TEST(ManufacturerNameRule, NamesContainingAmericanDynamics) {
  const struct {
    const char* name;
    int code;
  } cases[] = {
      {"American Dynamics", 55},   {"Brand American Dynamics Cameras", 55},
      {"xAmerican Dynamicsx", 55}, {"brand american dynamics cameras", 0},
      {"AMERICAN DYNAMICS", 0},    {"American  Dynamics", 0},
  };
  for (const auto& c : cases) {
    CDeviceInformation info;
    info.SetManufacturerName(c.name);
    EXPECT_EQ(c.code, info.manufacturer_id) << c.name;
    EXPECT_EQ(c.code != 0 ? c.name : "", std::string(info.GetManufacturerName())) << c.name;
  }
}

TEST(ManufacturerNameRule, NearMissesAreNotRecognised) {
  for (const char* name :
       {"Axis Communications", "AXIS ", " AXIS", "AXI", "AXISX", "Panasonic i-Pro ", "Panasonic-i-Pro",
        "D-Link Corp", "Vivotek Inc", "Messoa Photoelectron Co", "IPCam", "PHOTOELECTRON",
        "Hanwha Techwin Co.", "ACTi Corporation ", "3", "", "Axis\tCam"}) {
    CDeviceInformation info;
    info.SetManufacturerName("AXIS");
    ASSERT_EQ(3, info.manufacturer_id);
    info.SetManufacturerName(name);
    EXPECT_EQ(0, info.manufacturer_id) << '"' << name << '"';
    EXPECT_STREQ("", info.GetManufacturerName()) << '"' << name << '"';
  }
}

TEST(ManufacturerNameRule, NullChangesNothing) {
  CDeviceInformation info;
  info.SetManufacturerName("axis");
  info.SetManufacturerName(nullptr);
  EXPECT_EQ(3, info.manufacturer_id);
  EXPECT_STREQ("axis", info.GetManufacturerName());

  CDeviceInformation fresh;
  fresh.SetManufacturerName(nullptr);
  EXPECT_EQ(0, fresh.manufacturer_id);
  EXPECT_STREQ("", fresh.GetManufacturerName());
}

TEST(ManufacturerNameRule, OwnNameCanBeSetAgain) {
  CDeviceInformation info;
  info.SetManufacturerName("Hanwha Techwin");
  info.SetManufacturerName(info.GetManufacturerName());
  EXPECT_EQ(145, info.manufacturer_id);
  EXPECT_STREQ("Hanwha Techwin", info.GetManufacturerName());
}

TEST(ModelNameIsModelNumber, OnlyForFiveManufacturers) {
  CDeviceInformation info;
  for (int code = -300; code <= 300; ++code) {
    info.manufacturer_id = code;
    const bool expected = code == 1 || code == 2 || code == 5 || code == 6 || code == 13;
    EXPECT_EQ(expected, info.ModelNameIsModelNumber()) << code;
  }
  info.SetManufacturerName("D-Link");
  EXPECT_TRUE(info.ModelNameIsModelNumber());
  info.SetManufacturerName("AXIS");
  EXPECT_FALSE(info.ModelNameIsModelNumber());
}

void fill(CDeviceInformation& info, const std::string& tag) {
  info.text_1 = (tag + "1").c_str();
  info.text_2 = (tag + "2").c_str();
  info.text_3 = (tag + "3").c_str();
  info.text_4 = (tag + "4").c_str();
  info.text_5 = (tag + "5").c_str();
  info.text_6 = (tag + "6").c_str();
  info.value_1 = 11;
  info.from_type = static_cast<CDeviceInformation::_DI_FROM_TYPE>(4);
  info.value_2 = 22;
  info.extra = 0x1122334455667788LL;
  info.SetManufacturerName("Vivotek");
}

void expect_reset(CDeviceInformation& info, int from_type) {
  for (CString* s : {&info.text_1, &info.text_2, &info.text_3, &info.text_4, &info.text_5, &info.text_6,
                     &info.manufacturer_name}) {
    EXPECT_EQ(1, s->IsEmpty());
  }
  EXPECT_EQ(0, info.value_1);
  EXPECT_EQ(from_type, info.from_type);
  EXPECT_EQ(0, info.manufacturer_id);
  EXPECT_EQ(9, info.value_2);
  EXPECT_EQ(0, info.extra);
  EXPECT_FALSE(info.ModelNameIsModelNumber());
}

TEST(CDeviceInformation, NewAndResetRecords) {
  CDeviceInformation info;
  expect_reset(info, 0);
  fill(info, "a");
  info.Reset();
  expect_reset(info, 0);
  fill(info, "a");
  info.Reset(static_cast<CDeviceInformation::_DI_FROM_TYPE>(7));
  expect_reset(info, 7);
  info.Reset(static_cast<CDeviceInformation::_DI_FROM_TYPE>(-2));
  expect_reset(info, -2);
}

TEST(CDeviceInformation, EqualityLeavesExtraOut) {
  CDeviceInformation a, b;
  fill(a, "x");
  fill(b, "x");
  b.extra = 5;
  EXPECT_TRUE(a == b);

  // Each other field on its own makes a difference.
  const struct {
    const char* what;
    void (*change)(CDeviceInformation&);
  } changes[] = {
      {"text_1", [](CDeviceInformation& d) { d.text_1 = "X1"; }},
      {"text_2", [](CDeviceInformation& d) { d.text_2 = "X2"; }},
      {"text_3", [](CDeviceInformation& d) { d.text_3 = "x3 "; }},
      {"text_4", [](CDeviceInformation& d) { d.text_4 = ""; }},
      {"text_5", [](CDeviceInformation& d) { d.text_5 = "x"; }},
      {"value_1", [](CDeviceInformation& d) { d.value_1 = -11; }},
      {"text_6", [](CDeviceInformation& d) { d.text_6 = "x66"; }},
      {"from_type", [](CDeviceInformation& d) { d.from_type = CDeviceInformation::DI_FROM_NONE; }},
      {"manufacturer_id", [](CDeviceInformation& d) { d.manufacturer_id = 2; }},
      {"value_2", [](CDeviceInformation& d) { d.value_2 = 9; }},
      {"manufacturer_name", [](CDeviceInformation& d) { d.SetManufacturerName("VIVOTEK"); }},
  };
  for (const auto& c : changes) {
    CDeviceInformation d;
    fill(d, "x");
    c.change(d);
    EXPECT_FALSE(a == d) << c.what;
    EXPECT_FALSE(d == a) << c.what;
  }
}

TEST(CDeviceInformation, AssignmentCopiesAllButExtra) {
  CDeviceInformation src, dst;
  fill(src, "s");
  src.extra = 1;
  dst.extra = 2;
  dst = src;
  EXPECT_TRUE(dst == src);
  EXPECT_EQ(2, dst.extra);
  EXPECT_EQ(1, src.extra);
  EXPECT_STREQ("s1", static_cast<char*>(dst.text_1));
  EXPECT_STREQ("s6", static_cast<char*>(dst.text_6));
  EXPECT_EQ(4, dst.from_type);
  EXPECT_EQ(1, dst.manufacturer_id);
  EXPECT_STREQ("Vivotek", dst.GetManufacturerName());
  // The copy owns its texts.
  src.text_1 = "changed";
  EXPECT_STREQ("s1", static_cast<char*>(dst.text_1));
  dst = dst;
  EXPECT_STREQ("s1", static_cast<char*>(dst.text_1));
}

}  // namespace
