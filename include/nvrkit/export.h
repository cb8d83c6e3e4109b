// Export control for libnvrkit.so: the library is built with hidden
// visibility and only declarations marked NVRKIT_API are exported.
#ifndef NVRKIT_EXPORT_H
#define NVRKIT_EXPORT_H

#define NVRKIT_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define NVRKIT_C_API extern "C" NVRKIT_API
#else
#define NVRKIT_C_API NVRKIT_API
#endif

#endif
