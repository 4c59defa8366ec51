// The .NET interface (dotnet/Qm5xxx.cs) under Mono against libqm5xxx.so and
// the simulator, through dotnet/Qm5xxx.dll.config as a user on Linux has it:
//
//   mono Qm5xxxTest.exe EXPECTED_EXPORTS STATUS_LIST CONTROL DIO AI AO 5X60 LINK
//
// EXPECTED_EXPORTS is tests/sdk/expected_exports.txt, STATUS_LIST
// include/qm_5xxx_status_list.h, CONTROL the simulator's control port
// (ADDRESS:PORT), then the addresses of its units: a digital I/O unit with
// input 0x5A, an analog input unit with one sample and channel 1 at 1000,
// an analog output unit, a 5x60 unit with input 1 on, a clocked link unit
// with input 0x55 and type code 7.  Prints one line per check and
// "N passed, M failed"; exits 1 on a failure.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Net.Sockets;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;
using System.Text.RegularExpressions;
using Qm5xxx;

static class Qm5xxxTest
{
    static int passed, failed;

    static void Check(string what, bool ok, string detail = "")
    {
        if (ok) { ++passed; Console.WriteLine("PASS " + what); }
        else { ++failed; Console.WriteLine("FAIL " + what + (detail.Length > 0 ? ": " + detail : "")); }
    }

    static void Equal<T>(string what, T got, T want) =>
        Check(what, EqualityComparer<T>.Default.Equals(got, want), "got " + got + ", wanted " + want);

    // The call must throw exactly an E with that status code.
    static void Throws<E>(string what, Status status, Action call) where E : QmException
    {
        try
        {
            call();
            Check(what, false, "nothing thrown, wanted " + typeof(E).Name + " " + status);
        }
        catch (QmException e)
        {
            Check(what, e.GetType() == typeof(E) && e.Status == status && e.Code == (int)status,
                  e.GetType().Name + " " + e.Code + ": " + e.Message);
        }
    }

    // ------------------------------------------------------- declarations
    // All 32 exports, each declared once with the stdcall convention and its
    // exact exported name, and each found in the library that the map leads to.
    static void Declarations(string expectedExports)
    {
        var expected = File.ReadAllLines(expectedExports).Select(l => l.Trim())
                           .Where(l => l.Length > 0 && !l.StartsWith("#")).Select(l => l.Split()[0]).ToList();
        Equal("the expected list holds 32 names", expected.Count, 32);
        var methods = typeof(NativeMethods).GetMethods(BindingFlags.Public | BindingFlags.Static)
                          .Where(m => m.GetCustomAttribute<DllImportAttribute>() != null).ToList();
        var entries = methods.Select(m => m.GetCustomAttribute<DllImportAttribute>().EntryPoint).OrderBy(e => e, StringComparer.Ordinal);
        Check("NativeMethods declares exactly the 32 exported names as entry points",
              entries.SequenceEqual(expected.OrderBy(e => e, StringComparer.Ordinal)),
              "declared: " + string.Join(" ", entries));
        var wrong = methods.Where(m => {
            var a = m.GetCustomAttribute<DllImportAttribute>();
            return a.Value != NativeMethods.LibraryName || a.CallingConvention != CallingConvention.StdCall || !a.ExactSpelling;
        }).Select(m => m.Name).ToList();
        Check("each of QM_5xxx.dll, stdcall, exact spelling", wrong.Count == 0, string.Join(" ", wrong));
        // A declared name is the exported one without the decoration.
        var misnamed = methods.Where(m => {
            string entry = m.GetCustomAttribute<DllImportAttribute>().EntryPoint;
            var decorated = Regex.Match(entry, "^_([A-Za-z0-9_]+)@[0-9]+$");
            return m.Name != (decorated.Success ? decorated.Groups[1].Value : entry);
        }).Select(m => m.Name).ToList();
        Check("each method is named as qm_5xxx.h declares the function", misnamed.Count == 0, string.Join(" ", misnamed));
        var missing = new List<string>();
        foreach (var m in methods)
        {
            try { Marshal.Prelink(m); }
            catch (Exception e) when (e is EntryPointNotFoundException || e is DllNotFoundException) { missing.Add(m.Name + " (" + e.GetType().Name + ")"); }
        }
        Check("every entry point is found through the map (the seven decorated ones by their plain names)",
              missing.Count == 0, string.Join(" ", missing));
    }

