// The page of qsm.serve: lists the models, sends SMILES or a file to the JSON
// API and shows the answers as a sortable table. Every text that comes from a
// model, a file or the user goes into the page as text (textContent), never as
// markup; pictures go in as data URLs of <img> elements, where nothing runs.
"use strict";

const API = "/api/v1";
const SVG = "http://www.w3.org/2000/svg";
const LINK_LIMIT = 2000; // longest query string offered as a link to the results
const VERDICTS = {
  inside95: ["inside 95 %", 0],
  inside99: ["inside 99 %", 1],
  outside: ["outside", 2],
  "": ["not tested", 3],
};

const state = { models: [], current: null, rows: [], columns: [], sort: { key: "index", dir: 1 } };

function $(id) { return document.getElementById(id); }

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") node.className = v;
    else node.setAttribute(k, v);
  }
  for (const c of children) node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return node;
}

function svg(tag, attrs) {
  const node = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, v);
  return node;
}

function fmt(v, digits) {
  if (v === null || v === undefined) return "n/a";
  if (Math.abs(v) >= 1e30) return "huge";
  return String(Number(v.toPrecision(digits || 4)));
}

function status(text, isError) {
  const s = $("status");
  s.textContent = text;
  s.className = isError ? "error" : "";
}

// -- models -------------------------------------------------------------------

async function loadModels() {
  const response = await fetch(API + "/models");
  const data = await response.json();
  state.models = data.models;
  const list = $("models");
  const select = $("model");
  list.replaceChildren();
  select.replaceChildren();
  for (const m of data.models) {
    const what = m.kind === "continuous" ? m.method + ", " + (m.header || "value")
                                         : m.method + ", categories " + (m.categories || []).join(", ");
    list.append(el("li", {},
      el("b", {}, m.name), " ", el("span", { class: "meta" }, "(" + what + ") "),
      el("span", { class: "id" }, m.id), " \u2014 ",
      el("a", { href: m.card, target: "_blank", rel: "noopener" }, "model card"),
      m.smiles ? "" : el("span", { class: "meta" }, " \u2014 rows of inputs only, through the API")));
    select.append(el("option", { value: m.id }, m.name + " (" + m.id + ")"));
  }
  select.addEventListener("change", modelChanged);
  modelChanged();
}

function selectedModel() {
  return state.models.find((m) => m.id === $("model").value);
}

function modelChanged() {
  const m = selectedModel();
  const note = $("model-note");
  note.hidden = !m || m.smiles;
  note.textContent = m && !m.smiles ? "This model cannot score molecules: " + m.smiles_problem : "";
}

// -- queries ------------------------------------------------------------------

function parseLines(text) {
  const lines = [];
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (!line) continue;
    const space = line.search(/\s/);
    lines.push(space < 0 ? { smiles: line, name: "" } : { smiles: line.slice(0, space), name: line.slice(space).trim() });
  }
  return lines;
}

async function submit(event) {
  if (event) event.preventDefault();
  const model = selectedModel();
  if (!model) return;
  const file = $("file").files[0];
  const button = $("submit");
  button.disabled = true;
  status("Scoring\u2026");
  try {
    let response, lines = null;
    if (file) {
      const form = new FormData();
      form.append("model", model.id);
      form.append("pictures", "true");
      form.append("file", file, file.name);
      response = await fetch(API + "/predict-file", { method: "POST", body: form });
    } else {
      lines = parseLines($("smiles").value);
      if (!lines.length) { status("Paste SMILES or choose a file first.", true); return; }
      response = await fetch(API + "/predict", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ model: model.id, smiles: lines.map((l) => l.smiles), pictures: true }),
      });
    }
    const data = await response.json();
    if (!response.ok) { status(data.error || response.statusText, true); return; }
    const rows = data.results.map((item, i) => ({
      index: i + 1,
      name: item.name !== undefined ? item.name : lines[i].name,
      smiles: item.smiles || (lines ? lines[i].smiles : ""),
      item,
    }));
    show(model, rows);
    shareLink(model, file ? null : $("smiles").value);
    const bad = rows.filter((r) => r.item.error).length;
    status(rows.length + " molecule" + (rows.length === 1 ? "" : "s") + " scored with " + model.name +
           (bad ? "; " + bad + " could not be scored" : "") + (file ? " (file " + file.name + ")" : ""));
  } catch (e) {
    status("The server did not answer: " + e.message, true);
  } finally {
    button.disabled = false;
  }
}

