/*
 * qm_5xxx.h - driver library for the 5xxx series of Ethernet-attached
 * measurement and control units.
 *
 * Every function is synchronous: it checks its arguments, opens a fresh
 * connection to the unit, exchanges one command (or a short sequence),
 * closes the connection and returns a signed 32-bit status code (or, for
 * some reads, the non-negative value read).  Each wait for a unit is bounded
 * by the library's wait time (5000 ms): the connect, and each reply as a
 * whole however it is cut into pieces (a reply that is not complete when the
 * wait runs out gives -301).
 *
 * Threads.  Calls that name a unit (and Qm_Get_IPAddress, Qm_Set_IPAddress
 * and the version queries) may be made from several threads at once: each
 * thread has a connection of its own, its own waits and, for the clocked
 * link unit, its own areas, so calls that overlap give the results they
 * give alone, and a unit that does not answer holds up only the thread that
 * calls it, for its own wait.  Calls to the same unit may overlap too; the
 * unit takes one connection after the other.  Qm_Open and Qm_Close are
 * made while no other call runs: open the library before
 * the threads start calling and close it once they are done.  A call made
 * before Qm_Open, or while Qm_Close runs, gives -100 (nothing is sent);
 * it never crashes.  The library creates no threads, takes no locks and
 * needs no set-up per thread; on Windows its state for each thread lies in
 * the thread's own storage, which the system makes for every thread of
 * the process.
 *
 * On Windows the library is QM_5xxx.dll, 32-bit or 64-bit, and every
 * function uses the stdcall convention (on x64, which has one calling
 * convention, compilers accept __stdcall and ignore it).  Seven functions
 * are exported there, by both DLLs, under decorated names (_Qm_Set_PortNo@4,
 * _Qm_Get_PortNo@0, _Qm_Get_DllVersion@8, _Qm_Output@8, _Qm_Input@12,
 * _Qm_InOut@16, _Gpio_InOuts@16); this header declares them without the
 * underscore and the @N suffix, and the import libraries lead from the
 * declared names to the exported ones.  On Linux the library is
 * libqm5xxx.so and every function is a plain C function under the name
 * declared here.
 *
 * A host text names a unit: a dotted-quad IPv4 address, or a host name made
 * only of the characters 0-9, A-F and '.', at most 16 characters.  The
 * numbers of an address are decimal, leading zeros included ("010.0.0.1" is
 * 10.0.0.1), and a text of digits and dots alone that is no address is
 * rejected (-1005) without a lookup.  The short forms of an address are
 * taken too, the last number filling the bytes the others leave: "10.77.1"
 * is 10.77.0.1, "127.1" is 127.0.0.1 and "3232235796" is 192.168.1.20 (the
 * new address of Qm_Set_IPAddress alone must be four numbers).  A host name
 * is looked up once per call, and every connection of the call goes to the
 * address that lookup gave.
 */
#ifndef QM_5XXX_H
#define QM_5XXX_H

#include <stdint.h>

#if defined(_WIN32)
#  define QM_CALL __stdcall
#  if defined(QM_BUILDING_LIBRARY)
#    define QM_API /* names and decorations come from exports/QM_5xxx.def */
#  else
#    define QM_API __declspec(dllimport)
#  endif
#else
#  define QM_CALL
#  if defined(QM_BUILDING_LIBRARY)
#    define QM_API __attribute__((visibility("default")))
#  else
#    define QM_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Status codes.  0 is success; every failure is negative.  The codes, their
 * enumerators and their meanings are listed in qm_5xxx_status_list.h;
 * qm_5xxx_status.h gives the names and meanings to a program.
 * ---------------------------------------------------------------------- */
#define QM_STATUS_FIRST(c_name, code, cxx_name, name, meaning) c_name = code
#define QM_STATUS(c_name, code, cxx_name, name, meaning) , c_name = code
enum qm_status {
#include "qm_5xxx_status_list.h"
};