    // ------------------------------------------------------------- status
    // The enumeration and the texts against the library's own list.
    static void Statuses(string statusList)
    {
        string text = Regex.Replace(File.ReadAllText(statusList), "\"\\s*\"", "");  // "..." "..." is one text
        var rows = Regex.Matches(text, "\\nQM_STATUS(?:_FIRST)?\\(([A-Z0-9_]+), (-?[0-9]+), ([a-z0-9_]+), \"([^\"]*)\",\\s*\"([^\"]*)\"\\)");
        Check("the list has the library's codes", rows.Count >= 30, rows.Count + " rows");
        var enumCodes = Enum.GetValues(typeof(Status)).Cast<int>().OrderBy(c => c).ToList();
        var listCodes = rows.Cast<Match>().Select(r => int.Parse(r.Groups[2].Value)).OrderBy(c => c).ToList();
        Check("Status has exactly the listed codes", enumCodes.SequenceEqual(listCodes),
              "Status: " + string.Join(",", enumCodes) + " list: " + string.Join(",", listCodes));
        var wrong = new List<string>();
        foreach (Match r in rows)
        {
            int code = int.Parse(r.Groups[2].Value);
            string pascal = string.Concat(r.Groups[3].Value.Split('_').Select(w => char.ToUpperInvariant(w[0]) + w.Substring(1)));
            if (Enum.GetName(typeof(Status), code) != pascal) wrong.Add(code + ": Status." + Enum.GetName(typeof(Status), code) + ", not " + pascal);
            if (StatusText.Name(code) != r.Groups[4].Value) wrong.Add(code + ": name " + StatusText.Name(code));
            if (StatusText.Meaning(code) != r.Groups[5].Value) wrong.Add(code + ": meaning " + StatusText.Meaning(code));
        }
        Check("each code's enumerator, name and meaning are the list's", wrong.Count == 0, string.Join("; ", wrong));
        Equal("an unknown code", StatusText.Name(-7), "unknown");
        // What a program catches: the class for each kind of failure.
        var classes = new[] {
            Tuple.Create(Status.Argument, typeof(QmArgumentException)), Tuple.Create(Status.NotReady, typeof(QmNotReadyException)),
            Tuple.Create(Status.ConnectTimeout, typeof(QmTimeoutException)), Tuple.Create(Status.RecvTimeout, typeof(QmTimeoutException)),
            Tuple.Create(Status.UdpTimeout, typeof(QmTimeoutException)), Tuple.Create(Status.Refused, typeof(QmRefusedException)),
            Tuple.Create(Status.NotFound, typeof(QmNotFoundException)), Tuple.Create(Status.SendFailed, typeof(QmException)),
        };
        var misclassed = classes.Where(c => QmException.For((int)c.Item1, "x").GetType() != c.Item2).Select(c => c.Item1.ToString()).ToList();
        Check("each failure has its exception class", misclassed.Count == 0, string.Join(" ", misclassed));
        var e = QmException.For(-301, "DigitalIo.Input (10.0.0.1)");
        Equal("the message names the operation, the meaning and the code", e.Message,
              "DigitalIo.Input (10.0.0.1): no data within the wait time (-301 recv-timeout)");
    }

    // ---------------------------------------------------- the simulator
    static string Control(string where, string line)
    {
        int colon = where.LastIndexOf(':');
        using (var client = new TcpClient(where.Substring(0, colon), int.Parse(where.Substring(colon + 1))))
        using (var stream = client.GetStream())
        {
            client.ReceiveTimeout = 5000;
            var bytes = Encoding.ASCII.GetBytes(line + "\n");
            stream.Write(bytes, 0, bytes.Length);
            var reply = new StringBuilder();
            int b;
            while ((b = stream.ReadByte()) >= 0 && b != '\n') reply.Append((char)b);
            return reply.ToString();
        }
    }