function shareLink(model, text) {
  const link = $("share");
  if (text === null) {
    // A file's molecules are not in the address: drop an earlier query.
    link.hidden = true;
    history.replaceState(null, "", location.pathname);
    return;
  }
  const query = "?" + new URLSearchParams({ model: model.id, smiles: text.trim() }).toString();
  link.hidden = query.length > LINK_LIMIT;
  if (!link.hidden) {
    link.href = query;
    history.replaceState(null, "", query);
  }
}

// -- the table ----------------------------------------------------------------

function columnsFor(model) {
  const cont = model.kind === "continuous";
  return [
    { key: "index", title: "#" },
    { key: "name", title: "Molecule" },
    { key: null, title: "Structure" },
    cont ? { key: "value", title: "Value" + (model.units ? " (" + model.units + ")" : "") }
         : { key: "category", title: "Category" },
    cont ? { key: "uncertainty", title: "\u00b1 Uncertainty" } : { key: "score", title: "Score" },
    { key: "verdict", title: "Domain" },
    { key: "t2", title: "T\u00b2 against its 95 % and 99 % limits" },
  ];
}

function sortValue(row, key) {
  const it = row.item;
  if (key === "index") return row.index;
  if (key === "name") return (row.name || row.smiles).toLowerCase();
  if (it.error) return null; // molecules without results go last, whatever the direction
  if (key === "verdict") return VERDICTS[it.verdict || ""][1];
  if (key === "category") return it.category;
  if (key === "score") return it.scores[it.category];
  return it[key];
}

function sortRows() {
  const { key, dir } = state.sort;
  state.rows.sort((a, b) => {
    const x = sortValue(a, key), y = sortValue(b, key);
    if (x === null || x === undefined) return y === null || y === undefined ? a.index - b.index : 1;
    if (y === null || y === undefined) return -1;
    const c = typeof x === "string" ? x.localeCompare(y) : x - y;
    return c !== 0 ? c * dir : a.index - b.index;
  });
}

function show(model, rows) {
  state.current = model;
  state.rows = rows;
  state.columns = columnsFor(model);
  state.sort = { key: "index", dir: 1 };
  $("results-section").hidden = false;
  render();
}

function render() {
  const head = document.querySelector("#results thead tr");
  head.replaceChildren();
  for (const c of state.columns) {
    const th = el("th", c.key ? { "data-key": c.key } : {}, c.title);
    if (c.key) {
      th.classList.add("sortable");
      if (state.sort.key === c.key) th.classList.add(state.sort.dir > 0 ? "asc" : "desc");
      th.addEventListener("click", () => {
        state.sort = { key: c.key, dir: state.sort.key === c.key ? -state.sort.dir : 1 };
        sortRows();
        render();
      });
    }
    head.append(th);
  }
  const body = document.querySelector("#results tbody");
  body.replaceChildren(...state.rows.map(rowElement));
  const csv = toCsv();
  $("download").href = "data:text/csv;charset=utf-8," + encodeURIComponent(csv);
}

function rowElement(row) {
  const it = row.item;
  const tr = el("tr", { "data-index": String(row.index) });
  tr.append(el("td", { class: "n" }, row.index));
  const mol = el("td", { class: "mol" });
  if (row.name) mol.append(el("div", { class: "name" }, row.name));
  mol.append(el("div", { class: "smiles" }, row.smiles));
  tr.append(mol);
  const pic = el("td", { class: "pic" });
  if (it.picture) {
    pic.append(el("img", { src: "data:image/svg+xml;charset=utf-8," + encodeURIComponent(it.picture),
                           alt: "structure of " + (row.name || row.smiles) }));
  }
  tr.append(pic);
  if (it.error) {
    tr.classList.add("error");
    tr.append(el("td", { class: "message", colspan: "4" }, it.error));
    return tr;
  }
  if (state.current.kind === "continuous") {
    const v = el("td", { class: "n value", "data-value": String(it.value) }, fmt(it.value));
    tr.append(v);
    const u = it.uncertainty;
    tr.append(el("td", { class: "n uncertainty", "data-value": String(u) },
                 u !== null && Math.abs(u) >= 1e30 ? "unbounded" : "\u00b1 " + fmt(u)));
  } else {
    const cat = el("td", { class: "category", "data-value": it.category }, el("div", { class: "top" }, it.category));
    const scores = el("div", { class: "scores" });
    scores.append(Object.entries(it.scores).map(([c, s]) => c + " " + fmt(s, 3)).join(" \u00b7 "));
    cat.append(scores);
    tr.append(cat);
    const s = it.scores[it.category];
    tr.append(el("td", { class: "n score", "data-value": String(s) }, fmt(s, 3)));
  }
  const verdict = VERDICTS[it.verdict || ""];
  tr.append(el("td", { class: "verdict", "data-value": it.verdict || "" },
               el("span", { class: "badge " + (it.verdict || "untested") }, verdict[0])));
  tr.append(t2Cell(it));
  return tr;
}

