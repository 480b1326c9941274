/*
 * libportlink: TCP client connections to serial device servers, with RealCom.
 *
 * A connection is named by its unique id (compared exactly, letter case counts).
 * Once opened it keeps itself connected: a dropped connection is retried every
 * five seconds until it is closed. Everything that happens to it is reported
 * through the callbacks registered for it, as compact JSON records:
 *
 *   monitor: {"Data":{"Type","DateTime","Date","Time","Message"},
 *             "DataClass":"BridgeMonitoring","Event":<event name>}
 *   trap:    {"Data":{"Type":"SocketConnectState","Host","Port","State","Time"},
 *             "DataClass":"BridgeTrap","Event":"OnSocketConnected"}
 *   log:     {"Data":{"Type","DateTime","Date","Time","Message"},
 *             "DataClass":"BridgeLog","Event":<source name>}
 *
 * Conventions
 * - Texts are UTF-8, NUL-terminated; the caller keeps what it passes, the library
 *   copies what it keeps. JSON values may be strings, numbers or Booleans
 *   ("True"/"False" in any letter case, or numbers).
 * - Bytes cross as pointer + 32-bit count and are copied before the call returns.
 * - A callback is a {function, context} pair; the function is called with the
 *   context as its first argument. A pair whose function is NULL clears it.
 *   Callbacks run on the library's own threads (the read callback on the
 *   connection's receive thread, in arrival order, one at a time) and must accept
 *   calls from any of them. Texts handed to a callback are valid only during it.
 * - After Close with "CloseType" "Free" returns, no callback of that connection
 *   runs any more (Close waits for one that is running, unless it is called from
 *   inside that callback or that callback is itself closing the connection), and
 *   what its sessions still had to send is dropped without a record, unless
 *   "DrainTimeout" (ms) is given: Free then first waits, that long at most, for
 *   the closed sessions to reach the device; what a device has not acknowledged
 *   by then is counted (after up to 0.5 s for acknowledgements under way) in the
 *   loss record below ("the connection was freed before the device took them"),
 *   through the callbacks still registered. A "Disconnect" with "DrainTimeout"
 *   bounds the delivery of the session it ends the same way, in the background;
 *   the earliest bound a session was given holds.
 *   Close may be called from any callback and from several threads at once; no
 *   closer waits for another. After any Close returns, no callback reports that
 *   the connection came up or went down, and Close never waits for name
 *   resolution or for a device.
 * - Each Open..Close of a connection is a session: data and commands written
 *   during it leave on that session's own TCP connection only, commands ahead of
 *   data. What is still queued at Close goes out after Close returns, on the
 *   session's connection, or, when the session closed before it ever connected,
 *   on a connection made for it. Sessions reach the device one at a time, in
 *   order: a session connects only once the device has acknowledged every byte
 *   of each session before it and its FIN; its writes wait in its queue
 *   meanwhile. What the device sends on a closed session's connection is read
 *   and dropped, also after that, until the device ends its side too (or stays
 *   silent for 2 s; 30 s at most while it talks), so that closing it answers
 *   nothing with a reset. It is reset only when the device takes nothing for
 *   2 s, and at once by Free or unloading.
 * - Every accepted byte reaches the device or is counted in a loss record: the
 *   monitor record "OnSocketWrite" "SocketLostData" and the log record
 *   "TBridgeTCPClient.Write" "SocketLostData", both with the message
 *   "<n> bytes were not sent to <host>:<port>: <reason>." (a stalled device, a
 *   dropped connection, a connection that could not be made for a closed
 *   session). Data written while the bridge is not opened is the exception: it
 *   is dropped with a "SocketLostData" monitor record of its bytes in hex.
 * - The library may be unloaded as soon as Close has returned, also when Close
 *   was called from one of the connection's own callbacks: unloading joins every
 *   thread the library started.
 * - Memory the library hands out (ReadBytes) is freed with PortlinkFree.
 * - No write waits. WriteBytes refuses data (false, "The send queue of <id> is
 *   full.") while the connection holds 4 MiB or more of data it accepted and has
 *   not yet handed to the kernel (the current session's queue, the chunk being
 *   sent, and what closed sessions still have to send), or while 64 closed
 *   sessions wait to deliver theirs. Otherwise a write is taken whole, whatever
 *   its size. The caller keeps what was refused and tries again
 *   (back-pressure). Commands are never refused.
 * - A function that fails returns its failure value (false) and sets a
 *   thread-local text read with PortlinkLastError. No C++ exception leaves it.
 */