/* ------------------------------------------------------------------------
 * Library lifecycle
 * ---------------------------------------------------------------------- */

/* Starts the socket layer, sets the calling thread's wait time to 5000 ms
 * (every other thread's is 5000 ms too) and builds the
 * table of local broadcast addresses from the whole interface list: one
 * slot for each interface that is neither loopback nor point-to-point, in
 * the order listed, up to the table's 20 slots (hosts with more addresses
 * open all the same).  It also sets the subnet reference that
 * Qm_Set_IPAddress checks new addresses against: the first slot of the
 * table.  Returns 0, -10, -11, -12, -13 or -14.  Made while no other call
 * of the library runs. */
QM_API int32_t QM_CALL Qm_Open(void);

/* Empties the broadcast table and the subnet reference and stops the socket
 * layer.  Always returns 0.  Made once the other threads' calls are done:
 * a call that starts while it runs, or after it, gives -100. */
QM_API int32_t QM_CALL Qm_Close(void);

/* Keeps a port number for the application (10001 after load); no exchange
 * uses it.  Returns 0, or -1005 for a number below 1.
 * Exported on Windows as _Qm_Set_PortNo@4. */
QM_API int32_t QM_CALL Qm_Set_PortNo(int32_t port);

/* Returns the number kept by Qm_Set_PortNo.
 * Exported on Windows as _Qm_Get_PortNo@0. */
QM_API int32_t QM_CALL Qm_Get_PortNo(void);

/* ------------------------------------------------------------------------
 * Single-point digital I/O unit (controller service, TCP 14001)
 * ---------------------------------------------------------------------- */

/* Sets the output to 0 or 1.  Returns 0 or a negative status. */
QM_API int32_t QM_CALL Qm_IO_Set_Do(const char *host, int32_t value);

/* Returns the output byte (0 to 255) or a negative status.  The byte is
 * reply characters 4 and 5: a reply whose line ended before them gives
 * -1009, as a refusal does. */
QM_API int32_t QM_CALL Qm_IO_Get_Do(const char *host);

/* Returns the input byte (0 to 255) or a negative status, as Qm_IO_Get_Do. */
QM_API int32_t QM_CALL Qm_IO_Get_Di(const char *host);

/* ------------------------------------------------------------------------
 * Analog input unit 5308 (eight channels)
 * ---------------------------------------------------------------------- */

/* The settings are kept by the unit, not by the library; each function sends
 * one command and returns 0, -1005 (host text or value rejected, nothing
 * sent), -1009 (the unit refused) or a connection status. */

/* Output coding: 0 two's complement, 1 offset binary.  The same function is
 * exported as Qm_5204_DA_Set_OffsetBinary for the analog output unit. */
QM_API int32_t QM_CALL Qm_5308_AD_Set_OffsetBinary(const char *host, int32_t flag);

/* Input range code 0 to 3 (sent in decimal). */
QM_API int32_t QM_CALL Qm_5308_AD_Set_Range(const char *host, int32_t range);

/* Scan speed 0 to 255. */
QM_API int32_t QM_CALL Qm_5308_AD_Set_ScanSpeed(const char *host, int32_t speed);

/* Channel interval 1 to 255. */
QM_API int32_t QM_CALL Qm_5308_AD_Set_ChannelInterval(const char *host, int32_t interval);

/* Number of samples summed per conversion, 1 to 255. */
QM_API int32_t QM_CALL Qm_5308_AD_Set_NumOfSampling(const char *host, int32_t count);

/* Cyclic setting: the low four bits of each value (first value in the upper
 * nibble of the byte sent, second in the lower).  No range check. */
QM_API int32_t QM_CALL Qm_5308_AD_Set_Cyclic(const char *host, int32_t first, int32_t second);

