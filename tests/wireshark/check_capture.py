"""Checks what tshark decoded with the dissector (tshark -T json
--no-duplicate-keys) against what dissector_test.sh made the tool send."""

import json
import sys

text = open(sys.argv[1]).read()
frames = json.loads(text)
failures = []


def check(what, condition):
    if not condition:
        failures.append(what)


check("no Lua error in the decoded capture", "Lua Error" not in text)

layers = [f["_source"]["layers"] for f in frames]
of = lambda proto: [l[proto] for l in layers if isinstance(l.get(proto), dict)]
listed = lambda v: v if isinstance(v, list) else [v]

# ---- TCP 14001: every command, and its reply decoded by the command it answers.
cmd = of("qm5xxx")
commands = [c for c in cmd if c.get("qm5xxx.kind") == "command"]
replies = {}
for c in cmd:
    if c.get("qm5xxx.kind") == "reply":
        replies.setdefault(c.get("qm5xxx.reply_to"), []).append(c)
letters = [c["qm5xxx.command"] for c in commands]
check("the commands in order: %s" % letters,
      letters == ["i", "o", "v", "g", "p", "r", "r", "c", "t", "d", "d"])
by_letter = {}
for c in commands:
    by_letter.setdefault(c["qm5xxx.command"], []).append(c)
check("i: digital input read", by_letter["i"][0]["qm5xxx.meaning"] == "digital input")
check("i reply: the input byte 5", replies["i"][0].get("qm5xxx.byte") == "0x05")
check("o01: value 1", by_letter["o"][0].get("qm5xxx.value") == "1" and by_letter["o"][0]["qm5xxx.arguments"] == "01")
check("v reply: the firmware text", replies["v"][0].get("qm5xxx.firmware", "").startswith("QM DIO fw 2.04"))
check("g03: range 3 (decimal)", by_letter["g"][0].get("qm5xxx.value") == "3")
p = by_letter["p"][0]
check("p25: cyclic 2 and 5", p.get("qm5xxx.cyclic.first") == "2" and p.get("qm5xxx.cyclic.second") == "5")
status = replies["r"][0]
check("r reply: coding 0, time factor 101, 4 samples, the 5000 ms wait",
      (status.get("qm5xxx.status.coding"), status.get("qm5xxx.status.time_factor"),
       status.get("qm5xxx.status.samples"), status.get("qm5xxx.status.wait_ms")) == ("0", "101", "4", "5000"))
conv = replies["c"][0]
totals = listed(conv.get("qm5xxx.total", []))
check("c reply: eight totals, 4 x 1000 and 4 x -2500 first: %s" % totals,
      len(totals) == 8 and totals[:3] == ["4000", "-10000", "0"])
readings = [t.get("qm5xxx.reading") for t in listed(conv.get("qm5xxx.total_tree", []))]
check("c reply: the readings divided by the status reply's sample count: %s" % readings,
      readings[:3] == ["1000", "-2500", "0"])
t = by_letter["t"][0]
check("t010FFF: channel 2, code 0x0FFF (the value -1)", t.get("qm5xxx.channel") == "2" and t.get("qm5xxx.code") == "0x0fff")
check("t reply: the four words read back", listed(replies["t"][0].get("qm5xxx.word")) == ["0x0000", "0x0fff", "0x0000", "0x0000"])
d_set, d_read = by_letter["d"]
check("d with four codes: 100, 200, 0, 0", listed(d_set.get("qm5xxx.code")) == ["0x0064", "0x00c8", "0x0000", "0x0000"])
check("d without codes: a read-back", d_read["qm5xxx.meaning"].endswith("(read)") and "qm5xxx.code" not in d_read)
check("d reply: the words set", listed(replies["d"][0].get("qm5xxx.word")) == ["0x0064", "0x00c8", "0x0000", "0x0000"])
check("the refused read-back: refused, no words",
      replies["d"][-1].get("qm5xxx.refused") == "1" and "qm5xxx.word" not in replies["d"][-1])
