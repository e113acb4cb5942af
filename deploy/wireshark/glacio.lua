-- Wireshark dissector of the Glacio8000 serial wire framing (docs/wire.md):
--
--   ~ VER ADR CID CMD/RTN LENGTH DATA CHKSUM CR     body in ASCII hex digits
--
-- for the pcapng files of `glacio-host export`, whose packets name this
-- dissector ("glacio") in their upper-PDU tag. Each packet is one frame as
-- the line carried it, or a run of noise, or a frame cut short; its
-- direction flag says whether the host wrote it (a request) or read it (an
-- answer). An answer carries no request code: it is linked to the request
-- before it from the same address, as the host links them.
--
-- Install: copy this file into the personal Lua plugins folder
-- (~/.local/lib/wireshark/plugins/), or load it for one run with
-- `tshark -X lua_script:glacio.lua`. docs/wireshark.md has the rest.
--
-- The tables between the markers come from the driver's own tables; the
-- build rewrites them (host/pcap/lua_tables.cpp). Edit around them.

local glacio = Proto("glacio", "Glacio8000 serial wire")

-- BEGIN TABLES
-- END TABLES

local STATUS = { [0] = "Bad", [1] = "Good" }

local pf = {
    version = ProtoField.uint8("glacio.version", "Version", base.HEX),
    address = ProtoField.uint8("glacio.address", "Address", base.DEC),
    device_class = ProtoField.uint8("glacio.device_class", "Device class", base.HEX),
    code = ProtoField.uint8("glacio.code", "Request code", base.HEX),
    request_name = ProtoField.string("glacio.request_name", "Request"),
    rtn = ProtoField.uint8("glacio.rtn", "Return code", base.HEX, RETURN_CODES),
    length = ProtoField.uint16("glacio.length", "Length (data bytes)", base.DEC),
    length_status = ProtoField.uint8("glacio.length.status", "Length check", base.DEC, STATUS),
    data = ProtoField.bytes("glacio.data", "Data"),
    checksum = ProtoField.uint16("glacio.checksum", "Checksum", base.HEX),
    checksum_computed = ProtoField.uint16("glacio.checksum.computed", "Computed checksum", base.HEX),
    checksum_status = ProtoField.uint8("glacio.checksum.status", "Checksum status", base.DEC, STATUS),
    response = ProtoField.bool("glacio.response", "Answer"),
    request_in = ProtoField.framenum("glacio.request_in", "Request in", base.NONE, frametype.REQUEST),
    response_in = ProtoField.framenum("glacio.response_in", "Answer in", base.NONE, frametype.RESPONSE),
    time = ProtoField.relative_time("glacio.time", "Time since request"),
    command = ProtoField.uint8("glacio.command", "Command byte", base.HEX),
    control = ProtoField.uint16("glacio.control", "Control code", base.DEC),
    setpoint = ProtoField.float("glacio.setpoint", "Set-point"),
    alarm = ProtoField.string("glacio.alarm", "Alarm"),
    noise = ProtoField.bytes("glacio.noise", "Noise"),
}

-- A field for each record field the answers carry: glacio.analog_42, ...
local value_fields = {}
for _, poll in pairs(POLL) do
    for _, f in ipairs(poll.fields) do
        local base_name = f.name:gsub("%[%d+%]$", "")
        if not value_fields[base_name] then
            local abbr = "glacio." .. base_name
            if f.kind == "analog" then
                value_fields[base_name] = ProtoField.float(abbr, base_name)
            elseif f.kind == "byte" then
                value_fields[base_name] = ProtoField.uint8(abbr, base_name, base.HEX)
            else
                value_fields[base_name] = ProtoField.uint8(abbr, base_name, base.DEC)
            end
            pf["value_" .. base_name] = value_fields[base_name]
        end
    end
end

