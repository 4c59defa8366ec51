-- Wireshark dissector for the 5xxx units' four network services:
--   TCP 14001  the controller's command lines and their replies   (qm5xxx)
--   TCP 30704  the module's pin records and replies               (qm5xxx_pins)
--   UDP 30718  discovery: the query, and the replies with the MAC (qm5xxx_disc)
--   TCP  9999  the configuration dialogue and its setup records   (qm5xxx_cfg)
-- Replies are decoded as the library reads them: hexadecimal pairs with its
-- rules (a space, characters past 'F'), the analog input's 24-bit totals with
-- their shifted sign threshold, divided by the sample count of the unit's
-- last status reply in the capture.
--
-- Use:  wireshark -X lua_script:tools/wireshark/qm5xxx.lua capture.pcap
--       tshark -X lua_script:tools/wireshark/qm5xxx.lua -r capture.pcap -Y qm5xxx
-- or copy the file into Wireshark's personal plugins folder.

local COMMAND_PORT, PIN_PORT, DISCOVERY_PORT, CONFIG_PORT = 14001, 30704, 30718, 9999

local f_tcp_stream = Field.new("tcp.stream")
-- Wireshark's Lua (5.2) has the bit32 library, no bit operators.
local band, rshift, lshift = bit32.band, bit32.rshift, bit32.lshift
local function idiv(a, b) return math.floor(a / b) end

-- ------------------------------------------------------------ the codec

-- Two characters as the library decodes a hexadecimal pair: a space counts
-- as 0 in the first place and makes the whole pair 0 in the second; a byte
-- below ':' (bytes 0x80 to 0xFF among them, taken as signed) is byte - 0x30,
-- any other byte - 0x37; modulo 256.
local function nibble(b)
    if b == 0x20 then return 0 end
    local signed = b >= 0x80 and b - 256 or b
    if signed < 0x3A then return (b - 0x30) % 256 end
    return (b - 0x37) % 256
end

local function hex_pair(s, i)
    local c1, c2 = s:byte(i), s:byte(i + 1)
    if not c1 or not c2 then return 0 end
    if c2 == 0x20 then return 0 end
    return (nibble(c1) * 16 + nibble(c2)) % 256
end

local function hex_word(s, i) return hex_pair(s, i) * 256 + hex_pair(s, i + 2) end

-- ------------------------------------------------------ TCP 14001: commands

local cmd = Proto("qm5xxx", "QM 5xxx unit commands")
local CF = {
    kind = ProtoField.string("qm5xxx.kind", "Message"),  -- "command" or "reply"
    letter = ProtoField.string("qm5xxx.command", "Command letter"),
    meaning = ProtoField.string("qm5xxx.meaning", "Meaning"),
    arguments = ProtoField.string("qm5xxx.arguments", "Arguments"),
    value = ProtoField.int32("qm5xxx.value", "Value"),
    channel = ProtoField.uint8("qm5xxx.channel", "Channel"),
    code = ProtoField.uint16("qm5xxx.code", "12-bit output code", base.HEX),
    first = ProtoField.uint8("qm5xxx.cyclic.first", "Cyclic, first value"),
    second = ProtoField.uint8("qm5xxx.cyclic.second", "Cyclic, second value"),
    reply_to = ProtoField.string("qm5xxx.reply_to", "Reply to command"),
    refused = ProtoField.bool("qm5xxx.refused", "Refused (begins with N)"),
    coding = ProtoField.uint8("qm5xxx.status.coding", "Coding flag (nonzero: offset binary)"),
    status1 = ProtoField.uint8("qm5xxx.status.byte1", "Status byte 1"),
    factor = ProtoField.uint8("qm5xxx.status.time_factor", "Time factor"),
    samples = ProtoField.uint8("qm5xxx.status.samples", "Sample count"),
    wait = ProtoField.uint32("qm5xxx.status.wait_ms", "Wait for the conversion (ms)"),
    total = ProtoField.int32("qm5xxx.total", "Channel total"),
    reading = ProtoField.int32("qm5xxx.reading", "Channel reading (total / samples, 16 bits)"),
    word = ProtoField.uint16("qm5xxx.word", "Word", base.HEX_DEC),
    byte = ProtoField.uint8("qm5xxx.byte", "Byte", base.HEX_DEC),
    firmware = ProtoField.string("qm5xxx.firmware", "Firmware text"),
    extra = ProtoField.bytes("qm5xxx.extra", "Bytes after the line end"),
}
cmd.fields = CF

