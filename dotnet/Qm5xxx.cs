// Qm5xxx.cs - the .NET interface to QM_5xxx.dll, the driver library for the
// 5xxx series of Ethernet-attached measurement and control units.
//
// Add this one file to a C# project (C# 6 or later; .NET Framework 4.x,
// .NET 6 and later, or Mono) and put QM_5xxx.dll of the process's platform
// beside the program: the win32 zip's for x86, the win64 zip's for x64
// (a project built for "Any CPU" runs as x64 on 64-bit Windows unless
// "Prefer 32-bit" is set).
//
//   using Qm5xxx;
//
//   using (var library = new Library())                 // Qm_Open ... Qm_Close
//   {
//       var adc = new AnalogInput("192.168.0.20");
//       ushort word = adc.Read(3);                      // throws QmException on a failure
//       new AnalogOutput("192.168.0.21").Write(1, 2047);
//       string where = Library.FindAddress("00-11-22-AA-BB-CC");
//   }
//
// Two layers:
//   - NativeMethods: the 32 exported functions as they are, one P/Invoke
//     declaration each, with the stdcall convention and the exact exported
//     name as the entry point (seven are decorated: "_Qm_Set_PortNo@4",
//     the same in the 32-bit and the 64-bit DLL).  They return the status
//     code (Status) or the value read, as the C functions do.
//   - Library, DigitalIo, AnalogInput, AnalogOutput, TwoInOneOut,
//     ClockedLink: one class per unit kind, which check their arguments,
//     return what was read and throw a QmException (or one of its
//     subclasses) with the status code when the library reports a failure.
//
// With Mono on Linux the same declarations reach libqm5xxx.so.1 through the
// map in Qm5xxx.dll.config (beside this file; copy it beside the program as
// PROGRAM.exe.config), which also gives the seven decorated names their
// plain Linux ones.
//
// Threads: the calls that name a unit (and the address and version calls)
// may be made from several threads at once (Task.Run, Parallel.ForEach):
// each thread has a connection and a wait time of its own, so calls that
// overlap give the results they give alone, and a unit that does not answer
// holds up only the thread that calls it.  Open the Library before the
// threads start calling and dispose of it once they are done; a call made
// while it is closed throws with -100.  Only one Library session may be
// open at a time.
using System;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

namespace Qm5xxx
{
    /// <summary>The library's status codes: 0 is success, every failure is negative.</summary>
    public enum Status
    {
        Ok = 0,
        SocketStartup = -10,
        SocketVersion = -11,
        ProbeSocket = -12,
        InterfaceList = -13,
        NoInterface = -14,
        NotReady = -100,
        ConnectTimeout = -101,
        TcpSocket = -102,
        EventCreate = -103,
        EventSelect = -104,
        HostLookup = -105,
        ConnectFailed = -106,
        ConnectEvents = -107,
        NoConnectEvent = -108,
        SendNotOpen = -200,
        SendFailed = -201,
        RecvNotOpen = -300,
        RecvTimeout = -301,
        RecvEvents = -302,
        RecvFailed = -303,
        RecvClosed = -304,
        CloseNotOpen = -400,
        UdpNotReady = -500,
        UdpSocket = -501,
        UdpTimeout = -504,
        UdpSendFailed = -507,
        UdpSendPartial = -508,
        UdpRecvFailed = -509,
        UdpLength = -510,
        UdpNotOpen = -511,
        UdpNoData = -512,
        UdpCloseNotOpen = -513,
        Argument = -1005,
        Subnet = -1007,
        NotFound = -1008,
        Refused = -1009,
    }

