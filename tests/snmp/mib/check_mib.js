// Checks deploy/snmp/GLACIO-HOST-MIB.txt with the MIB parser of the npm
// package net-snmp, whose module store carries the SNMPv2 base modules that
// Debian does not ship; and, given what a run served, that the module and
// the subagent agree.
//
//   node check_mib.js MIB                  the module alone
//   node check_mib.js MIB WALK [TRAPS]     and a walk of the subtree
//                                          (snmpwalk -On), and what
//                                          snmptrapd -On logged
//
// Every fault is one line on standard error; the exit status is 1 when
// there was any, 0 when there was none.
"use strict";

const fs = require("fs");
const snmp = require("net-snmp");

const MODULE = "GLACIO-HOST-MIB";
const ROOT = "1.3.6.1.4.1.32473";
const faults = [];
const fault = (text) => faults.push(text);

const [mibPath, walkPath, trapPath] = process.argv.slice(2);
if (!mibPath) {
    console.error("usage: node check_mib.js MIB [WALK [TRAPS]]");
    process.exit(2);
}

const store = snmp.createModuleStore();
try {
    store.loadFromFile(mibPath);
} catch (e) {
    console.error(`${mibPath}: the parser refused the module: ${e.message}`);
    process.exit(1);
}
const mib = store.getModule(MODULE);
if (!mib) {
    console.error(`${mibPath}: no module ${MODULE}`);
    process.exit(1);
}
const text = fs.readFileSync(mibPath, "utf8");
const defs = Object.values(mib).filter((d) => d && d.ObjectName);
const byName = Object.fromEntries(defs.map((d) => [d.ObjectName, d]));
const ofMacro = (m) => defs.filter((d) => d.MACRO === m);

// The module: one identity at the placeholder arc, imports that exist.
const identities = ofMacro("MODULE-IDENTITY");
if (identities.length !== 1) fault(`${identities.length} MODULE-IDENTITY, not 1`);
else if (identities[0].OID !== ROOT) fault(`the MODULE-IDENTITY is at ${identities[0].OID}, not ${ROOT}`);
const macros = new Set(["MODULE-IDENTITY", "OBJECT-TYPE", "NOTIFICATION-TYPE", "TEXTUAL-CONVENTION",
                        "MODULE-COMPLIANCE", "OBJECT-GROUP", "NOTIFICATION-GROUP"]);
for (const [from, names] of Object.entries(mib.IMPORTS || {})) {
    const source = store.getModule(from);
    if (!source) { fault(`imports from ${from}, which the store lacks`); continue; }
    for (const n of names)
        if (!(n in source) && !macros.has(n)) fault(`imports ${n}, which ${from} does not define`);
}

// Every object and notification under the root, every name it refers to defined.
const objects = ofMacro("OBJECT-TYPE");
const notifications = ofMacro("NOTIFICATION-TYPE");
for (const d of [...objects, ...notifications, ...ofMacro("OBJECT-GROUP"), ...ofMacro("NOTIFICATION-GROUP")])
    if (!d.OID || !d.OID.startsWith(ROOT + ".")) fault(`${d.ObjectName} is at ${d.OID}, outside ${ROOT}`);
const refer = (owner, names) => {
    for (const n of names || []) if (!byName[n]) fault(`${owner} names ${n}, which is not defined`);
};
for (const d of objects) refer(d.ObjectName, d.INDEX);
for (const d of notifications) refer(d.ObjectName, d.OBJECTS);
for (const g of ofMacro("OBJECT-GROUP")) refer(g.ObjectName, g.OBJECTS);
for (const g of ofMacro("NOTIFICATION-GROUP")) refer(g.ObjectName, g.NOTIFICATIONS);

// Conformance: every accessible object in one object group, every notification in one
// notification group, and a compliance statement.
if (ofMacro("MODULE-COMPLIANCE").length === 0) fault("no MODULE-COMPLIANCE");
const accessible = objects.filter((d) => d["MAX-ACCESS"] !== "not-accessible");
const countIn = (name, groups, member) => groups.filter((g) => (g[member] || []).includes(name)).length;
for (const d of accessible) {
    const n = countIn(d.ObjectName, ofMacro("OBJECT-GROUP"), "OBJECTS");
    if (n !== 1) fault(`${d.ObjectName} is in ${n} object groups, not 1`);
}
for (const d of notifications) {
    const n = countIn(d.ObjectName, ofMacro("NOTIFICATION-GROUP"), "NOTIFICATIONS");
    if (n !== 1) fault(`${d.ObjectName} is in ${n} notification groups, not 1`);
}

// The readings' names and units: UTF-8, as the site wrote them.
const utf8 = /GlacioUtf8String\s*::=\s*TEXTUAL-CONVENTION\s+DISPLAY-HINT\s+"([^"]*)"/.exec(text);
if (!utf8 || utf8[1] !== "255t") fault('GlacioUtf8String has no DISPLAY-HINT "255t"');
for (const n of ["glacioReadingName", "glacioReadingUnit"])
    if (!byName[n] || byName[n].SYNTAX !== "GlacioUtf8String") fault(`${n} is not a GlacioUtf8String`);