/* Reads channel 1 to 8 as a 16-bit word.  Every read is two exchanges: the
 * unit's status (coding flag, sample count, time factor), then a conversion
 * of all eight channels.  The word is the channel total divided by the
 * sample count, rounded half away from zero and cut to 16 bits (wrapping),
 * in two's complement, or offset binary (0x8000 for zero) when the unit
 * reports that coding; a sample count of 0 reads as zero.  When the status
 * announces a long conversion (time factor x sample count above 10000) the
 * wait for the conversion reply (as a whole) is raised to half that product
 * in milliseconds, and is 5000 ms again afterwards.  A reply whose line ends before the
 * characters the read decodes gives -1009 as a refusal does: a status reply
 * without all four status bytes (then no conversion is asked for and the
 * wait is not raised), a conversion reply without the fields of channels 1
 * to the one asked for.  On failure *value is left untouched. */
QM_API int32_t QM_CALL Qm_5308_AD_Get(const char *host, int32_t channel, uint16_t *value);

/* Reads channels 1 to count (1 to 8) into values[0..count-1], as
 * Qm_5308_AD_Get (-1009 also for a conversion reply that ends before the
 * field of channel count).  Elements from count on are never written; on
 * failure the array is left untouched. */
QM_API int32_t QM_CALL Qm_5308_AD_Get_MultiChannel(const char *host, int32_t count, uint16_t *values);

/* ------------------------------------------------------------------------
 * Analog output unit 5204 (four channels, 12-bit codes)
 * ---------------------------------------------------------------------- */

/* Values are 12-bit codes: -2048 to 4095, a negative value sent as its
 * 12-bit two's-complement code (value + 4096), so -2048..-1 and 2048..4095
 * give the same codes.  Read-back words are delivered as the unit sends
 * them, without sign conversion (0x0FFF reads as 4095). */

/* Sets channel 1 to 4 to a value from -2048 to 4095.  Returns 0, -1005
 * (nothing sent), -1009 or a connection status. */
QM_API int32_t QM_CALL Qm_5204_DA_Set(const char *host, int32_t channel, int16_t value);

/* Sets channels 1 to count (1 to 4) from values[0..count-1] in one command;
 * only those count values are read and checked.  The command always carries
 * four codes: the channels beyond count are set to code 0000 (the value 0),
 * so Qm_5204_DA_Set_MultiChannel(host, 2, v) is the same command as count 4
 * with { v[0], v[1], 0, 0 }. */
QM_API int32_t QM_CALL Qm_5204_DA_Set_MultiChannel(const char *host, int32_t count, const int16_t *values);

/* Reads back the word of channel 1 to 4.  On an exchange failure *word is
 * set to 0; on an argument failure it is left untouched.  A reply whose line
 * ends before the words of channels 1 to the one asked for gives -1009 (and
 * 0), as a refusal does. */
QM_API int32_t QM_CALL Qm_5204_DA_Get(const char *host, int32_t channel, uint16_t *word);

/* Reads back channels 1 to count (1 to 4) into words[0..count-1].  On an
 * exchange failure, -1009 for a reply that ends before the word of channel
 * count included, those elements are set to 0; elements from count on are
 * never written. */
QM_API int32_t QM_CALL Qm_5204_DA_Get_MultiChannel(const char *host, int32_t count, uint16_t *words);

/* The same function as Qm_5308_AD_Set_OffsetBinary (flag 0 or 1). */
QM_API int32_t QM_CALL Qm_5204_DA_Set_OffsetBinary(const char *host, int32_t flag);

/* ------------------------------------------------------------------------
 * Two-input/one-output unit 5x60 (module pins 0 to 2, TCP 30704)
 *
 * Inputs 1 and 2 are the network module's pins 0 and 1, the output is pin
 * 2.  Each call makes one exchange of one 9-byte pin-control record and its
 * 5-byte reply; the controller service on TCP 14001 is not used.
 * ---------------------------------------------------------------------- */