-- Per command: what it means, the reply's expected length, how its
-- arguments read.
local COMMANDS = {
    p = {"cyclic setting", 7}, f = {"offset-binary coding", 7}, g = {"input range", 7},
    s = {"scan speed", 7}, h = {"channel interval", 7}, n = {"number of samples", 7},
    r = {"analog input status", 13}, c = {"analog input conversion", 53},
    t = {"analog output: set one channel", 21}, d = {"analog output: set all / read back", 21},
    o = {"digital output", 7}, i = {"digital input", 7}, v = {"firmware version", 25},
}

local command_of = {}   -- tcp stream -> command letter
local status_of = {}    -- unit address -> {coding, samples} of its last status reply

local function stream_id()
    local s = f_tcp_stream()
    return s and s.value or -1
end

local function add_command(tree, tvb, line)
    local letter = line:sub(1, 1)
    local args = line:sub(2)
    local info = COMMANDS[letter]
    tree:add(CF.kind, "command")
    tree:add(CF.letter, tvb(0, 1), letter)
    local meaning = info and info[1] or "unknown command"
    if #args == 0 and (letter == "o" or letter == "d") then meaning = meaning .. " (read)" end
    tree:add(CF.meaning, meaning)
    if #args > 0 then tree:add(CF.arguments, tvb(1, #args), args) end
    local a = tvb(1, #args)
    if letter == "g" and #args == 2 then
        tree:add(CF.value, a, tonumber(args) or -1)
    elseif letter == "p" and #args == 2 then
        local v = hex_pair(args, 1)
        tree:add(CF.value, a, v)
        tree:add(CF.first, a, rshift(v, 4))
        tree:add(CF.second, a, band(v, 0x0F))
    elseif #args == 2 then
        tree:add(CF.value, a, hex_pair(args, 1))
    elseif letter == "t" and #args == 6 then
        tree:add(CF.channel, tvb(1, 2), hex_pair(args, 1) + 1)
        tree:add(CF.code, tvb(3, 4), hex_word(args, 3))
    elseif letter == "d" and #args == 16 then
        for k = 0, 3 do
            local item = tree:add(CF.code, tvb(1 + 4 * k, 4), hex_word(args, 1 + 4 * k))
            item:append_text(" (channel " .. (k + 1) .. ")")
        end
    end
    return letter, meaning
end

local function add_reply(tree, tvb, line, letter, unit)
    tree:add(CF.kind, "reply")
    if letter then tree:add(CF.reply_to, letter) end
    local refused = line:byte(1) == 0x4E
    tree:add(CF.refused, tvb(0, 1), refused)
    if refused or not letter then return refused and "refused" or "reply" end
    local function field(offset, len) return tvb(math.min(offset, tvb:len() - 1), math.max(0, math.min(len, tvb:len() - offset))) end
    if letter == "r" then
        local b = {hex_pair(line, 5), hex_pair(line, 7), hex_pair(line, 9), hex_pair(line, 11)}
        tree:add(CF.coding, field(4, 2), b[1])
        tree:add(CF.status1, field(6, 2), b[2])
        tree:add(CF.factor, field(8, 2), b[3])
        tree:add(CF.samples, field(10, 2), b[4])
        local p = b[3] * b[4]
        tree:add(CF.wait, p > 10000 and idiv(p, 2) or 5000)
        status_of[unit] = {coding = b[1], samples = b[4]}
        return string.format("status: coding %d, samples %d", b[1], b[4])
    elseif letter == "c" then
        local st = status_of[unit]
        local readings = {}
        for k = 1, 8 do
            local at = 4 + 6 * (k - 1)
            local raw = hex_pair(line, at + 1) * 65536 + hex_pair(line, at + 3) * 256 + hex_pair(line, at + 5)
            local total = raw >= 0x808000 and raw - 16777216 or raw
            local item = tree:add(CF.total, field(at, 6), total)
            item:append_text(" (channel " .. k .. ")")
            if st then
                local v = 0
                if st.samples > 0 then
                    local q = total / st.samples
                    local r = q > 0 and q + 0.5 or q - 0.5
                    local t = r >= 0 and math.floor(r) or math.ceil(r)
                    v = t % 65536
                    if v >= 32768 then v = v - 65536 end
                end
                if st.coding ~= 0 then v = v + 32768 end
                item:add(CF.reading, v)
                readings[#readings + 1] = tostring(v)
            end
        end
        return #readings > 0 and "readings " .. table.concat(readings, " ") or "totals"
    elseif letter == "t" or letter == "d" then
        local words = {}
        for k = 0, 3 do
            local w = hex_word(line, 5 + 4 * k)
            tree:add(CF.word, field(4 + 4 * k, 4), w):append_text(" (channel " .. (k + 1) .. ")")
            words[#words + 1] = tostring(w)
        end
        return "words " .. table.concat(words, " ")
    elseif letter == "o" or letter == "i" then
        local v = hex_pair(line, 5)
        tree:add(CF.byte, field(4, 2), v)
        return "byte " .. v
    elseif letter == "v" then
        local text = line:sub(5, 24):gsub("%z.*", "")
        tree:add(CF.firmware, field(4, #text), text)
        return "firmware \"" .. text:gsub("\r", "") .. "\""
    end
    return "accepted"
end

function cmd.dissector(tvb, pinfo, tree)
    local bytes = tvb:raw()
    local to_unit = pinfo.dst_port == COMMAND_PORT
    local stream = stream_id()
    local letter = command_of[stream]
    local expected = (not to_unit and letter and COMMANDS[letter]) and COMMANDS[letter][2] or nil
    local cr = bytes:find("\r", 1, true)
    -- A line ends with its carriage return, or (a reply) at its expected length.
    local stop = cr
    if not to_unit and expected and (not cr or cr > expected) and #bytes >= expected then stop = expected end
    if not stop then
        pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
        pinfo.desegment_offset = 0
        return
    end
    pinfo.cols.protocol = "QM5xxx"
    local line = bytes:sub(1, stop)
    local subtree = tree:add(cmd, tvb(0, stop), "QM 5xxx " .. (to_unit and "command" or "reply"))
    local summary
    if to_unit then
        local meaning
        letter, meaning = add_command(subtree, tvb(0, stop), line:sub(1, stop - (cr == stop and 1 or 0)))
        command_of[stream] = letter
        summary = "Command " .. line:gsub("\r", "\\r") .. " (" .. meaning .. ")"
    else
        summary = "Reply to " .. (letter or "?") .. ": " .. add_reply(subtree, tvb(0, stop), line, letter, tostring(pinfo.src))
    end
    if stop < #bytes then subtree:add(CF.extra, tvb(stop, #bytes - stop)) end
    pinfo.cols.info = summary
    return #bytes
end

-- ------------------------------------------------------ TCP 30704: pins

local pins = Proto("qm5xxx_pins", "QM 5xxx module pins")
local PF = {
    kind = ProtoField.string("qm5xxx_pins.kind", "Message"),  -- "records" or "replies"
    records = ProtoField.uint32("qm5xxx_pins.records", "Records"),
    record = ProtoField.uint32("qm5xxx_pins.record", "Record"),
    code = ProtoField.uint8("qm5xxx_pins.code", "Command code", base.HEX,
                            {[0x13] = "get states", [0x1B] = "set states"}),
    mask = ProtoField.uint32("qm5xxx_pins.mask", "Pin mask", base.HEX),
    states = ProtoField.uint32("qm5xxx_pins.states", "Pin states", base.HEX),
    pin0 = ProtoField.bool("qm5xxx_pins.pin0", "Pin 0 (5x60 input 1, link data out)", 32, nil, 0x1),
    pin1 = ProtoField.bool("qm5xxx_pins.pin1", "Pin 1 (5x60 input 2, link clock)", 32, nil, 0x2),
    pin2 = ProtoField.bool("qm5xxx_pins.pin2", "Pin 2 (5x60 output, link data in)", 32, nil, 0x4),
    input = ProtoField.uint8("qm5xxx_pins.link.input", "Link input value", base.HEX_DEC),
    nibble = ProtoField.uint8("qm5xxx_pins.link.nibble", "Link identification nibble"),
    type_code = ProtoField.uint8("qm5xxx_pins.link.type_code", "Link type code", base.HEX_DEC),
}
pins.fields = PF

local records_of = {}  -- tcp stream -> how many records were sent

local function add_states(tree, range)
    local item = tree:add_le(PF.states, range)
    item:add_le(PF.pin0, range)
    item:add_le(PF.pin1, range)
    item:add_le(PF.pin2, range)
end

local TYPE_CODES = {[15] = 0, [14] = 1, [12] = 7, [8] = 31}

function pins.dissector(tvb, pinfo, tree)
    local to_unit = pinfo.dst_port == PIN_PORT
    local stream = stream_id()
    local size = to_unit and 9 or 5
    local want = to_unit and size or size * (records_of[stream] or 1)
    local len = tvb:len()
    if len < want or (to_unit and len % size ~= 0) then
        pinfo.desegment_len = to_unit and (size - len % size) or (want - len)
        pinfo.desegment_offset = 0
        return
    end
    local n = idiv(len, size)
    pinfo.cols.protocol = "QM5xxx pins"
    local subtree = tree:add(pins, tvb(0, n * size), "QM 5xxx pin " .. (to_unit and "records" or "replies"))
    subtree:add(PF.kind, to_unit and "records" or "replies")
    subtree:add(PF.records, n)
    local samples = {}
    for k = 0, n - 1 do
        local r = tvb(k * size, size)
        local rec = subtree:add(PF.record, r, k)
        rec:add(PF.code, r(0, 1))
        if to_unit then
            rec:add_le(PF.mask, r(1, 4))
            add_states(rec, r(5, 4))
        else
            add_states(rec, r(1, 4))
            samples[k] = band(rshift(r(1, 1):uint(), 2), 1)
        end
    end
    local info
    if to_unit then
        records_of[stream] = n
        local code = tvb(0, 1):uint()
        info = n == 1 and (code == 0x13 and "get states" or string.format("set states %02X", tvb(5, 1):uint()))
            or (n == 17 and "link output sequence (17 records)") or (n == 20 and "link input sequence (20 records)")
            or (n .. " records")
    elseif n == 20 then
        -- The link unit's input: samples 3 to 9 the value, 11 to 14 the nibble.
        local value, nib = 0, 0
        for k = 0, 6 do value = value + samples[3 + k] * lshift(1, k) end
        for k = 0, 3 do nib = nib + samples[11 + k] * lshift(1, k) end
        local type_code = TYPE_CODES[nib] or 127
        subtree:add(PF.input, value)
        subtree:add(PF.nibble, nib)
        subtree:add(PF.type_code, type_code)
        info = string.format("link input %d, type code %d", value, type_code)
    else
        info = n == 1 and string.format("states %02X", tvb(1, 1):uint()) or (n .. " replies")
    end
    pinfo.cols.info = (to_unit and "Pins: " or "Pin replies: ") .. info
    return n * size
end

-- ------------------------------------------------------ UDP 30718: discovery

local disc = Proto("qm5xxx_disc", "QM 5xxx discovery")
local DF = {
    kind = ProtoField.string("qm5xxx_disc.kind", "Message"),  -- "query" or "reply"
    mac = ProtoField.ether("qm5xxx_disc.mac", "Module MAC address"),
    head = ProtoField.bytes("qm5xxx_disc.head", "Reply bytes 0 to 23"),
    bad = ProtoField.string("qm5xxx_disc.unexpected", "Unexpected"),
}
disc.fields = DF

function disc.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "QM5xxx discovery"
    local subtree = tree:add(disc, tvb(), "QM 5xxx discovery")
    local len = tvb:len()
    if pinfo.dst_port == DISCOVERY_PORT then
        subtree:add(DF.kind, "query")
        if len ~= 4 or tvb(0, 4):uint() ~= 0xF6 then
            subtree:add(DF.bad, "not the query 00 00 00 F6")
        end
        pinfo.cols.info = "Discovery query"
    else
        subtree:add(DF.kind, "reply")
        if len == 30 then
            subtree:add(DF.head, tvb(0, 24))
            subtree:add(DF.mac, tvb(24, 6))
            pinfo.cols.info = "Discovery reply from " .. tostring(tvb(24, 6):ether())
        else
            subtree:add(DF.bad, len .. " bytes, not 30: the library passes it over")
            pinfo.cols.info = "Discovery reply of " .. len .. " bytes"
        end
    end
    return len
end

-- ------------------------------------------------------ TCP 9999: configuration

local cfg = Proto("qm5xxx_cfg", "QM 5xxx configuration")
local GF = {
    kind = ProtoField.string("qm5xxx_cfg.kind", "Message"),  -- "monitor", "line", "record", "text"
    line = ProtoField.string("qm5xxx_cfg.line", "Command"),
    text = ProtoField.string("qm5xxx_cfg.text", "Module text"),
    count = ProtoField.uint8("qm5xxx_cfg.record.count", "Data bytes"),
    address = ProtoField.uint16("qm5xxx_cfg.record.address", "Setup area offset", base.HEX),
    type = ProtoField.uint8("qm5xxx_cfg.record.type", "Record type", base.HEX, {[0x10] = "data", [0x01] = "end"}),
    data = ProtoField.bytes("qm5xxx_cfg.record.data", "Data"),
    check = ProtoField.uint8("qm5xxx_cfg.record.check", "Check byte", base.HEX),
    new_address = ProtoField.ipv4("qm5xxx_cfg.new_address", "New IP address"),
    bits = ProtoField.uint8("qm5xxx_cfg.bits", "Bit count"),
    port = ProtoField.uint16("qm5xxx_cfg.command_port", "Command port"),
}
cfg.fields = GF

local LINES = {M = "monitor mode", S0 = "setup follows", RS = "restart"}

function cfg.dissector(tvb, pinfo, tree)
    local bytes = tvb:raw()
    local to_unit = pinfo.dst_port == CONFIG_PORT
    pinfo.cols.protocol = "QM5xxx config"
    local subtree = tree:add(cfg, tvb(), "QM 5xxx configuration")
    if not to_unit then
        subtree:add(GF.kind, "text")
        subtree:add(GF.text, tvb(), bytes)
        pinfo.cols.info = "Module: " .. bytes:gsub("[\r\n]", " ")
        return #bytes
    end
    local pos, info = 1, {}
    while pos <= #bytes do
        local c = bytes:sub(pos, pos)
        if c == ":" then
            local stop = bytes:find("\\", pos, true)
            if not stop then
                pinfo.desegment_offset = pos - 1
                pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
                break
            end
            local hex = bytes:sub(pos + 1, stop - 1)
            local rec = {}
            for i = 1, #hex - 1, 2 do rec[#rec + 1] = hex_pair(hex, i) end
            local range = tvb(pos - 1, stop - pos + 1)
            local item = subtree:add(GF.kind, range, "record")
            if #rec >= 5 then
                item:add(GF.count, range, rec[1])
                item:add(GF.address, range, rec[2] * 256 + rec[3])
                item:add(GF.type, range, rec[4])
                -- The data bytes as a source of their own (the record carries them as text).
                local data_hex = {}
                for i = 5, #rec - 1 do data_hex[#data_hex + 1] = string.format("%02X", rec[i]) end
                if #data_hex > 0 then
                    item:add(GF.data, ByteArray.new(table.concat(data_hex)):tvb("Setup record data")())
                end
                item:add(GF.check, range, rec[#rec])
                if rec[4] == 0x10 and rec[2] * 256 + rec[3] == 0 and #rec >= 26 then
                    item:add(GF.new_address, range, Address.ip(string.format("%d.%d.%d.%d", rec[5], rec[6], rec[7], rec[8])))
                    item:add(GF.bits, range, rec[11])
                    item:add(GF.port, range, rec[25] + rec[26] * 256)
                    info[#info + 1] = string.format("setup %d.%d.%d.%d/%d", rec[5], rec[6], rec[7], rec[8], rec[11])
                else
                    info[#info + 1] = rec[4] == 1 and "end record" or string.format("record @%04X", rec[2] * 256 + rec[3])
                end
            end
            pos = stop + 1
        elseif c == "\r" then
            -- The line end of a command, sent on its own after it.
            pos = pos + 1
        else
            local cr = bytes:find("\r", pos, true)
            local stop = cr or #bytes
            local text = bytes:sub(pos, cr and stop - 1 or stop)
            local range = tvb(pos - 1, stop - pos + 1)
            subtree:add(GF.kind, range, text == "M" and "monitor" or "line")
            subtree:add(GF.line, range, text)
            info[#info + 1] = text .. (LINES[text] and " (" .. LINES[text] .. ")" or "")
            pos = stop + 1
        end
    end
    pinfo.cols.info = "Config: " .. (#info > 0 and table.concat(info, ", ") or "line end")
end

-- ------------------------------------------------------------ registration

DissectorTable.get("tcp.port"):add(COMMAND_PORT, cmd)
DissectorTable.get("tcp.port"):add(PIN_PORT, pins)
DissectorTable.get("udp.port"):add(DISCOVERY_PORT, disc)
DissectorTable.get("tcp.port"):add(CONFIG_PORT, cfg)