local fields = {}
for _, f in pairs(pf) do fields[#fields + 1] = f end
glacio.fields = fields

local ef = {
    bad_checksum = ProtoExpert.new("glacio.checksum.bad", "Bad checksum",
        expert.group.CHECKSUM, expert.severity.ERROR),
    bad_length = ProtoExpert.new("glacio.length.bad", "Length word and data disagree",
        expert.group.MALFORMED, expert.severity.ERROR),
    bad_hex = ProtoExpert.new("glacio.bad_hex", "Not a hex digit",
        expert.group.MALFORMED, expert.severity.ERROR),
    cut = ProtoExpert.new("glacio.cut", "Frame cut short",
        expert.group.MALFORMED, expert.severity.ERROR),
    too_short = ProtoExpert.new("glacio.too_short", "Body shorter than a frame without data",
        expert.group.MALFORMED, expert.severity.ERROR),
    noise = ProtoExpert.new("glacio.noise.bytes", "Bytes outside any frame",
        expert.group.PROTOCOL, expert.severity.WARN),
    short_answer = ProtoExpert.new("glacio.short_answer", "Answer shorter than its request needs",
        expert.group.PROTOCOL, expert.severity.WARN),
    link_error = ProtoExpert.new("glacio.rtn.link_error", "The unit could not take the request",
        expert.group.RESPONSE_CODE, expert.severity.WARN),
    unit_error = ProtoExpert.new("glacio.rtn.error", "The unit did not carry out the request",
        expert.group.RESPONSE_CODE, expert.severity.NOTE),
    no_request = ProtoExpert.new("glacio.no_request", "No request of this address before it",
        expert.group.SEQUENCE, expert.severity.NOTE),
    unknown_request = ProtoExpert.new("glacio.unknown_request", "Not a request of the driver",
        expert.group.PROTOCOL, expert.severity.NOTE),
}
local experts = {}
for _, e in pairs(ef) do experts[#experts + 1] = e end
glacio.experts = experts

-- Request and answer tracking, made on the first pass in frame order:
-- pending[address] is the last request to that address; links[frame] what
-- was found for a frame.
local pending, links = {}, {}
function glacio.init()
    pending, links = {}, {}
end

local function hex_value(tvb, offset, digits)
    local v = 0
    for i = 0, digits - 1 do
        local c = tvb(offset + i, 1):uint()
        local d
        if c >= 0x30 and c <= 0x39 then d = c - 0x30
        elseif c >= 0x41 and c <= 0x46 then d = c - 0x37
        elseif c >= 0x61 and c <= 0x66 then d = c - 0x57
        else return nil end
        v = v * 16 + d
    end
    return v
end

local function request_name(code, lead)
    if POLL[code] then return POLL[code].name end
    local controls = CONTROLS[code]
    if controls then
        local c = lead and controls[lead]
        if c then return c.name end
        return "control request with an unknown command byte"
    end
    return nil
end

local function nstime(seconds)
    local us = math.floor(seconds * 1e6 + 0.5)
    return NSTime.new(math.floor(us / 1e6), (us % 1e6) * 1000)
end

-- The data of an answer read through the request it answers.
local function decode_answer(tree, tvb, data_offset, data, link)
    local poll = POLL[link.code]
    if poll then
        if #data < poll.min_length then
            tree:add_proto_expert_info(ef.short_answer, string.format(
                "%d data bytes, request 0x%02X needs %d", #data, link.code, poll.min_length))
        end
        local alarms = {}
        for _, f in ipairs(poll.fields) do
            local base_name = f.name:gsub("%[%d+%]$", "")
            local field = value_fields[base_name]
            if f.kind == "analog" and f.byte + 1 < #data then
                local word = data[f.byte + 1] * 256 + data[f.byte + 2]
                tree:add(field, tvb(data_offset + 2 * f.byte, 4), word / 10)
                    :set_text(string.format("%s: %.1f", f.name, word / 10))
            elseif f.kind == "byte" and f.byte < #data then
                tree:add(field, tvb(data_offset + 2 * f.byte, 2), data[f.byte + 1])
                    :set_text(string.format("%s: 0x%02X", f.name, data[f.byte + 1]))
            elseif f.kind == "bit" and f.byte < #data then
                local set = math.floor(data[f.byte + 1] / 2 ^ f.bit) % 2
                local item = tree:add(field, tvb(data_offset + 2 * f.byte, 2), set)
                local text = string.format("%s (data byte %d, bit %d): %d", f.name, f.byte, f.bit, set)
                if f.alarm then text = text .. " (" .. f.alarm .. ")" end
                item:set_text(text)
                if f.alarm and set == 1 then
                    tree:add(pf.alarm, tvb(data_offset + 2 * f.byte, 2), f.alarm)
                    alarms[#alarms + 1] = f.alarm
                end
            end
        end
        return alarms
    end
    return {}
end

local function dissect_frame(tvb, pinfo, tree, outbound)
    local n = tvb:len()
    local complete = tvb(n - 1, 1):uint() == 0x0D
    local body_end = complete and n - 1 or n  -- one past the body
    if body_end - 1 < 16 then
        tree:add_proto_expert_info(complete and ef.too_short or ef.cut)
        pinfo.cols.info:append(complete and " (too short)" or " (cut short)")
        return
    end
    local ver = hex_value(tvb, 1, 2)
    local adr = hex_value(tvb, 3, 2)
    local cid = hex_value(tvb, 5, 2)
    local code = hex_value(tvb, 7, 2)
    local length = hex_value(tvb, 9, 4)
    if not (ver and adr and cid and code and length) then
        tree:add_proto_expert_info(ef.bad_hex)
        return
    end
    tree:add(pf.version, tvb(1, 2), ver)
    tree:add(pf.address, tvb(3, 2), adr)
    tree:add(pf.device_class, tvb(5, 2), cid)
    if outbound == nil then outbound = POLL[code] ~= nil or CONTROLS[code] ~= nil end
    local code_item
    if outbound then
        code_item = tree:add(pf.code, tvb(7, 2), code)
    else
        tree:add(pf.rtn, tvb(7, 2), code)
    end
    tree:add(pf.response, tvb(7, 2), not outbound):set_generated()

    -- Data digits: what lies between the length word and the checksum.
    local data_offset = 13
    local data_digits = complete and body_end - data_offset - 4 or body_end - data_offset
    local length_item = tree:add(pf.length, tvb(9, 4), length)
    local length_good = complete and data_digits >= 0 and data_digits % 2 == 0
        and data_digits == 2 * length and length <= MAX_DATA
    tree:add(pf.length_status, tvb(9, 4), length_good and 1 or 0):set_generated()
    if complete and not length_good then
        length_item:add_proto_expert_info(ef.bad_length, string.format(
            "length word %d, %d data digits", length, data_digits))
    end

    local data = {}
    local hex_good = true
    local whole = data_digits - data_digits % 2
    for i = 0, whole / 2 - 1 do
        local b = hex_value(tvb, data_offset + 2 * i, 2)
        if not b then hex_good = false break end
        data[#data + 1] = b
    end
    if data_digits > 0 then tree:add(pf.data, tvb(data_offset, data_digits)) end
    if not hex_good then tree:add_proto_expert_info(ef.bad_hex) end

    local checksum_good = false
    if complete then
        local sum = 0
        for i = 1, body_end - 5 do sum = sum + tvb(i, 1):uint() end
        local computed = (0x10000 - sum % 0x10000) % 0x10000
        local given = hex_value(tvb, body_end - 4, 4)
        local item = tree:add(pf.checksum, tvb(body_end - 4, 4), given or 0)
        tree:add(pf.checksum_computed, tvb(body_end - 4, 4), computed):set_generated()
        checksum_good = given == computed
        tree:add(pf.checksum_status, tvb(body_end - 4, 4), checksum_good and 1 or 0):set_generated()
        if not checksum_good then
            item:add_proto_expert_info(ef.bad_checksum, string.format(
                "Bad checksum: 0x%04X given, 0x%04X computed", given or 0, computed))
        end
    else
        tree:add_proto_expert_info(ef.cut, "Frame cut short: no end byte")
    end
    local good = complete and length_good and hex_good and checksum_good

    local info
    if outbound then
        local lead = data[1]
        local name = request_name(code, lead)
        if name then
            code_item:append_text(" (" .. name .. ")")
            tree:add(pf.request_name, tvb(7, 2), name):set_generated()
        else
            code_item:add_proto_expert_info(ef.unknown_request)
        end
        local controls = CONTROLS[code]
        if controls and lead then
            tree:add(pf.command, tvb(data_offset, 2), lead)
            local c = controls[lead]
            if c then
                tree:add(pf.control, tvb(data_offset, 2), c.code):set_generated()
                if c.setpoint and #data >= 3 then
                    local word = data[2] * 256 + data[3]
                    if word >= 0x8000 then word = word - 0x10000 end
                    tree:add(pf.setpoint, tvb(data_offset + 2, 4), word / 10)
                end
            end
        end
        info = string.format("Request 0x%02X to unit %d", code, adr)
        if name then info = info .. ": " .. name end
        if not pinfo.visited then
            pending[adr] = { frame = pinfo.number, code = code, lead = lead, version = ver,
                             class = cid, time = pinfo.abs_ts, answered = false }
            links[pinfo.number] = {}
        end
        local link = links[pinfo.number]
        if link and link.response then
            tree:add(pf.response_in, tvb(7, 2), link.response):set_generated()
        end
    else
        if not pinfo.visited and good then
            local req = pending[adr]
            if req and not req.answered and req.version == ver and req.class == cid
                and not LINK_ERRORS[code] then
                req.answered = true
                links[pinfo.number] = { request = req.frame, code = req.code, lead = req.lead,
                                        delta = pinfo.abs_ts - req.time }
                links[req.frame].response = pinfo.number
            end
        end
        local link = links[pinfo.number]
        info = string.format("Answer from unit %d: %s", adr,
            RETURN_CODES[code] or OTHER_RETURN_CODE)
        if LINK_ERRORS[code] then
            tree:add_proto_expert_info(ef.link_error, RETURN_CODES[code])
        elseif code ~= 0 then
            tree:add_proto_expert_info(ef.unit_error, RETURN_CODES[code] or OTHER_RETURN_CODE)
        end
        if link then
            tree:add(pf.request_in, tvb(7, 2), link.request):set_generated()
            tree:add(pf.time, tvb(7, 2), nstime(link.delta)):set_generated()
            tree:add(pf.code, tvb(7, 2), link.code):set_generated()
            local name = request_name(link.code, link.lead)
            if name then tree:add(pf.request_name, tvb(7, 2), name):set_generated() end
            info = string.format("Answer to 0x%02X from unit %d: %s", link.code, adr,
                RETURN_CODES[code] or OTHER_RETURN_CODE)
            if code == 0 then
                local alarms = decode_answer(tree, tvb, data_offset, data, link)
                if #alarms > 0 then info = info .. ", alarms: " .. table.concat(alarms, ", ") end
            end
        elseif good and not LINK_ERRORS[code] then
            tree:add_proto_expert_info(ef.no_request)
        end
    end
    if not complete then info = info .. " (cut short)"
    elseif not checksum_good then info = info .. " (bad checksum)"
    elseif not length_good then info = info .. " (bad length)" end
    pinfo.cols.info = info
end

function glacio.dissector(tvb, pinfo, tree)
    local n = tvb:len()
    if n == 0 then return 0 end
    pinfo.cols.protocol = "GLACIO"
    local subtree = tree:add(glacio, tvb())
    local outbound = nil
    if pinfo.p2p_dir == 0 then outbound = true elseif pinfo.p2p_dir == 1 then outbound = false end
    if tvb(0, 1):uint() ~= 0x7E then
        subtree:add(pf.noise, tvb())
        subtree:add_proto_expert_info(ef.noise, string.format("%d bytes outside any frame", n))
        pinfo.cols.info = string.format("Noise: %d bytes outside any frame", n)
        subtree:append_text(", noise")
        return n
    end
    dissect_frame(tvb, pinfo, subtree, outbound)
    return n
end
