/*
 * libscoutcmd: finds serial device servers by UDP and changes their name, IP
 * settings or factory state with the 208-byte device command frame.
 *
 * Conventions of every function below:
 * - Texts are UTF-8, NUL-terminated. A text that the library hands back (a
 *   message) is allocated by the library and must be freed with ScoutcmdFree.
 * - Device fields are byte arrays with their length: device type 1 byte; IP
 *   address, subnet mask and gateway 4 bytes in the order of the dotted text
 *   (192.168.1.10 is C0 A8 01 0A); MAC address 6 bytes; name and serial number
 *   21 bytes, passed to the device as they are. A NULL pointer with length 0 is
 *   an empty array. The library copies what it needs and keeps nothing.
 * - Callbacks are a function pointer plus a context that is passed back as the
 *   first argument. Every callback runs on the calling thread, before the call
 *   that took it returns, and never two at once for one call; the context and
 *   the callback must stay valid until then. A pointer handed to a callback is
 *   valid only during that callback.
 * - `message` is an in-out argument that may be NULL. The library writes it
 *   only when the operation fails: *message then receives a new text (free it
 *   with ScoutcmdFree). The previous value of *message is neither read nor
 *   freed; pass a pointer to NULL.
 * - Every function clears the calling thread's last error when it starts and
 *   sets it when it fails (ScoutcmdLastError). No function lets a C++ exception
 *   out.
 * - The functions that talk to devices block the calling thread until they end:
 *   a search about 6.1 s (less when the named address answered), SetDeviceName
 *   and SetDeviceIP up to about 5.1 s, RestoreFactorySettings up to about 8.1 s.
 *   Replies are taken on the library's own threads; the host needs no event loop.
 *
 * Settings file: "libscoutcmd.ini" in the data folder (--data-dir=, or
 * PORTVANE_DATA_DIR, or the program's folder), else beside the library; section
 * [UDP], key AutoClose (default true): when false the reply listener stays open
 * after the last operation ended.
 */
#ifndef SCOUTCMD_H
#define SCOUTCMD_H

#include <stdbool.h>
#include <stdint.h>

#define SCOUTCMD_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* The 134-byte data area of a search reply (command 0x1004), as it came from
 * the device except that a DeviceType of 0 is replaced by the frame's header
 * device type. */
typedef struct TCustomData0x1004 {
  uint8_t DeviceType;
  uint8_t PhysicalAddress[6];
  uint8_t IP[4];
  uint8_t SubnetMask[4];
  uint8_t Gateway[4];
  uint8_t DeviceName[21];
  uint8_t DeviceSerialNumber[21];
  uint8_t KeepSave[73];
} TCustomData0x1004;

/* Receives one text (a JSON record, or a JSON array of records). */
typedef void (*ScoutcmdTextCallback)(void* context, const char* text);
/* Receives one search reply record. */
typedef void (*ScoutcmdRecordCallback)(void* context, const TCustomData0x1004* record);

/* Frees a text returned by this library; NULL is allowed. */
SCOUTCMD_API void ScoutcmdFree(char* text);

/* The calling thread's last failure text, "" when the last call succeeded.
 * Owned by the library; valid until the thread's next call into the library. */
SCOUTCMD_API const char* ScoutcmdLastError(void);

/* Applies the settings (a JSON object):
 *   "DefaultPort": listener port (default 65534), 0 or missing: unchanged;
 *   "DevicePort": the devices' UDP port (default 65533), 0 or missing: unchanged;
 *   "Bindings": [{"IP": "a.b.c.d", "Port": "65534"}, ...]: the listener's
 *     addresses, used only when the machine has more than one local address;
 *     an empty array is filled with one entry per local address;
 *   "DeviceNameCharset": the character set of device name and serial number
 *     fields in search records (iconv name, default "UTF-8").
 * A text that is not a JSON object, or a "Bindings" value that is not an array
 * of objects with "IP" and "Port" (checked when it is used), is refused and
 * nothing changes; the reason is in ScoutcmdLastError. Ports outside 1..65535
 * are refused the same way. */
