/*
 * Holds the whole status page, markup, styles and script, as one string constant. In the browser,
 * the script first asks /api/history for the series names and past points, then polls /api/status,
 * waiting two seconds after each attempt ends, failed or not, so requests never overlap. Each good
 * answer adds new readings to the in-browser history and rebuilds the unit sections, charts and
 * line table from scratch; a failed one leaves the last view standing beside an error text. The
 * history must come first: the series list fixes which readings are kept and which column of a
 * point each one fills.
 */
#include "host/http/status_page.h"

namespace tool {

// The raw string ends at the first )PAGE", so the page must not contain that sequence; backslashes
// in its regexes need no doubling. A history point is [time, value of series 0, value of series 1,
// ...], hence p[i + 1] for series i. Points must stay in rising time order, so remember() skips a
// time already seen or not newer than the last, and drops points over an hour older than the
// newest. A flat chart is widened to avoid dividing by zero: all values -18 give the range -19 to
// -17 and y = 4 + 126 * 1 / 2 = 67. Text goes in through textContent, so names are not parsed as
// markup.
const char kStatusPage[] = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>glacio-host run</title>
<style>
  :root { --ok: #1b7f3b; --bad: #b3261e; --warn: #a15c00; --muted: #5f6368; --line: #dadce0; }
  * { box-sizing: border-box; }
  body { font: 14px/1.4 system-ui, sans-serif; margin: 0; color: #202124; background: #f6f7f9; }
  header { background: #263238; color: #fff; padding: 10px 18px; display: flex; gap: 18px; align-items: baseline; flex-wrap: wrap; }
  header h1 { font-size: 17px; margin: 0; }
  header .meta { color: #cfd8dc; font-size: 12px; }
  main { padding: 14px 18px; display: grid; gap: 14px; }
  section.unit, section.lines { background: #fff; border: 1px solid var(--line); border-radius: 6px; padding: 12px 14px; }
  .unit h2 { font-size: 16px; margin: 0 0 6px; display: flex; gap: 10px; align-items: center; }
  .badge { font-size: 12px; font-weight: 600; padding: 2px 8px; border-radius: 10px; color: #fff; }
  .badge.up { background: var(--ok); } .badge.down { background: var(--bad); } .badge.wait { background: var(--muted); }
  .sub { color: var(--muted); font-size: 12px; margin-bottom: 8px; }
  .cols { display: grid; grid-template-columns: minmax(260px, 1fr) minmax(260px, 1fr); gap: 14px; }
  table { border-collapse: collapse; width: 100%; }
  th, td { text-align: left; padding: 3px 6px; border-bottom: 1px solid #eee; font-variant-numeric: tabular-nums; }
  th { color: var(--muted); font-weight: 500; font-size: 12px; }
  td.values { display: flex; gap: 4px; flex-wrap: wrap; }
  span.reading { min-width: 3.2em; text-align: right; padding: 0 4px; background: #f1f3f4; border-radius: 3px; }
  .alarm { color: var(--bad); } .alarm.level4 { color: var(--warn); }
  .none { color: var(--muted); font-style: italic; }
  .charts { display: grid; grid-template-columns: repeat(auto-fit, minmax(320px, 1fr)); gap: 10px; margin-top: 10px; }
  .chart h3 { font-size: 13px; margin: 0 0 2px; font-weight: 600; }
  .chart svg { width: 100%; height: 150px; background: #fbfbfc; border: 1px solid #eee; }
  .legend span { font-size: 11px; margin-right: 8px; }
  #error { color: var(--bad); }
</style>
</head>
<body>
<header><h1>glacio-host run</h1><span class="meta" id="tool"></span><span class="meta" id="updated">loading…</span><span class="meta" id="error"></span></header>
<main id="units"></main>
<script>
"use strict";
const HOUR = 3600;
const COLORS = ["#1a73e8", "#d93025", "#188038", "#e37400", "#9334e6", "#007b83"];
let series = [];
const history = {};
const seen = {};

function el(tag, attrs, text) {
  const e = document.createElement(tag);
  for (const k in attrs || {}) e.setAttribute(k, attrs[k]);
  if (text !== undefined) e.textContent = text;
  return e;
}

function svg(tag, attrs) {
  const e = document.createElementNS("http://www.w3.org/2000/svg", tag);
  for (const k in attrs) e.setAttribute(k, attrs[k]);
  return e;
}

function floatValues(u) {
  return series.map(s => {
    const m = /^(\w+)\[(\d+)\]$/.exec(s);
    const f = m && u.readings[m[1]];
    return Array.isArray(f) ? f[Number(m[2])] : null;
  });
}

function remember(u) {
  const t = u.last_published_seconds;
  if (!t || seen[u.unit] === t) return;
  seen[u.unit] = t;
  const h = history[u.unit] || (history[u.unit] = []);
  if (h.length && h[h.length - 1][0] >= t) return;
  h.push([t].concat(floatValues(u)));
  while (h.length && h[0][0] < t - HOUR) h.shift();
}

function chart(unit, field, now) {
  const box = el("div", {class: "chart"});
  box.appendChild(el("h3", {}, field));
  const idx = [];
  series.forEach((s, i) => { if (s.startsWith(field + "[")) idx.push(i); });
  const pts = (history[unit] || []).filter(p => p[0] >= now - HOUR);
  let lo = Infinity, hi = -Infinity;
  for (const p of pts) for (const i of idx) { const v = p[i + 1]; if (v !== null) { lo = Math.min(lo, v); hi = Math.max(hi, v); } }
  const W = 600, H = 150, L = 40, B = 16;
  const g = svg("svg", {viewBox: `0 0 ${W} ${H}`, preserveAspectRatio: "none", "data-points": String(pts.length)});
  if (!isFinite(lo)) { lo = 0; hi = 1; }
  if (hi - lo < 1e-9) { lo -= 1; hi += 1; }
  const x = t => L + (W - L - 4) * (t - (now - HOUR)) / HOUR;
  const y = v => 4 + (H - B - 8) * (hi - v) / (hi - lo);
  for (const [v, label] of [[hi, hi], [lo, lo]]) {
    g.appendChild(svg("line", {x1: L, x2: W - 4, y1: y(v), y2: y(v), stroke: "#e0e0e0"}));
    const t = svg("text", {x: 2, y: y(v) + 4, "font-size": 11, fill: "#5f6368"});
    t.textContent = Number(label.toFixed(1)).toString();
    g.appendChild(t);
  }
  for (const [ago, label] of [[HOUR, "-60 min"], [HOUR / 2, "-30 min"], [0, "now"]]) {
    const t = svg("text", {x: x(now - ago), y: H - 3, "font-size": 11, fill: "#5f6368",
                           "text-anchor": ago === HOUR ? "start" : ago === 0 ? "end" : "middle"});
    t.textContent = label;
    g.appendChild(t);
  }
  const legend = el("div", {class: "legend"});
  idx.forEach((i, k) => {
    const c = COLORS[k % COLORS.length];
    const d = pts.filter(p => p[i + 1] !== null).map(p => `${x(p[0]).toFixed(1)},${y(p[i + 1]).toFixed(1)}`).join(" ");
    if (d) g.appendChild(svg("polyline", {points: d, fill: "none", stroke: c, "stroke-width": 1.5}));
    const s = el("span", {}, `■ ${series[i]}`);
    s.style.color = c;
    legend.appendChild(s);
  });
  box.appendChild(g);
  box.appendChild(legend);
  return box;
}

function unitSection(u, now) {
  const s = el("section", {class: "unit", "data-unit": u.unit});
  const h = el("h2", {}, `unit ${u.unit}`);
  const state = u.up ? ["up", "up"] : u.stale ? ["down", "stale"] : !u.line_up ? ["down", "line lost"] : ["wait", "waiting"];
  h.appendChild(el("span", {class: "badge " + state[0], id: `state-${u.unit}`}, state[1]));
  s.appendChild(h);
  s.appendChild(el("div", {class: "sub"},
    `address ${u.address} · ${u.port} · ${u.baud} baud · last published ${u.last_published || "never"}`));
  const cols = el("div", {class: "cols"});

  const rt = el("table", {class: "readings"});
  rt.appendChild(el("tr")).append(el("th", {}, "field"), el("th", {}, "values, by index"));
  for (const field in u.readings) {
    const v = u.readings[field];
    const cell = el("td", {class: "values"});
    (Array.isArray(v) ? v : [v]).forEach((x, i) => {
      cell.appendChild(el("span", {class: "reading", "data-field": field, "data-index": String(i),
                                  title: `${field}[${i}]`}, x === null ? "–" : String(x)));
    });
    const tr = el("tr");
    tr.append(el("td", {}, field), cell);
    rt.appendChild(tr);
  }
  if (!Object.keys(u.readings).length) rt.appendChild(el("tr")).appendChild(el("td", {class: "none", colspan: 2}, "no record yet"));
  cols.appendChild(rt);

  const right = el("div");
  const at = el("table", {class: "alarms"});
  at.appendChild(el("tr")).append(el("th", {}, "active alarm"), el("th", {}, "key"), el("th", {}, "level"));
  for (const a of u.alarms) {
    const tr = el("tr", {class: `alarm level${a.level}`, "data-key": a.key});
    tr.append(el("td", {}, `${a.label} (${a.name})`), el("td", {}, a.key), el("td", {}, String(a.level)));
    at.appendChild(tr);
  }
  if (!u.alarms.length) at.appendChild(el("tr")).appendChild(el("td", {class: "none", colspan: 3}, "none"));
  right.appendChild(at);

  const ct = el("table", {class: "counters"});
  const row = (k, v) => { const tr = el("tr"); tr.append(el("th", {}, k), el("td", {"data-counter": k}, v)); ct.appendChild(tr); };
  row("rounds", Object.entries(u.rounds).map(([k, v]) => `${v} ${k}`).join(", "));
  row("requests", Object.entries(u.requests).map(([k, v]) => `${v} ${k}`).join(", "));
  row("controls", `${u.controls.carried_out} carried out, ${u.controls.not_carried_out} not`);
  const c = u.last_control;
  row("last control", c ? `${c.code}${c.value !== undefined ? ":" + c.value : ""} ${c.status_text ? "status " + c.status + " " + c.status_text : (c.why || "")}` : "none");
  right.appendChild(ct);
  cols.appendChild(right);
  s.appendChild(cols);

  const charts = el("div", {class: "charts"});
  const fields = [...new Set(series.map(x => x.replace(/\[\d+\]$/, "")))];
  for (const f of fields) charts.appendChild(chart(u.unit, f, now));
  s.appendChild(charts);
  return s;
}

function linesSection(lines) {
  const s = el("section", {class: "lines"});
  const t = el("table");
  t.appendChild(el("tr")).append(el("th", {}, "line"), el("th", {}, "state"), el("th", {}, "losses"),
    el("th", {}, "late answers"), el("th", {}, "refused frames"));
  for (const l of lines) {
    const refused = Object.entries(l.refused_frames).filter(([, v]) => v).map(([k, v]) => `${k} ${v}`).join(", ") || "0";
    t.appendChild(el("tr")).append(el("td", {}, l.port), el("td", {}, l.up ? "open" : "lost"),
      el("td", {}, String(l.losses)), el("td", {}, String(l.late_answers)), el("td", {}, refused));
  }
  s.appendChild(t);
  return s;
}

function render(st) {
  document.getElementById("tool").textContent = `version ${st.tool.version} · plugin ${st.tool.plugin}`;
  document.getElementById("updated").textContent = `updated ${st.time}`;
  const now = Date.now() / 1000;
  const main = document.getElementById("units");
  const parts = st.units.map(u => { remember(u); return unitSection(u, now); });
  parts.push(linesSection(st.lines));
  main.replaceChildren(...parts);
}

async function refresh() {
  try {
    const r = await fetch("/api/status", {cache: "no-store"});
    if (!r.ok) throw new Error(`status ${r.status}`);
    render(await r.json());
    document.getElementById("error").textContent = "";
  } catch (e) {
    document.getElementById("error").textContent = `not reachable: ${e.message}`;
  }
  setTimeout(refresh, 2000);
}

async function start() {
  try {
    const r = await fetch("/api/history", {cache: "no-store"});
    const h = await r.json();
    series = h.series;
    for (const u of h.units) history[u.unit] = u.points;
  } catch (e) {
    document.getElementById("error").textContent = `no history: ${e.message}`;
  }
  refresh();
}
start();
</script>
</body>
</html>
)PAGE";

}  // namespace tool
