/*
 * libportdeck: the management client of a Portvane service.
 *
 * A front end loads the library, finds services on the network (SearchHost,
 * SearchHostExt), connects to one (ConnectHost), calls its server methods with
 * JSON texts, receives the monitoring and trap records that the service pushes
 * (RegMonitorEvent, RegTrapEvent), searches devices (SearchBridgeDevices),
 * restarts a service (RestartService) and disconnects (DisconnectHost).
 *
 * Conventions
 * - Texts are UTF-8, NUL-terminated JSON. NULL is taken as the empty text. The
 *   caller keeps what it passes; the library copies what it keeps.
 * - A text that a function returns is allocated by the library and freed by the
 *   caller with PortdeckFree.
 * - A function that fails returns its failure value (false, or NULL for a text
 *   result) and sets a thread-local message read with PortdeckLastError.
 *   ConnectHost and DisconnectHost report every failure as false. No C++
 *   exception leaves the library.
 * - A callback is a function with a context pointer that is passed back as its
 *   first argument. Texts handed to a callback are valid during the call only.
 * - The record callbacks run on the library's own threads, one thread per kind,
 *   each kind in the order in which the service pushed it. Each kind waits in a
 *   queue of at most 4 MiB (PORTDECK_MAX_QUEUED_BYTES) while its callback falls
 *   behind; then the oldest records give way and the callback gets, in the
 *   place of the gap, one loss record in the service's shape:
 *   {"CallbackId":kind,"DataClass":"RecordLoss","Event":"RecordsDropped",
 *    "Data":{"Type":"Error",...,"Message":"n ... records dropped: ...","Dropped":n}}.
 *   Every record that reached the library is delivered or counted so.
 * - A record callback may call any function of the library. A call made on a
 *   record callback's thread never waits for a callback of either kind: it stops
 *   later calls where it would otherwise wait for running ones, does its work
 *   and returns.
 * - Once RegMonitorEvent or RegTrapEvent has returned, no call of the callback
 *   registered before starts; made from another thread than a record callback's,
 *   none runs either.
 * - Once DisconnectHost has returned, no record callback starts until a call
 *   made later connects again. It discards the records that wait (counted in a
 *   loss record that the next connection delivers first) and waits only for
 *   callback calls already running on other threads. Calls made while it runs,
 *   and calls that waited for the connection meanwhile, fail ("... DisconnectHost
 *   ...") instead of connecting again.
 * - The search callbacks are used only until the search function returns.
 * - The functions that use the service connection are served one at a time and
 *   may be called from any thread. ConnectHost and DisconnectHost first end the
 *   call that another thread has under way (it fails, naming them), so their
 *   bounds hold whatever that call waits for.
 * - Unloading the library disconnects as DisconnectHost does, joins every thread
 *   that it started (waiting for a callback call still running on another
 *   thread, never for the records that wait) and returns to the host.
 *
 * Authentication: the argument of ConnectHost may carry "Password", the secret
 * of the service's installation. Without it, for a service on this machine, the
 * library reads the service's secret file when this user may read it.
 */
#ifndef PORTDECK_H
#define PORTDECK_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(PORTDECK_BUILDING)
#define PORTDECK_API __attribute__((visibility("default")))
#else
#define PORTDECK_API
#endif

/* What each record kind may hold queued while its callback falls behind: the
 * records' texts and 64 bytes each. */
#define PORTDECK_MAX_QUEUED_BYTES (4 * 1024 * 1024)

/* Search callbacks (host search, device search): one JSON text per call. */
typedef void (*PortdeckTextFn)(void* context, const char* json);

/* Monitoring and trap record callbacks: one event record as JSON text
 * {"CallbackId","DataClass","Event","Data"}. The result is not read. */
typedef bool (*PortdeckRecordFn)(void* context, const char* json);

/* ---- host search (UDP: requests to port 40806, replies on port 40807) ---- */

/* Sends a host-browser request every 100 ms for about ten seconds and hands each
 * reply to the callback (on the library's listener thread) as it arrives;
 * returns when the search has ended. The argument is a JSON object whose "Host"
 * (an address, empty for a broadcast) and "ServiceName" narrow the search; the
 * library completes "APP", "Client", "Host", "CMDType" and "ServiceName". With a
 * "Host", only replies from that host count. A second search while one runs
 * returns at once (true). Without a callback one request is sent. False with
 * PortdeckLastError when the listener cannot be opened or a request cannot be
 * sent. */