#ifndef PORTLINK_H
#define PORTLINK_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(PORTLINK_BUILDING)
#define PORTLINK_API __attribute__((visibility("default")))
#else
#define PORTLINK_API
#endif

/* Read callback: a received chunk, its length and an (empty) JSON text. The
 * result is ignored. */
typedef bool (*PortlinkReceiveFn)(void* context, const uint8_t* bytes, uint32_t length, const char* json);
typedef struct PortlinkReceiveEvent {
  PortlinkReceiveFn function;
  void* context;
} PortlinkReceiveEvent;

/* Monitor, trap and log callbacks: one JSON record. The result is ignored. */
typedef bool (*PortlinkRecordFn)(void* context, const char* json);
typedef struct PortlinkRecordEvent {
  PortlinkRecordFn function;
  void* context;
} PortlinkRecordEvent;
typedef PortlinkRecordEvent PortlinkMonitorEvent;
typedef PortlinkRecordEvent PortlinkTrapEvent;
typedef PortlinkRecordEvent PortlinkLogEvent;

/* Connected and disconnected callbacks: an (empty) JSON text. */
typedef void (*PortlinkSocketFn)(void* context, const char* json);
typedef struct PortlinkSocketEvent {
  PortlinkSocketFn function;
  void* context;
} PortlinkSocketEvent;

/* OpenExt's procedure: called once on the caller's thread before OpenExt
 * returns (to register callbacks before any connect can report); not kept. */
typedef void (*PortlinkProcFn)(void* context);
typedef struct PortlinkProc {
  PortlinkProcFn function;
  void* context;
} PortlinkProc;

/* Library-wide settings:
 * {"ThreadParams":{"TaskMaxWaitFor":3000,"ActiveDataQueueMgr":false},
 *  "PortlinkPublicParams":{"EnabledSystem_SNDBUF_RCVBUF":true}}
 * A text that is no JSON object changes nothing. */
PORTLINK_API void InitPortlinkParams(const char* json);

/* OpenExt without a procedure. */
PORTLINK_API bool Open(const char* json);

/* Finds or creates the connection named by "UniqueID", calls `proc` (when its
 * function is not NULL), then opens the connection unless
 * "DisconnectWhenSerialPortClosed" is true and "SerialPortOpened" false.
 * Keys: "UniqueID", "WorkMode" ("TCPClient"), "RealCom", "IP" (an address or a
 * host name, not empty; a name in /etc/hosts needs no name server), "Port" (1..65535), "BoundIP" (may be empty),
 * "ConnectTimeout" (ms, name lookup included; 0 or missing: 5000),
 * "KeepAliveEnabled", "KeepAliveTime" (ms), "KeepAliveInterval" (ms; each at
 * most 32767000, the most the system takes: a larger value makes OpenExt fail),
 * "DisconnectWhenSerialPortClosed", "SerialPortOpened".
 * A name with several addresses: every attempt tries them all within the one
 * connect time-out, the two families in turns (the family of the first address
 * first). Each next address is tried 250 ms after the one before (sooner when
 * the time-out would leave it less than its share, at once when the one before
 * failed), the earlier ones still pending; the first that connects is taken and
 * the others are closed. A failed attempt's record names every address tried
 * and why it failed ("fd00::5: Connect timed out.; 127.0.0.1: Connection
 * refused (111)").
 * With keep-alive on, a device that answers nothing for "KeepAliveTime" + 10 x
 * "KeepAliveInterval" (each rounded up to whole seconds) counts as gone, idle
 * or with bytes in flight: the connection is reported down, retried every five
 * seconds, and what the device had not acknowledged is in a loss record. With
 * keep-alive off a silent idle connection stays up until something is written,
 * and bytes in flight wait for the system's retransmission limit (about 15
 * minutes) or, once they fill the socket's buffer, 30 s.
 * Returns true when the connection is registered; whether it comes up is
 * reported later through the callbacks. */
