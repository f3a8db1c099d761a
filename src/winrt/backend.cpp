// The Windows backend as one translation unit: the Core stays in an unnamed
// namespace while its members are split by concern over the included files.
#include "winrt/core.h"

#include "winrt/frame.ipp"
#include "winrt/adapter.ipp"
#include "winrt/scan.ipp"
#include "winrt/registry.ipp"
#include "winrt/connect.ipp"
#include "winrt/discovery.ipp"
#include "winrt/gatt_ops.ipp"