SCOUTCMD_API void InitScoutcmd(const char* arg);

/* Searches devices of one type: the search frame goes out four times, 800 ms
 * apart, to `ip` (4 bytes) or by broadcast (`ip` empty or 255.255.255.255),
 * and replies are collected for about 6 s; when `ip` names one device the
 * search ends as soon as that device answered.
 *
 * SearchDevicesExt: `callback` gets each reply of the wanted type as a JSON
 *   device record {"DeviceType","PhysicalAddress","IP","SubnetMask","Gateway",
 *   "DeviceName","DeviceSerialNumber","Tag01":"Search"}, and "{}" about every
 *   100 ms as a progress tick (and for a reply with a zero MAC or IP address).
 * SearchDevices: `callback` gets each reply record of the wanted type; no ticks.
 * SearchDevicesForCPP: as SearchDevices; with a NULL callback nothing is done.
 * SearchDevicesExtForCPP: `callback` gets once, after the search, a JSON array
 *   of the distinct device records ("[]" when none answered), also when the
 *   search failed.
 * A failure (a wrong argument length, a listener that cannot be opened, a send
 * that failed) sets *message. `callback` may be NULL unless stated. */
SCOUTCMD_API void SearchDevicesExt(const uint8_t* deviceType, uint32_t deviceTypeLen,
                                   const uint8_t* ip, uint32_t ipLen,
                                   ScoutcmdTextCallback callback, void* context,
                                   char** message);
SCOUTCMD_API void SearchDevices(const uint8_t* deviceType, uint32_t deviceTypeLen,
                                const uint8_t* ip, uint32_t ipLen,
                                ScoutcmdRecordCallback callback, void* context,
                                char** message);
SCOUTCMD_API void SearchDevicesForCPP(const uint8_t* deviceType, uint32_t deviceTypeLen,
                                      const uint8_t* ip, uint32_t ipLen,
                                      ScoutcmdRecordCallback callback, void* context,
                                      char** message);
SCOUTCMD_API void SearchDevicesExtForCPP(const uint8_t* deviceType, uint32_t deviceTypeLen,
                                         const uint8_t* ip, uint32_t ipLen,
                                         ScoutcmdTextCallback callback, void* context,
                                         char** message);

/* Writes name and serial number (21 bytes each) of the device with MAC `mac`.
 * The frame goes to `ip` (4 bytes, or empty for broadcast only) and by
 * broadcast. True when that device confirmed; otherwise false with *message. */
SCOUTCMD_API bool SetDeviceName(const uint8_t* deviceType, uint32_t deviceTypeLen,
                                const uint8_t* ip, uint32_t ipLen,
                                const uint8_t* mac, uint32_t macLen,
                                const uint8_t* deviceName, uint32_t deviceNameLen,
                                const uint8_t* serialNumber, uint32_t serialNumberLen,
                                char** message);

/* Writes IP address, subnet mask and gateway (4 bytes each) of the device with
 * MAC `mac`; sent to `ip` and by broadcast, so a device is reached also when
 * `ip` is not (yet) its address. True when that device confirmed. */
SCOUTCMD_API bool SetDeviceIP(const uint8_t* deviceType, uint32_t deviceTypeLen,
                              const uint8_t* ip, uint32_t ipLen,
                              const uint8_t* mac, uint32_t macLen,
                              const uint8_t* newIP, uint32_t newIPLen,
                              const uint8_t* subnetMask, uint32_t subnetMaskLen,
                              const uint8_t* gateway, uint32_t gatewayLen,
                              char** message);

/* Makes the device with MAC `mac` (exactly 6 bytes) return to its factory
 * settings; the request goes to `ip` (4 bytes or empty) and by broadcast.
 * `deviceType` is 1 byte and not sent. True when that device confirmed. */
SCOUTCMD_API bool RestoreFactorySettings(const uint8_t* deviceType, uint32_t deviceTypeLen,
                                         const uint8_t* ip, uint32_t ipLen,
                                         const uint8_t* mac, uint32_t macLen,
                                         char** message);

#ifdef __cplusplus
}
#endif

#endif /* SCOUTCMD_H */