    /// <summary>Short names and meanings of the status codes, as qm_5xxx_status.h gives them.</summary>
    public static class StatusText
    {
        static readonly int[] Codes = {
            0, -10, -11, -12, -13, -14, -100, -101, -102, -103, -104, -105, -106, -107, -108, -200, -201,
            -300, -301, -302, -303, -304, -400, -500, -501, -504, -507, -508, -509, -510, -511, -512, -513,
            -1005, -1007, -1008, -1009,
        };
        static readonly string[] Names = {
            "ok", "socket-startup", "socket-version", "probe-socket", "interface-list", "no-interface",
            "not-ready", "connect-timeout", "tcp-socket", "event-create", "event-select", "host-lookup",
            "connect-failed", "connect-events", "no-connect-event", "send-not-open", "send-failed",
            "recv-not-open", "recv-timeout", "recv-events", "recv-failed", "recv-closed", "close-not-open",
            "udp-not-ready", "udp-socket", "udp-timeout", "udp-send-failed", "udp-send-partial",
            "udp-recv-failed", "udp-length", "udp-not-open", "udp-no-data", "udp-close-not-open",
            "argument", "subnet", "not-found", "refused",
        };
        static readonly string[] Meanings = {
            "success",
            "socket layer start-up failed",
            "socket layer version 2.2 not available",
            "interface probe socket not created",
            "interface list query failed",
            "no usable (non-loopback, non-point-to-point) interface",
            "not ready: library not opened, a connection already open, no broadcast address or no subnet reference",
            "connect not completed within the wait time",
            "TCP socket not created",
            "event object not created",
            "event selection failed",
            "host name lookup failed",
            "connect failed at once",
            "reading network events failed while connecting",
            "wait ended without a connect notification",
            "no open TCP connection to send on",
            "send failed (also what a refused connection gives)",
            "no open TCP connection to receive on",
            "no data within the wait time",
            "reading network events failed",
            "receive failed",
            "peer closed without data, or more bytes than expected",
            "no open TCP connection to close",
            "not ready for UDP",
            "UDP socket not created",
            "no datagram within the wait time",
            "datagram send failed",
            "datagram only partly sent",
            "datagram receive failed or empty",
            "datagram of other than the expected length",
            "no open UDP socket to receive on",
            "notification without data",
            "no open UDP socket to close",
            "argument rejected (host text, range, null pointer, MAC text, length)",
            "new address fails the octet test against the subnet reference, or no unit can take it",
            "no matching discovery reply before the wait ran out",
            "the unit refused the command or did not answer it as asked",
        };

        /// <summary>The short name of a code ("recv-timeout"); "unknown" for a code not listed.</summary>
        public static string Name(int code)
        {
            int i = Array.IndexOf(Codes, code);
            return i < 0 ? "unknown" : Names[i];
        }

        /// <summary>The meaning of a code; "unknown status code" for a code not listed.</summary>
        public static string Meaning(int code)
        {
            int i = Array.IndexOf(Codes, code);
            return i < 0 ? "unknown status code" : Meanings[i];
        }
    }

    /// <summary>
    /// The exported functions of QM_5xxx.dll, one declaration each, exactly as
    /// exported: the Windows API calling convention (stdcall; on x64 the one
    /// convention there is) and the exported name as the entry point.  Host
    /// and MAC texts go as 8-bit texts; text results come back into byte
    /// arrays (the library writes at most the length it is given, with a NUL
    /// only when there is room for it).
    /// </summary>
    public static class NativeMethods
    {
        public const string LibraryName = "QM_5xxx.dll";