PORTDECK_API bool SearchHost(const char* arg_json, PortdeckTextFn callback, void* context);

/* Sends one request and gathers the replies: for a broadcast ("Host" empty or
 * "255.255.255.255") for about ten seconds, for one host until its reply came.
 * Returns {"SearchHost":[replies]}. The argument must be an object with "Host". */
PORTDECK_API char* SearchHostExt(const char* arg_json);

/* ---- connection ---- */

/* {"HostName","Port","ServiceName"[,"Password"]}: the three keys are required
 * (a missing one fails the call); empty values give "127.0.0.1", "40808" and
 * "BridgeService". An empty text reopens with the
 * parameters of the last connection. True when connected. Bounded by the connect
 * time-out (5000 ms), whatever another thread's call waits for. Fails while a
 * DisconnectHost runs. */
PORTDECK_API bool ConnectHost(const char* arg_json);
/* The argument is not read. Returns as soon as no record callback runs on
 * another thread (at once on a record callback's thread), whatever another
 * thread's call waits for. */
PORTDECK_API bool DisconnectHost(const char* arg_json);

/* ---- server methods (connect first when not connected) ----
 * Each waits for the calls before it and for the service's answer, at most
 * 120 s; a call that ConnectHost or DisconnectHost ends fails at once. */

PORTDECK_API bool CreateBridge(const char* json);
PORTDECK_API bool DeleteBridge(const char* json);
/* The answer may be large: up to 256 MiB, a selection of the service's stored logs. */
PORTDECK_API char* GetLogs(const char* json);
PORTDECK_API bool DeleteLogs(const char* json);
PORTDECK_API char* GetDeviceList(const char* json);
PORTDECK_API char* GetRealPortList(const char* json);
PORTDECK_API char* GetVirtualPortList(const char* json);
PORTDECK_API bool CreateDevice(const char* json);
PORTDECK_API bool DeleteDevice(const char* json);
PORTDECK_API bool StartBridgeMonitoring(const char* json);
PORTDECK_API bool StopBridgeMonitoring(const char* json);
PORTDECK_API char* GetAllPortList(void);
PORTDECK_API char* GetBridgeServiceProperties(const char* json);
PORTDECK_API bool SetBridgeServiceProperties(const char* json);
PORTDECK_API char* GetHostIPs(const char* json);
PORTDECK_API bool RestoreFactorySettings(const char* json);

/* ---- pushed records ---- */

/* Registers (or, with a NULL function, clears) the monitoring record callback. */
PORTDECK_API void RegMonitorEvent(PortdeckRecordFn function, void* context);
/* Registers (or, with a NULL function, clears) the trap record callback. */
PORTDECK_API void RegTrapEvent(PortdeckRecordFn function, void* context);

/* ---- device search and service restart ---- */

/* Runs the service's device search on a connection of its own. The callback
 * gets "{}" at every progress report, then each distinct device record, on the
 * calling thread; the function returns when the search has ended (false with
 * PortdeckLastError when it failed). A service that stops answering fails it
 * after about 36 s (the search's 6.1 s and a margin; the time the callback takes
 * does not count); DisconnectHost from another thread ends it at once. The
 * callback is not used after it returns. */
PORTDECK_API bool SearchBridgeDevices(const char* json, PortdeckTextFn callback, void* context);

/* Restarts the connected service: a local one through the service manager (the
 * library disconnects first and does not reconnect), a remote one through its
 * server method. */
PORTDECK_API bool RestartService(const char* json);
/* Has no effect; returns true. */
PORTDECK_API bool LocalServiceChecking(const char* json);

/* ---- interface helpers ---- */

/* Frees a text returned by the library (NULL is allowed). */
PORTDECK_API void PortdeckFree(void* memory);
/* The message of the last failure on the calling thread ("" when none); valid
 * until the next failing call on this thread. */
PORTDECK_API const char* PortdeckLastError(void);

#ifdef __cplusplus
}
#endif

#endif /* PORTDECK_H */
