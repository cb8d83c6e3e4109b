// The record of what the recorder knows about one IP camera, with the
// recognition of the manufacturer name it reports.
#ifndef NVRKIT_DEVICE_INFO_H
#define NVRKIT_DEVICE_INFO_H

#include <cstdint>

#include "nvrkit/cstring.h"
#include "nvrkit/export.h"

/// Plain record of one camera: seven texts, a few numbers and the
/// manufacturer. The library gives the texts and numbers no meaning; it
/// resets, copies and compares them. Not a TObject: no virtual functions.
class NVRKIT_API CDeviceInformation {
 public:
  /// Where the record's data came from. The library only stores the value;
  /// the values other than 0 belong to the callers.
  enum _DI_FROM_TYPE : int32_t { DI_FROM_NONE = 0 };

  CString text_1;
  CString text_2;
  CString text_3;
  CString text_4;
  CString text_5;
  int32_t value_1;
  CString text_6;
  _DI_FROM_TYPE from_type;
  /// Manufacturer code set by SetManufacturerName; 0 when none is recognised.
  int32_t manufacturer_id;
  /// 9 after Reset().
  int32_t value_2;
  /// The caller's own value: neither compared nor copied by == and =.
  int64_t extra;
  CString manufacturer_name;

  /// Every text empty, then Reset().
  CDeviceInformation();
  ~CDeviceInformation();

  /// True when every field but `extra` is equal (texts case-sensitively).
  bool operator==(const CDeviceInformation& other);
  /// Copies every field but `extra`, which keeps its own value.
  void operator=(const CDeviceInformation& other);

  /// Texts empty; value_1, from_type, manufacturer_id and extra 0; value_2 9.
  void Reset();
  /// Reset(), then from_type = `type`.
  void Reset(_DI_FROM_TYPE type);

  /// Recognises the manufacturer `name` reports. A name equal, ignoring case,
  /// to one of the known names (or any name containing "American Dynamics",
  /// case-sensitively) sets manufacturer_id to its code and keeps `name` as
  /// given in manufacturer_name, except that "MESSOA PHOTOELECTRON" and
  /// "IPCam PHOTOELECTRON" are stored as "Messoa". Any other name empties
  /// manufacturer_name and sets manufacturer_id 0. A null `name` changes
  /// nothing.
  void SetManufacturerName(const char* name);
  /// The text of manufacturer_name; valid until the record changes.
  char* GetManufacturerName();
  /// True when the manufacturer's model name is its model number: codes 1
  /// (Vivotek), 2 (Panasonic), 5 (LevelOne), 6 (D-Link) and 13 (CBC).
  bool ModelNameIsModelNumber();
};

#endif