        // Library lifecycle
        [DllImport(LibraryName, EntryPoint = "Qm_Open", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int Qm_Open();
        [DllImport(LibraryName, EntryPoint = "Qm_Close", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int Qm_Close();
        [DllImport(LibraryName, EntryPoint = "_Qm_Set_PortNo@4", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int Qm_Set_PortNo(int port);
        [DllImport(LibraryName, EntryPoint = "_Qm_Get_PortNo@0", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int Qm_Get_PortNo();

        // Single-point digital I/O unit
        [DllImport(LibraryName, EntryPoint = "Qm_IO_Set_Do", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Qm_IO_Set_Do(string host, int value);
        [DllImport(LibraryName, EntryPoint = "Qm_IO_Get_Do", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Qm_IO_Get_Do(string host);
        [DllImport(LibraryName, EntryPoint = "Qm_IO_Get_Di", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Qm_IO_Get_Di(string host);

        // Analog input unit 5308
        [DllImport(LibraryName, EntryPoint = "Qm_5308_AD_Set_OffsetBinary", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Qm_5308_AD_Set_OffsetBinary(string host, int flag);
        [DllImport(LibraryName, EntryPoint = "Qm_5308_AD_Set_Range", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Qm_5308_AD_Set_Range(string host, int range);
        [DllImport(LibraryName, EntryPoint = "Qm_5308_AD_Set_ScanSpeed", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Qm_5308_AD_Set_ScanSpeed(string host, int speed);
        [DllImport(LibraryName, EntryPoint = "Qm_5308_AD_Set_ChannelInterval", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Qm_5308_AD_Set_ChannelInterval(string host, int interval);
        [DllImport(LibraryName, EntryPoint = "Qm_5308_AD_Set_NumOfSampling", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Qm_5308_AD_Set_NumOfSampling(string host, int count);
        [DllImport(LibraryName, EntryPoint = "Qm_5308_AD_Set_Cyclic", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Qm_5308_AD_Set_Cyclic(string host, int first, int second);
        [DllImport(LibraryName, EntryPoint = "Qm_5308_AD_Get", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Qm_5308_AD_Get(string host, int channel, out ushort value);
        [DllImport(LibraryName, EntryPoint = "Qm_5308_AD_Get_MultiChannel", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Qm_5308_AD_Get_MultiChannel(string host, int count, [Out] ushort[] values);

        // Analog output unit 5204
        [DllImport(LibraryName, EntryPoint = "Qm_5204_DA_Set", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Qm_5204_DA_Set(string host, int channel, short value);
        [DllImport(LibraryName, EntryPoint = "Qm_5204_DA_Set_MultiChannel", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Qm_5204_DA_Set_MultiChannel(string host, int count, [In] short[] values);
        [DllImport(LibraryName, EntryPoint = "Qm_5204_DA_Get", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Qm_5204_DA_Get(string host, int channel, out ushort word);
        [DllImport(LibraryName, EntryPoint = "Qm_5204_DA_Get_MultiChannel", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Qm_5204_DA_Get_MultiChannel(string host, int count, [Out] ushort[] words);
        [DllImport(LibraryName, EntryPoint = "Qm_5204_DA_Set_OffsetBinary", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Qm_5204_DA_Set_OffsetBinary(string host, int flag);

        // Two-input/one-output unit 5x60
        [DllImport(LibraryName, EntryPoint = "Qm_5x60_Get_Di", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Qm_5x60_Get_Di(string host, int selector);
        [DllImport(LibraryName, EntryPoint = "Qm_5x60_Get_Do", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Qm_5x60_Get_Do(string host);
        [DllImport(LibraryName, EntryPoint = "Qm_5x60_Set_Do", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Qm_5x60_Set_Do(string host, int state);

        // Clocked link unit
        [DllImport(LibraryName, EntryPoint = "_Qm_Output@8", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Qm_Output(string host, int value);
        [DllImport(LibraryName, EntryPoint = "_Qm_Input@12", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Qm_Input(string host, out int input, out int typeCode);
        [DllImport(LibraryName, EntryPoint = "_Qm_InOut@16", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Qm_InOut(string host, int value, out int input, out int typeCode);
        // buffer: at least 85 bytes; count: the reply bytes received, also on failure.
        [DllImport(LibraryName, EntryPoint = "_Gpio_InOuts@16", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Gpio_InOuts(string host, int value, [Out] byte[] buffer, ref short count);

        // Network configuration
        // address: at least 16 bytes, size its length.
        [DllImport(LibraryName, EntryPoint = "Qm_Get_IPAddress", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Qm_Get_IPAddress(string mac, [Out] byte[] address, int size);
        [DllImport(LibraryName, EntryPoint = "Qm_Set_IPAddress", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Qm_Set_IPAddress(string mac, string address, int bits);

        // Versions: the texts are 20 characters; a buffer of 21 bytes or more gets the NUL too.
        [DllImport(LibraryName, EntryPoint = "Qm_Get_Dll_Version", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int Qm_Get_Dll_Version([Out] byte[] buffer, int length);
        [DllImport(LibraryName, EntryPoint = "_Qm_Get_DllVersion@8", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        public static extern int Qm_Get_DllVersion([Out] byte[] buffer, ref int length);
        [DllImport(LibraryName, EntryPoint = "Qm_Get_Firm_Version", CallingConvention = CallingConvention.StdCall, ExactSpelling = true,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Qm_Get_Firm_Version(string host, [Out] byte[] buffer, int length);
    }

    /// <summary>
    /// A failure reported by the library: Code is the (negative) status code
    /// as the C function returned it, Status the same as the enumeration,
    /// Context the operation and the unit.  The subclasses name the failures
    /// a program most often tells apart.
    /// </summary>
    public class QmException : Exception
    {
        public QmException(int code, string context)
            : base(Describe(code, context))
        {
            Code = code;
            Context = context ?? "";
        }

        public int Code { get; }
        public Status Status => (Status)Code;
        public string Context { get; }
        public string StatusName => StatusText.Name(Code);
        public string Meaning => StatusText.Meaning(Code);

        static string Describe(int code, string context)
        {
            string text = StatusText.Meaning(code) + " (" + code + " " + StatusText.Name(code) + ")";
            return string.IsNullOrEmpty(context) ? text : context + ": " + text;
        }

        /// <summary>The exception for a status code: the most specific class that fits.</summary>
        public static QmException For(int code, string context)
        {
            switch ((Status)code)
            {
                case Status.Argument: return new QmArgumentException(code, context);
                case Status.NotReady: return new QmNotReadyException(code, context);
                case Status.ConnectTimeout:
                case Status.RecvTimeout:
                case Status.UdpTimeout: return new QmTimeoutException(code, context);
                case Status.Refused: return new QmRefusedException(code, context);
                case Status.NotFound: return new QmNotFoundException(code, context);
                default: return new QmException(code, context);
            }
        }
    }

    /// <summary>An argument was rejected (host text, range, MAC text, length).</summary>
    public class QmArgumentException : QmException
    {
        public QmArgumentException(int code, string context) : base(code, context) { }
    }

    /// <summary>The library is not open (or another session holds it), or has no network to work on.</summary>
    public class QmNotReadyException : QmException
    {
        public QmNotReadyException(int code, string context) : base(code, context) { }
    }

    /// <summary>A wait for the unit ran out: connect, reply or discovery datagram.</summary>
    public class QmTimeoutException : QmException
    {
        public QmTimeoutException(int code, string context) : base(code, context) { }
    }

    /// <summary>The unit refused the command, or did not answer it as asked.</summary>
    public class QmRefusedException : QmException
    {
        public QmRefusedException(int code, string context) : base(code, context) { }
    }

    /// <summary>Discovery found no unit with that MAC address.</summary>
    public class QmNotFoundException : QmException
    {
        public QmNotFoundException(int code, string context) : base(code, context) { }
    }

    static class Checked
    {
        // A negative result is a failure, anything else (0 or a value read) success.
        public static int Call(int result, string context)
        {
            if (result < 0) throw QmException.For(result, context);
            return result;
        }

        // A value the C function would cut to its low bits or refuse is refused here, naming the range.
        public static int InRange(int value, int low, int high, string what, string context)
        {
            if (value < low || value > high)
                throw new QmArgumentException((int)Status.Argument,
                                              context + ": " + what + " " + value + " is out of range: give " + low + " to " + high);
            return value;
        }

        // A text as the library writes it: up to its NUL, at most the buffer's length.
        public static string Text(byte[] buffer)
        {
            int n = Array.IndexOf(buffer, (byte)0);
            return Encoding.ASCII.GetString(buffer, 0, n < 0 ? buffer.Length : n);
        }

        public static string Host(string host, string context)
        {
            if (host == null) throw new QmArgumentException((int)Status.Argument, context + ": no host text");
            // A text with a NUL in it would be cut short there.
            if (host.IndexOf('\0') >= 0) throw new QmArgumentException((int)Status.Argument, context + ": the host text holds a NUL");
            return host;
        }
    }

    /// <summary>
    /// A library session: creating one opens the library (Qm_Open), Dispose
    /// closes it (Qm_Close).  Only one session may be open at a time: creating
    /// a second one throws QmNotReadyException and leaves the open one alone.
    /// </summary>
    public sealed class Library : IDisposable
    {
        static int sessionOpen;
        bool open;

        public Library()
        {
            if (Interlocked.CompareExchange(ref sessionOpen, 1, 0) != 0)
                throw new QmNotReadyException((int)Status.NotReady, "Library: a library session is already open");
            int code = NativeMethods.Qm_Open();
            if (code < 0)
            {
                // Past the socket start-up the socket layer stays started: stop it.
                if (code != (int)Status.SocketStartup && code != (int)Status.SocketVersion) NativeMethods.Qm_Close();
                Interlocked.Exchange(ref sessionOpen, 0);
                throw QmException.For(code, "Library");
            }
            open = true;
        }

        public bool IsOpen => open;

        public void Dispose()
        {
            if (!open) return;
            NativeMethods.Qm_Close();
            open = false;
            Interlocked.Exchange(ref sessionOpen, 0);
        }

        /// <summary>The library's revision text ("QM-5xxx.dll Rev.2001"); needs no session.</summary>
        public static string Version
        {
            get
            {
                var buffer = new byte[32];
                int length = buffer.Length - 1;
                Checked.Call(NativeMethods.Qm_Get_DllVersion(buffer, ref length), "Library.Version");
                return Checked.Text(buffer);
            }
        }

        /// <summary>The port number the library keeps for the application (10001 at first; no exchange uses it).</summary>
        public static int PortNumber
        {
            get { return NativeMethods.Qm_Get_PortNo(); }
            set { Checked.Call(NativeMethods.Qm_Set_PortNo(value), "Library.PortNumber"); }
        }

        /// <summary>The IPv4 address of the unit with that MAC text ("00-11-22-AA-BB-CC"), found by broadcast.</summary>
        public static string FindAddress(string mac)
        {
            const string context = "Library.FindAddress";
            var address = new byte[32];
            Checked.Call(NativeMethods.Qm_Get_IPAddress(Checked.Host(mac, context), address, address.Length), context + " (" + mac + ")");
            return Checked.Text(address);
        }

        /// <summary>Gives the unit with that MAC text a new address and the bit count 0 to 32.</summary>
        public static void AssignAddress(string mac, string address, int bits)
        {
            const string context = "Library.AssignAddress";
            Checked.InRange(bits, 0, 32, "bit count", context);
            Checked.Call(NativeMethods.Qm_Set_IPAddress(Checked.Host(mac, context), Checked.Host(address, context), bits),
                         context + " (" + mac + ", " + address + ")");
        }
    }

    /// <summary>
    /// What every unit shares: its host text (a dotted-quad IPv4 address, or a
    /// host name of at most 16 characters of 0-9, A-F and '.') and the firmware
    /// version.  Creating one makes no connection; each operation connects,
    /// exchanges and closes, and needs an open Library session.
    /// </summary>
    public abstract class Unit
    {
        protected Unit(string host) { Host = host; }

        public string Host { get; }

        protected string Context(string operation) => GetType().Name + "." + operation + " (" + Host + ")";

        protected string HostText(string operation) => Checked.Host(Host, Context(operation));

        protected int Call(int result, string operation) => Checked.Call(result, Context(operation));

        protected int InRange(int value, int low, int high, string what, string operation) =>
            Checked.InRange(value, low, high, what, Context(operation));

        /// <summary>The unit's firmware version text (20 characters, as the unit sends them).</summary>
        public string FirmwareVersion()
        {
            var buffer = new byte[32];
            Call(NativeMethods.Qm_Get_Firm_Version(HostText("FirmwareVersion"), buffer, buffer.Length - 1), "FirmwareVersion");
            return Checked.Text(buffer);
        }

        public override string ToString() => GetType().Name + "(" + Host + ")";
    }

    /// <summary>The single-point digital I/O unit.</summary>
    public sealed class DigitalIo : Unit
    {
        public DigitalIo(string host) : base(host) { }

        /// <summary>The input byte, 0 to 255.</summary>
        public int Input => Call(NativeMethods.Qm_IO_Get_Di(HostText("Input")), "Input");

        /// <summary>The output byte, 0 to 255; set it to 0 or 1.</summary>
        public int Output
        {
            get { return Call(NativeMethods.Qm_IO_Get_Do(HostText("Output")), "Output"); }
            set { Call(NativeMethods.Qm_IO_Set_Do(HostText("Output"), InRange(value, 0, 1, "output", "Output")), "Output"); }
        }
    }

    /// <summary>
    /// The analog input unit 5308: eight channels read as 16-bit words, in
    /// two's complement or, once the unit is set to it, offset binary.
    /// </summary>
    public sealed class AnalogInput : Unit
    {
        public const int Channels = 8;

        public AnalogInput(string host) : base(host) { }

        public void SetOffsetBinary(bool on) =>
            Call(NativeMethods.Qm_5308_AD_Set_OffsetBinary(HostText("SetOffsetBinary"), on ? 1 : 0), "SetOffsetBinary");

        /// <summary>Input range code, 0 to 3.</summary>
        public void SetRange(int code) =>
            Call(NativeMethods.Qm_5308_AD_Set_Range(HostText("SetRange"), InRange(code, 0, 3, "range", "SetRange")), "SetRange");

        /// <summary>Scan speed, 0 to 255.</summary>
        public void SetScanSpeed(int speed) =>
            Call(NativeMethods.Qm_5308_AD_Set_ScanSpeed(HostText("SetScanSpeed"), InRange(speed, 0, 255, "scan speed", "SetScanSpeed")),
                 "SetScanSpeed");

        /// <summary>Channel interval, 1 to 255.</summary>
        public void SetChannelInterval(int interval) =>
            Call(NativeMethods.Qm_5308_AD_Set_ChannelInterval(HostText("SetChannelInterval"),
                                                              InRange(interval, 1, 255, "channel interval", "SetChannelInterval")),
                 "SetChannelInterval");

        /// <summary>Number of samples summed per conversion, 1 to 255.</summary>
        public void SetSampleCount(int count) =>
            Call(NativeMethods.Qm_5308_AD_Set_NumOfSampling(HostText("SetSampleCount"), InRange(count, 1, 255, "sample count", "SetSampleCount")),
                 "SetSampleCount");

        /// <summary>Cyclic setting: two values of four bits, 0 to 15 each.</summary>
        public void SetCyclic(int first, int second) =>
            Call(NativeMethods.Qm_5308_AD_Set_Cyclic(HostText("SetCyclic"), InRange(first, 0, 15, "first value", "SetCyclic"),
                                                     InRange(second, 0, 15, "second value", "SetCyclic")),
                 "SetCyclic");

        /// <summary>Channel 1 to 8 as a 16-bit word.</summary>
        public ushort Read(int channel)
        {
            ushort word;
            Call(NativeMethods.Qm_5308_AD_Get(HostText("Read"), InRange(channel, 1, Channels, "channel", "Read"), out word), "Read");
            return word;
        }

        /// <summary>Channels 1 to count (1 to 8) from one conversion, in channel order.</summary>
        public ushort[] ReadChannels(int count = Channels)
        {
            InRange(count, 1, Channels, "count", "ReadChannels");
            var words = new ushort[Channels];
            Call(NativeMethods.Qm_5308_AD_Get_MultiChannel(HostText("ReadChannels"), count, words), "ReadChannels");
            Array.Resize(ref words, count);
            return words;
        }

        /// <summary>A word in two's-complement coding as a signed value (0xFFFF gives -1).</summary>
        public static int ToSigned(ushort word) => (short)word;
    }

    /// <summary>The analog output unit 5204: four channels set from values -2048 to 4095.</summary>
    public sealed class AnalogOutput : Unit
    {
        public const int Channels = 4;
        public const int LowestValue = -2048, HighestValue = 4095;

        public AnalogOutput(string host) : base(host) { }

        public void SetOffsetBinary(bool on) =>
            Call(NativeMethods.Qm_5204_DA_Set_OffsetBinary(HostText("SetOffsetBinary"), on ? 1 : 0), "SetOffsetBinary");

        /// <summary>Sets channel 1 to 4 to a value from -2048 to 4095.</summary>
        public void Write(int channel, int value) =>
            Call(NativeMethods.Qm_5204_DA_Set(HostText("Write"), InRange(channel, 1, Channels, "channel", "Write"),
                                              (short)InRange(value, LowestValue, HighestValue, "value", "Write")),
                 "Write");

        /// <summary>Sets channels 1 to values.Length (1 to 4) in one command.</summary>
        public void WriteChannels(params int[] values)
        {
            if (values == null) throw new QmArgumentException((int)Status.Argument, Context("WriteChannels") + ": no values");
            InRange(values.Length, 1, Channels, "number of values", "WriteChannels");
            var codes = new short[Channels];
            for (int i = 0; i < values.Length; ++i)
                codes[i] = (short)InRange(values[i], LowestValue, HighestValue, "value " + (i + 1), "WriteChannels");
            Call(NativeMethods.Qm_5204_DA_Set_MultiChannel(HostText("WriteChannels"), values.Length, codes), "WriteChannels");
        }

        /// <summary>The read-back word of channel 1 to 4 (16 bits as the unit reports them).</summary>
        public ushort Read(int channel)
        {
            ushort word;
            Call(NativeMethods.Qm_5204_DA_Get(HostText("Read"), InRange(channel, 1, Channels, "channel", "Read"), out word), "Read");
            return word;
        }

        /// <summary>The read-back words of channels 1 to count (1 to 4).</summary>
        public ushort[] ReadChannels(int count = Channels)
        {
            InRange(count, 1, Channels, "count", "ReadChannels");
            var words = new ushort[Channels];
            Call(NativeMethods.Qm_5204_DA_Get_MultiChannel(HostText("ReadChannels"), count, words), "ReadChannels");
            Array.Resize(ref words, count);
            return words;
        }
    }

    /// <summary>The two-input/one-output unit of the 5x60 series (module pins 0 to 2).</summary>
    public sealed class TwoInOneOut : Unit
    {
        public TwoInOneOut(string host) : base(host) { }

        /// <summary>Both inputs: input 2 in bit 1, input 1 in bit 0 (0 to 3).</summary>
        public int Inputs => Call(NativeMethods.Qm_5x60_Get_Di(HostText("Inputs"), 0), "Inputs");

        /// <summary>Input 1 or 2.</summary>
        public bool Input(int which) =>
            Call(NativeMethods.Qm_5x60_Get_Di(HostText("Input"), InRange(which, 1, 2, "input", "Input")), "Input") != 0;

        /// <summary>The output state; set it to switch the output.</summary>
        public bool Output
        {
            get { return Call(NativeMethods.Qm_5x60_Get_Do(HostText("Output")), "Output") != 0; }
            set { Call(NativeMethods.Qm_5x60_Set_Do(HostText("Output"), value ? 1 : 0), "Output"); }
        }
    }

    /// <summary>What a clocked link input sequence reads.</summary>
    public struct LinkInput
    {
        public LinkInput(int value, int typeCode)
        {
            Value = value;
            TypeCode = typeCode;
        }

        /// <summary>The 7-bit input pattern.</summary>
        public int Value { get; }
        /// <summary>The attached unit's type code: 0, 1, 7, 31 or 127.</summary>
        public int TypeCode { get; }
    }

    /// <summary>The clocked link unit on module pins 0 (data out), 1 (clock) and 2 (data in).</summary>
    public sealed class ClockedLink : Unit
    {
        public const int RawReplyBytes = 85;

        public ClockedLink(string host) : base(host) { }

        /// <summary>Clocks the 7-bit pattern value (0 to 127) out.</summary>
        public void Output(int value) =>
            Call(NativeMethods.Qm_Output(HostText("Output"), InRange(value, 0, 0x7F, "value", "Output")), "Output");

        /// <summary>Clocks a pattern in and reads the attached unit's type code.</summary>
        public LinkInput Input()
        {
            int value, typeCode;
            Call(NativeMethods.Qm_Input(HostText("Input"), out value, out typeCode), "Input");
            return new LinkInput(value, typeCode);
        }

        /// <summary>Clocks the 7-bit pattern value (0 to 127) out and a pattern in, in one sequence.</summary>
        public LinkInput Exchange(int value)
        {
            int pattern, typeCode;
            Call(NativeMethods.Qm_InOut(HostText("Exchange"), InRange(value, 0, 0x7F, "value", "Exchange"), out pattern, out typeCode),
                 "Exchange");
            return new LinkInput(pattern, typeCode);
        }

        /// <summary>Clocks the 7-bit pattern value (0 to 127) out; returns the module's raw replies.</summary>
        public byte[] OutputRaw(int value)
        {
            var buffer = new byte[128];  // more room than the library fills
            short count = 0;
            Call(NativeMethods.Gpio_InOuts(HostText("OutputRaw"), InRange(value, 0, 0x7F, "value", "OutputRaw"), buffer, ref count),
                 "OutputRaw");
            Array.Resize(ref buffer, Math.Max(0, Math.Min((int)count, buffer.Length)));
            return buffer;
        }
    }
}