// The readings in tenths: Integer32 shown with one decimal.
const tenths = /GlacioTenths\s*::=\s*TEXTUAL-CONVENTION\s+DISPLAY-HINT\s+"([^"]*)"/.exec(text);
if (!tenths || tenths[1] !== "d-1") fault('GlacioTenths has no DISPLAY-HINT "d-1"');
if (!byName.GlacioTenths || byName.GlacioTenths.SYNTAX !== "Integer32") fault("GlacioTenths is not an Integer32");
if (!byName.glacioReadingValue || byName.glacioReadingValue.SYNTAX !== "GlacioTenths")
    fault("glacioReadingValue is not in GlacioTenths");
// And in hundredths, shown with two: what a scale of 0.1 makes of 23.5.
const hundredths = /GlacioHundredths\s*::=\s*TEXTUAL-CONVENTION\s+DISPLAY-HINT\s+"([^"]*)"/.exec(text);
if (!hundredths || hundredths[1] !== "d-2") fault('GlacioHundredths has no DISPLAY-HINT "d-2"');
if (!byName.GlacioHundredths || byName.GlacioHundredths.SYNTAX !== "Integer32")
    fault("GlacioHundredths is not an Integer32");
if (!byName.glacioReadingHundredths || byName.glacioReadingHundredths.SYNTAX !== "GlacioHundredths")
    fault("glacioReadingHundredths is not in GlacioHundredths");

// What snmpwalk -On shows for each base type.
const shownAs = (syntax) => {
    const base = typeof syntax === "object" ? Object.keys(syntax)[0] : syntax;
    const tc = byName[base];
    if (tc && tc.MACRO === "TEXTUAL-CONVENTION") return shownAs(tc.SYNTAX);
    return { DisplayString: "STRING", "OCTET STRING": "STRING", Integer32: "INTEGER", INTEGER: "INTEGER",
             TruthValue: "INTEGER", Counter32: "Counter32", Unsigned32: "Gauge32" }[base] || base;
};
// Without the module loaded, snmpwalk shows an octet string that is not all
// printable ASCII (UTF-8 text) in hex.
const sameType = (shown, want) => shown === want || (want === "STRING" && shown === "Hex-STRING");

// The walk: every instance served is of a column the module names, of its
// type, with as many index arcs as its entry has; every column is served.
if (walkPath) {
    const readable = objects.filter((d) => d["MAX-ACCESS"] === "read-only");
    const served = new Set();
    const lines = fs.readFileSync(walkPath, "utf8").split("\n").filter((l) => l.trim() !== "");
    if (lines.length === 0) fault(`${walkPath}: the walk is empty`);
    for (const line of lines) {
        const m = /^\.?([0-9.]+) = (?:([A-Za-z0-9-]+): )?(.*)$/.exec(line);
        if (!m) { fault(`${walkPath}: not a line of snmpwalk -On: ${line}`); continue; }
        const [, oid, type = "STRING"] = m;
        const column = readable.find((d) => oid.startsWith(d.OID + "."));
        if (!column) { fault(`served ${oid}, which the module does not name`); continue; }
        served.add(column.ObjectName);
        const entry = defs.find((d) => column.OID.startsWith(d.OID + ".") && d.INDEX);
        const arcs = oid.slice(column.OID.length + 1).split(".").length;
        const want = entry ? entry.INDEX.length : 1;
        if (arcs !== want) fault(`${oid}: ${arcs} index arcs for ${column.ObjectName}, whose entry has ${want}`);
        const shown = shownAs(column.SYNTAX);
        if (!sameType(type, shown)) fault(`${oid}: ${type} for ${column.ObjectName}, which is ${shown}`);
    }
    for (const d of readable) if (!served.has(d.ObjectName)) fault(`${d.ObjectName} (${d.OID}) is not served`);
}

// The notifications logged: each one the module names, carrying its
// objects in their order.
if (trapPath) {
    const trapOid = "1.3.6.1.6.3.1.1.4.1.0";
    let seen = 0;
    for (const line of fs.readFileSync(trapPath, "utf8").split("\n")) {
        const at = line.indexOf(`.${trapOid} = OID: .`);
        if (at < 0) continue;
        const kind = /= OID: \.([0-9.]+)/.exec(line.slice(at))[1];
        if (!kind.startsWith(ROOT + ".")) continue;
        ++seen;
        const n = notifications.find((d) => d.OID === kind);
        if (!n) { fault(`notification ${kind} is not named by the module`); continue; }
        const carried = [...line.matchAll(/\.([0-9.]+) = /g)].map((v) => v[1])
            .filter((o) => o.startsWith(ROOT + "."));
        const want = n.OBJECTS.map((o) => byName[o].OID + ".0");
        if (carried.join(" ") !== want.join(" "))
            fault(`${n.ObjectName} carried ${carried.join(" ")}, not ${want.join(" ")}`);
    }
    if (seen === 0) fault(`${trapPath}: no notification of the module`);
}

for (const f of faults) console.error(`${mibPath}: ${f}`);
process.exit(faults.length === 0 ? 0 : 1);
