// Camera device record and manufacturer recognition.
#include "nvrkit/device_info.h"

#include <strings.h>

#include <cstring>

namespace {

// Turns a free-form manufacturer name into a numeric code and keeps both in a device record.
// SetManufacturerName looks the name up in a constant table and stores the code with either the
// caller's text or a fixed replacement. ModelNameIsModelNumber later decides from that code alone,
// so its answer depends on an earlier lookup or on an assignment from another record. Construction
// goes through Reset, which leaves code 0, the same value an unrecognised name gives.
struct Manufacturer {
  const char* name;
  int code;
  /// Text the record keeps instead of the caller's, or null.
  const char* stored = nullptr;
};

// Names are matched whole and without regard to case; no two are equal
// ignoring case, so the order does not matter.
constexpr Manufacturer kManufacturers[] = {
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
    {"MESSOA PHOTOELECTRON", 29, "Messoa"},
    {"IPCam PHOTOELECTRON", 29, "Messoa"},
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

// Any name containing this text, case-sensitively, is American Dynamics.
constexpr const char kAmericanDynamics[] = "American Dynamics";

// Kept out of the table because it is matched as a substring, not whole. Its stored text is null,
// so the record keeps the caller's full string.
constexpr Manufacturer kAmericanDynamicsEntry{kAmericanDynamics, 55};

// Needs a non-null name. The result points to constant static data, so the caller must not free
// it; null means no match. "American Dynamics Ltd" yields code 55 through the substring test,
// while "american dynamics" fails that case-sensitive test and has no table entry, so it yields
// null.
const Manufacturer* find_manufacturer(const char* name) {
  if (std::strstr(name, kAmericanDynamics) != nullptr) return &kAmericanDynamicsEntry;
  for (const Manufacturer& m : kManufacturers) {
    if (strcasecmp(name, m.name) == 0) return &m;
  }
  return nullptr;
}

}  // namespace

CDeviceInformation::CDeviceInformation() { Reset(); }

CDeviceInformation::~CDeviceInformation() = default;

// The extra field takes no part here, nor in assignment, so records that differ only there compare
// equal.
bool CDeviceInformation::operator==(const CDeviceInformation& other) {
  // CString compares through non-const members; the other record is only read.
  CDeviceInformation& o = const_cast<CDeviceInformation&>(other);
  return !(text_1 != o.text_1) && !(text_2 != o.text_2) && !(text_3 != o.text_3) && !(text_4 != o.text_4) &&
         !(text_5 != o.text_5) && value_1 == o.value_1 && !(text_6 != o.text_6) && from_type == o.from_type &&
         manufacturer_id == o.manufacturer_id && value_2 == o.value_2 &&
         !(manufacturer_name != o.manufacturer_name);
}

void CDeviceInformation::operator=(const CDeviceInformation& other) {
  if (this == &other) return;
  text_1 = other.text_1;
  text_2 = other.text_2;
  text_3 = other.text_3;
  text_4 = other.text_4;
  text_5 = other.text_5;
  value_1 = other.value_1;
  text_6 = other.text_6;
  from_type = other.from_type;
  manufacturer_id = other.manufacturer_id;
  value_2 = other.value_2;
  manufacturer_name = other.manufacturer_name;
}

void CDeviceInformation::Reset() {
  text_1.Empty();
  text_2.Empty();
  text_3.Empty();
  text_4.Empty();
  text_5.Empty();
  value_1 = 0;
  text_6.Empty();
  from_type = DI_FROM_NONE;
  manufacturer_id = 0;
  // The one numeric default here that is a non-zero literal, so zero-filling the record would not
  // equal a reset.
  value_2 = 9;
  extra = 0;
  manufacturer_name.Empty();
}

void CDeviceInformation::Reset(_DI_FROM_TYPE type) {
  Reset();
  // Must follow Reset(), which sets from_type back to DI_FROM_NONE.
  from_type = type;
}

// A null name leaves the record untouched, whereas an unknown one clears both the name and the
// code.
void CDeviceInformation::SetManufacturerName(const char* name) {
  if (name == nullptr) return;
  const Manufacturer* m = find_manufacturer(name);
  if (m == nullptr) {
    manufacturer_name.Empty();
    manufacturer_id = 0;
    return;
  }
  manufacturer_id = m->code;
  // "ipux" gives code 10 and stays "ipux" as typed; "IPCam PHOTOELECTRON" gives 29 and is stored
  // as "Messoa".
  manufacturer_name = m->stored != nullptr ? m->stored : name;
}

char* CDeviceInformation::GetManufacturerName() { return static_cast<char*>(manufacturer_name); }

bool CDeviceInformation::ModelNameIsModelNumber() {
  // These codes must stay in step with the table. Aliases share a code, so "LevelOne" and
  // "LevelOne Corporation" both arrive as 5; code 0 falls to the default.
  switch (manufacturer_id) {
    case 1:   // Vivotek
    case 2:   // Panasonic
    case 5:   // LevelOne
    case 6:   // D-Link
    case 13:  // CBC
      return true;
    default:
      return false;
  }
}