check("replies are not refused otherwise", all(r.get("qm5xxx.refused") == "0" for r in cmd
                                               if r.get("qm5xxx.kind") == "reply" and r is not replies["d"][-1]))

# ---- TCP 30704: the 5x60's get and set, and the link unit's sequences.
pins = of("qm5xxx_pins")
sent = [x for x in pins if x["qm5xxx_pins.kind"] == "records"]
back = [x for x in pins if x["qm5xxx_pins.kind"] == "replies"]
check("pin messages: get, set, link input (20), link output (17): %s" % [x["qm5xxx_pins.records"] for x in sent],
      [x["qm5xxx_pins.records"] for x in sent] == ["1", "1", "20", "17"])
get = sent[0]["qm5xxx_pins.record_tree"]
check("get states: code 0x13, mask 0", get["qm5xxx_pins.code"] == "0x13" and get["qm5xxx_pins.mask"] == "0x00000000")
check("get reply: input 1 on (pin 0)", back[0]["qm5xxx_pins.record_tree"]["qm5xxx_pins.states_tree"]["qm5xxx_pins.pin0"] == "1")
set_ = sent[1]["qm5xxx_pins.record_tree"]
check("set states: code 0x1B, mask 7, pin 2 on",
      (set_["qm5xxx_pins.code"], set_["qm5xxx_pins.mask"], set_["qm5xxx_pins.states"]) == ("0x1b", "0x00000007", "0x00000004"))
check("link input: value 42 and type code 7 from the 20 replies",
      (back[2].get("qm5xxx_pins.link.input"), back[2].get("qm5xxx_pins.link.type_code")) == ("0x2a", "0x07"))
check("link output sequence: mask 3 in every record",
      all(r["qm5xxx_pins.mask"] == "0x00000003" for r in sent[3]["qm5xxx_pins.record_tree"]))

# ---- UDP 30718: the queries and the replies' MAC addresses.
disc = of("qm5xxx_disc")
check("discovery: a query", any(x["qm5xxx_disc.kind"] == "query" and "qm5xxx_disc.unexpected" not in x for x in disc))
macs = [x.get("qm5xxx_disc.mac") for x in disc if x["qm5xxx_disc.kind"] == "reply"]
check("discovery: the wanted unit's MAC among the replies: %s" % macs, "00:20:4a:77:05:0a" in macs)

# ---- TCP 9999: the dialogue, and the first record's new address.
cfg = of("qm5xxx_cfg")
steps = [x.get("qm5xxx_cfg.line") or x["qm5xxx_cfg.kind"] for x in cfg if x["qm5xxx_cfg.kind"] != "text"]
check("configuration: M, S0, five records, RS: %s" % steps,
      steps == ["M", "S0", "record", "record", "record", "record", "record", "RS"])
records = [x["qm5xxx_cfg.kind_tree"] for x in cfg if x["qm5xxx_cfg.kind"] == "record"]
first = records[0]
check("record 1: 10.77.5.20, 24 bits, the command port 14001",
      (first.get("qm5xxx_cfg.new_address"), first.get("qm5xxx_cfg.bits"), first.get("qm5xxx_cfg.command_port"))
      == ("10.77.5.20", "24", "14001"))
check("record 1: its 32 data bytes", len(first.get("qm5xxx_cfg.record.data", "").split(":")) == 32)
check("the records' offsets and the end record",
      [r["qm5xxx_cfg.record.address"] for r in records] == ["0x0000", "0x0020", "0x0040", "0x0060", "0x0000"]
      and records[4]["qm5xxx_cfg.record.type"] == "0x01" and all(r["qm5xxx_cfg.record.check"] == "0xff" for r in records))
check("the module's text is shown", any("monitor mode" in x.get("qm5xxx_cfg.text", "") for x in cfg))

for f in failures:
    print("FAIL:", f)
print("%d checks failed" % len(failures) if failures else "dissector: every decoded field as sent")
sys.exit(1 if failures else 0)