/* Reads the inputs.  Selector 0: both (input 2 in bit 1, input 1 in bit 0,
 * 0 to 3); 1: input 1 (0 or 1); 2: input 2 (0 or 1).  Returns the state(s),
 * -1005 for a rejected host text or a selector other than 0 to 2, -1009
 * when the reply does not echo the get-states command, or a connection
 * status. */
QM_API int32_t QM_CALL Qm_5x60_Get_Di(const char *host, int32_t selector);

/* Returns the output state 0 or 1, -1005 for a rejected host text, -1009
 * when the reply does not echo the get-states command, or a connection
 * status. */
QM_API int32_t QM_CALL Qm_5x60_Get_Do(const char *host);

/* Sets the output to state 0 or 1 (the inputs are given state 0 in the same
 * record).  Returns 0 whatever the module's reply holds, -1005 for a
 * rejected host text or state, or a connection status. */
QM_API int32_t QM_CALL Qm_5x60_Set_Do(const char *host, int32_t state);

/* ------------------------------------------------------------------------
 * Clocked link unit (module pins 0 to 2, TCP 30704)
 *
 * The attached unit takes data on pin 0 and the clock on pin 1 and answers
 * on pin 2.  Each call sends a whole sequence of pin-control records (153 or
 * 180 bytes) in one piece on one connection and collects all the replies
 * (85 or 100 bytes).  The host text must be 1 to 16 characters of 0-9, A-F
 * and '.'.  Each thread has its own sequence and reply areas: calls from
 * several threads do not mix their sequences or replies.
 * ---------------------------------------------------------------------- */

/* Clocks bits 0 to 6 of value out (higher bits are ignored).  The replies
 * are not examined.  Returns 0, -1005 or a connection status.
 * Exported on Windows as _Qm_Output@8. */
QM_API int32_t QM_CALL Qm_Output(const char *host, int32_t value);

/* Clocks a 7-bit pattern in (*input, 0 to 127) and reads the attached
 * unit's type code (*type_code: 0, 1, 7, 31 or 127).  On failure neither is
 * written.  Returns 0, -1005 (also for a null pointer) or a connection
 * status.  Exported on Windows as _Qm_Input@12. */
QM_API int32_t QM_CALL Qm_Input(const char *host, int32_t *input, int32_t *type_code);

/* Clocks bits 0 to 6 of value out and a pattern in, in one sequence; the
 * outputs and results as for Qm_Input.
 * Exported on Windows as _Qm_InOut@16. */
QM_API int32_t QM_CALL Qm_InOut(const char *host, int32_t value, int32_t *input, int32_t *type_code);

/* Clocks bits 0 to 6 of value's low byte out, like Qm_Output, and hands
 * back the raw 5-byte replies: buffer (at least 85 bytes) and *count, also
 * on failure.  *count is the number of reply bytes this call received and
 * only those are copied into buffer: 85 after success and after too many
 * reply bytes (-304); after another receive failure the bytes received so
 * far; 0 when the connect or the send failed (or the library is not open),
 * and then buffer is left untouched.  Nothing is written for -1005
 * (rejected host text, null pointer).
 * Exported on Windows as _Gpio_InOuts@16. */
QM_API int32_t QM_CALL Gpio_InOuts(const char *host, int32_t value, uint8_t *buffer, int16_t *count);

/* ------------------------------------------------------------------------
 * Network configuration
 * ---------------------------------------------------------------------- */

/* Finds a unit's IPv4 address from its MAC text (17 characters, upper-case
 * hexadecimal pairs separated by five '-' or five ':') by a discovery query
 * (UDP 30718) to the broadcast address of every local network in the
 * broadcast table, one network after another; empty slots of the table are
 * skipped.  On success address holds the source address of the first reply
 * that carries the MAC address.  Each network's search lasts one wait time
 * however many datagrams arrive; replies of other units and datagrams of
 * any length other than 30 bytes are passed over.  size must be at least 16.
 * Returns 0; -1005 for a rejected MAC text, size or null buffer; -100 when no
 * slot of the table is filled (library not opened); -1008 when the last
 * network tried gave no matching reply within the wait time; or the UDP
 * failure of the last network tried.  After a failure other than -1005,
 * address holds empty text. */