    static void Units(string control, string dio, string ai, string ao, string fiveSixty, string link)
    {
        Equal("the library's version, before a session", Library.Version, "QM-5xxx.dll Rev.2001");
        Throws<QmNotReadyException>("a unit before the session", Status.NotReady, () => { var _ = new DigitalIo(dio).Input; });
        using (var library = new Library())
        {
            Check("the session is open", library.IsOpen);
            Throws<QmNotReadyException>("a second session", Status.NotReady, () => new Library());
            Check("the first session stays open", library.IsOpen);

            Equal("the port number after load", Library.PortNumber, 10001);
            Library.PortNumber = 2000;
            Equal("the port number kept", Library.PortNumber, 2000);
            Throws<QmArgumentException>("port number 0", Status.Argument, () => Library.PortNumber = 0);
            Equal("the port number after a rejected one", Library.PortNumber, 2000);

            var io = new DigitalIo(dio);
            Equal("DigitalIo.Input", io.Input, 0x5A);
            io.Output = 1;
            Equal("DigitalIo.Output after setting 1", io.Output, 1);
            io.Output = 0;
            Equal("DigitalIo.Output after setting 0", io.Output, 0);
            Throws<QmArgumentException>("DigitalIo.Output = 2", Status.Argument, () => io.Output = 2);
            Equal("the firmware version text", io.FirmwareVersion().Length, 20);
            Throws<QmArgumentException>("a host text the check rejects", Status.Argument, () => { var _ = new DigitalIo("no-such-host!").Input; });
            Throws<QmArgumentException>("a host text with a NUL", Status.Argument, () => { var _ = new DigitalIo(dio + "\0x").Input; });
            Equal("simulator: refuse the next command", Control(control, "fault " + dio + " 14001 refuse"), "ok");
            Throws<QmRefusedException>("a refused command", Status.Refused, () => { var _ = io.Input; });

            var adc = new AnalogInput(ai);
            Equal("AnalogInput.Read(1)", adc.Read(1), (ushort)1000);
            var words = adc.ReadChannels(3);
            Check("AnalogInput.ReadChannels(3)", words.Length == 3 && words[0] == 1000, string.Join(",", words));
            Equal("AnalogInput.ReadChannels()", adc.ReadChannels().Length, 8);
            adc.SetSampleCount(1);
            Throws<QmArgumentException>("AnalogInput.Read(9)", Status.Argument, () => adc.Read(9));
            Throws<QmArgumentException>("AnalogInput.SetCyclic(16, 0)", Status.Argument, () => adc.SetCyclic(16, 0));
            Equal("ToSigned(0xFFFF)", AnalogInput.ToSigned(0xFFFF), -1);

            var dac = new AnalogOutput(ao);
            dac.Write(1, 2047);
            Equal("AnalogOutput.Read(1) after writing 2047", dac.Read(1), (ushort)2047);
            dac.Write(2, -1);
            Equal("AnalogOutput.Read(2) after writing -1 (its 12-bit code)", dac.Read(2), (ushort)4095);
            dac.WriteChannels(1, 2, 3);
            Check("AnalogOutput.WriteChannels(1, 2, 3): the fourth set to 0", dac.ReadChannels().SequenceEqual(new ushort[] { 1, 2, 3, 0 }),
                  string.Join(",", dac.ReadChannels()));
            Throws<QmArgumentException>("AnalogOutput.Write(1, 4096)", Status.Argument, () => dac.Write(1, 4096));
            Throws<QmArgumentException>("AnalogOutput.WriteChannels() of five", Status.Argument, () => dac.WriteChannels(1, 2, 3, 4, 5));

            var pins = new TwoInOneOut(fiveSixty);
            Equal("TwoInOneOut.Inputs", pins.Inputs, 1);
            Check("TwoInOneOut.Input(1) and (2)", pins.Input(1) && !pins.Input(2));
            pins.Output = true;
            Check("TwoInOneOut.Output after setting it", pins.Output);
            Throws<QmArgumentException>("TwoInOneOut.Input(3)", Status.Argument, () => pins.Input(3));

            var clocked = new ClockedLink(link);
            var read = clocked.Input();
            Check("ClockedLink.Input", read.Value == 0x55 && read.TypeCode == 7, read.Value + " " + read.TypeCode);
            read = clocked.Exchange(0x2A);
            Check("ClockedLink.Exchange", read.Value == 0x55 && read.TypeCode == 7, read.Value + " " + read.TypeCode);
            clocked.Output(0x7F);
            Equal("ClockedLink.OutputRaw: the raw replies", clocked.OutputRaw(0x01).Length, ClockedLink.RawReplyBytes);
            Throws<QmArgumentException>("ClockedLink.Output(128)", Status.Argument, () => clocked.Output(128));

            Throws<QmArgumentException>("FindAddress of a short MAC text", Status.Argument, () => Library.FindAddress("00-11-22-33-44"));
            Throws<QmArgumentException>("AssignAddress with bit count 33", Status.Argument,
                                        () => Library.AssignAddress("00-20-4A-00-00-01", "10.0.0.1", 33));
            // Nothing answers at .99: the refused connection shows at the first send.
            string nobody = dio.Substring(0, dio.LastIndexOf('.')) + ".99";
            Throws<QmException>("no unit at the address", Status.SendFailed, () => { var _ = new DigitalIo(nobody).Input; });
        }
        Throws<QmNotReadyException>("a unit after the session", Status.NotReady, () => { var _ = new DigitalIo(dio).Input; });
        using (var again = new Library()) Check("a session after the first one ended", again.IsOpen);
    }

    static int Main(string[] args)
    {
        if (args.Length != 8)
        {
            Console.Error.WriteLine("usage: mono Qm5xxxTest.exe EXPECTED_EXPORTS STATUS_LIST CONTROL DIO AI AO 5X60 LINK");
            return 2;
        }
        try
        {
            Declarations(args[0]);
            Statuses(args[1]);
            Units(args[2], args[3], args[4], args[5], args[6], args[7]);
        }
        catch (Exception e)
        {
            Check("no unexpected exception", false, e.ToString());
        }
        Console.WriteLine(passed + " passed, " + failed + " failed");
        return failed == 0 ? 0 : 1;
    }
}