PORTLINK_API bool OpenExt(const char* json, PortlinkProc proc);

/* {"UniqueID":..., "CloseType":"Free"|"Disconnect", "DrainTimeout":ms}.
 * "Disconnect" keeps the connection registered with its settings and callbacks;
 * anything else removes and frees it. "DrainTimeout" above 0 bounds the delivery
 * of what the ended sessions hold (see above). True also for an unknown id;
 * false on bad input or failure. */
PORTLINK_API bool Close(const char* json);

/* Hands the object to the connection; no effect. */
PORTLINK_API void Test(const char* json);

/* {"UniqueID":..., "Bridge":{"Opened":true}}: whether an application holds the
 * bridge's serial port open (data is sent and received chunks are delivered only
 * while it does). False when "Bridge" is not an object or the text is no JSON
 * object; true otherwise (also for an unknown id). */
PORTLINK_API bool Trigger(const char* json);

/* {"UniqueID":..., "RealCom":{"BaudRate","Parity","Databits","StopBits","RTS",
 * "DTR","Break"}}: queues one RealCom SET command per key present, in that
 * order, ahead of data. False (with PortlinkLastError) when the connection does
 * not speak RealCom or a value is outside the code table; commands built before
 * the failing key stay queued. */
PORTLINK_API bool RealCom_SetRequest(const char* json);

/* Takes the oldest received chunk (chunks wait only while no read callback is
 * registered): *bytes gets a buffer owned by the caller (free it with
 * PortlinkFree; NULL for an empty chunk) and *length its length. When no chunk
 * waits, *length is 0 and *bytes is left as it was. An unknown id leaves both. */
PORTLINK_API void ReadBytes(const char* unique_id, uint8_t** bytes, uint32_t* length);

/* Queues a copy of the bytes on the current session's data queue (WriteBytes)
 * or command queue (WriteCommand). Commands go out ahead of data, as soon as the
 * connection is up, also when no data is written. False for an unknown id (the
 * id is noted in "PortlinkRunningLog.txt", at most 1000 ids a load; such a call
 * costs the same however many came before) and for data that finds no room (see
 * above). Data written while the bridge is not opened is dropped (a
 * "SocketLostData" record); data queued before stays and is sent. */
PORTLINK_API bool WriteBytes(const char* unique_id, const uint8_t* bytes, uint32_t length);
PORTLINK_API bool WriteCommand(const char* unique_id, const uint8_t* bytes, uint32_t length);

/* Whether the connection is up; asking revives a dropped connection (the
 * connect task is started). False for an unknown id. */
PORTLINK_API bool Connected(const char* unique_id);

/* Registration of the callbacks; nothing happens for an unknown id. A read
 * callback registered while chunks wait (for ReadBytes) gets them at once, in
 * order. */
PORTLINK_API void RegReadEvent(const char* unique_id, PortlinkReceiveEvent event);
PORTLINK_API void RegMonitorEvent(const char* unique_id, PortlinkMonitorEvent event);
PORTLINK_API void RegTrapEvent(const char* unique_id, PortlinkTrapEvent event);
PORTLINK_API void RegLogEvent(const char* unique_id, PortlinkLogEvent event);
PORTLINK_API void RegConnectedEvent(const char* unique_id, PortlinkSocketEvent event);
PORTLINK_API void RegDisconnectedEvent(const char* unique_id, PortlinkSocketEvent event);

/* Frees memory handed out by the library (NULL is allowed). */
PORTLINK_API void PortlinkFree(void* memory);

/* The text of the calling thread's last failure ("" when none). Owned by the
 * library; valid until the next call into the library on this thread. */
PORTLINK_API const char* PortlinkLastError(void);

#ifdef __cplusplus
}
#endif

#endif /* PORTLINK_H */