// T² as a bar on a scale that shows both limits: amber at 95 %, red at 99 %.
function t2Cell(it) {
  const td = el("td", { class: "t2", "data-value": String(it.t2) });
  if (it.t2 === null || it.t2 === undefined) {
    td.append(el("span", { class: "caption" }, "no T\u00b2 test"));
    return td;
  }
  const limits = [it.limit95, it.limit99].filter((x) => x !== null && x !== undefined);
  const top = Math.max(it.t2, ...limits) * 1.15 || 1;
  const width = 160, x = (v) => 2 + (width - 4) * Math.min(v, top) / top;
  const picture = svg("svg", { width: String(width), height: "18", viewBox: "0 0 " + width + " 18",
                               role: "img", "aria-label": "T\u00b2 against its limits" });
  picture.append(svg("rect", { x: "2", y: "5", width: String(width - 4), height: "8", fill: "#eef2f6" }));
  const colour = { inside95: "#2f9e44", inside99: "#f08c00", outside: "#c92a2a" }[it.verdict] || "#7b8794";
  picture.append(svg("rect", { x: "2", y: "5", width: String(Math.max(1, x(it.t2) - 2)), height: "8", fill: colour }));
  if (it.limit95 !== null) picture.append(svg("line", { x1: x(it.limit95), x2: x(it.limit95), y1: "1", y2: "17", stroke: "#f08c00", "stroke-width": "2" }));
  if (it.limit99 !== null) picture.append(svg("line", { x1: x(it.limit99), x2: x(it.limit99), y1: "1", y2: "17", stroke: "#c92a2a", "stroke-width": "2" }));
  td.append(picture);
  td.append(el("div", { class: "caption" },
               "T\u00b2 " + fmt(it.t2, 3) + " \u00b7 95 % " + fmt(it.limit95, 3) + " \u00b7 99 % " + fmt(it.limit99, 3)));
  return td;
}

// -- CSV ----------------------------------------------------------------------

function csvCell(v) {
  if (v === null || v === undefined) return "";
  let s = String(v);
  // A text cell that a spreadsheet would take for a formula is kept as text.
  if (typeof v === "string" && /^[=+\-@\t\r]/.test(s)) s = "'" + s;
  return /[",\r\n]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
}

function toCsv() {
  const model = state.current;
  const cont = model.kind === "continuous";
  const header = ["index", "name", "smiles"].concat(cont ? ["value", "uncertainty"] : ["category"].concat(model.categories),
                                                    ["t2", "t2_limit95", "t2_limit99", "domain", "error"]);
  const lines = [header.map(csvCell).join(",")];
  for (const r of state.rows) {
    const it = r.item;
    const ok = !it.error;
    const numbers = cont ? [ok ? it.value : null, ok ? it.uncertainty : null]
                         : [ok ? it.category : null].concat(model.categories.map((c) => (ok ? it.scores[c] : null)));
    lines.push([r.index, r.name, r.smiles].concat(numbers, [it.t2, it.limit95, it.limit99, ok ? it.verdict : null, it.error])
                 .map(csvCell).join(","));
  }
  return lines.join("\r\n") + "\r\n";
}

// -- start --------------------------------------------------------------------

async function start() {
  $("query").addEventListener("submit", submit);
  $("clear").addEventListener("click", () => {
    $("smiles").value = "";
    $("file").value = "";
    $("results-section").hidden = true;
    history.replaceState(null, "", location.pathname);
    status("");
  });
  try {
    await loadModels();
  } catch (e) {
    status("Cannot list the models: " + e.message, true);
    return;
  }
  // A shared link: the model and the molecules are in the query.
  const query = new URLSearchParams(location.search);
  if (query.has("model") && state.models.some((m) => m.id === query.get("model"))) {
    $("model").value = query.get("model");
    modelChanged();
  }
  if (query.has("smiles")) {
    $("smiles").value = query.get("smiles");
    submit();
  }
}

document.addEventListener("DOMContentLoaded", start);