QM_API int32_t QM_CALL Qm_Get_IPAddress(const char *mac, char *address, int32_t size);

/* Gives the unit with that MAC address a new address and the bit count 0
 * to 32: adds a static ARP entry ("arp -s ADDRESS MAC", started without a
 * shell, the MAC text written with the separator the system's tool takes:
 * ':' on Linux, '-' on Windows, whichever the caller used), waits for the
 * tool to end, at most the wait time, makes one connection attempt on port
 * 1 of the new address, then sends "M", "S0", five setup records and "RS"
 * to the configuration port (TCP 9999) at the new address.  The tool's
 * outcome is not examined.
 *
 * The subnet reference is the broadcast address of the first local network:
 * Qm_Open sets it to the first non-empty slot of the broadcast table and
 * Qm_Close empties it.  The new address is four decimal numbers (no short
 * form: "10.77.1" is rejected, not read as 10.77.0.1).  Every bit set in an
 * octet of the new address must also be set in the same octet of the
 * reference, so with a reference of 192.168.1.255 every 192.168.1.x passes;
 * and no unit can take an address 0.x.x.x, one outside the reference's
 * network (10.0.0.0 against 10.77.1.255 with the mask 255.255.255.0), or
 * the network and broadcast addresses of that network (192.168.1.0 and
 * 192.168.1.255 for a /24, 10.0.0.4 and 10.0.0.7 for the /30 of 10.0.0.7:
 * every prefix up to /30; a /31 or /32 network has neither).  The address
 * goes to the tool and the connections in plain dotted-decimal form
 * ("192.168.001.010" as 192.168.1.10).
 *
 * Returns 0; -100 when the subnet reference is empty (tested first); -1005
 * for a rejected MAC text, bit count or address text (255.255.255.255 and
 * the short forms included); -1007, before the tool runs or anything is
 * sent, when the address fails the octet test or is one of those no unit
 * can take; the code of the
 * connect or of one of the two waits for the module's data; or -400 when a
 * send after "M" failed. */
QM_API int32_t QM_CALL Qm_Set_IPAddress(const char *mac, const char *address, int32_t bits);

/* ------------------------------------------------------------------------
 * Versions
 * ---------------------------------------------------------------------- */

/* The three functions copy their text the same way: byte by byte, at most
 * length bytes, stopping after the terminating NUL.  A length of 21 or more
 * gives the whole 20-character text and its NUL; a smaller one gives the
 * first length characters without a NUL.  A length of 0 or below, or a null
 * buffer, is rejected with -1005 and nothing is written. */

/* Copies the library's revision text "QM-5xxx.dll Rev.2001" into buffer.
 * Needs no unit and works before Qm_Open. */
QM_API int32_t QM_CALL Qm_Get_Dll_Version(char *buffer, int32_t length);

/* As Qm_Get_Dll_Version, the length passed by pointer: when the NUL was
 * copied, *length becomes the text's length (20); otherwise it stays as it
 * was.  A null length pointer is rejected too.
 * Exported on Windows as _Qm_Get_DllVersion@8. */
QM_API int32_t QM_CALL Qm_Get_DllVersion(char *buffer, int32_t *length);

/* Asks the unit for its firmware version text (20 characters; a shorter
 * reply gives a shorter text, its line end included) and copies it into
 * buffer.  Returns 0, -1005 (nothing sent), -1009 or a connection status;
 * on failure the buffer is left untouched. */
QM_API int32_t QM_CALL Qm_Get_Firm_Version(const char *host, char *buffer, int32_t length);

#ifdef __cplusplus
}
#endif

#endif /* QM_5XXX_H */
