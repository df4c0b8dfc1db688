// grellix admin page. Everything it shows comes from the agent's own routes; the DOM is built
// with element calls and text nodes only, never from HTML strings.

const MAX_LOG_EVENTS = 5000;
const TOKEN = new URLSearchParams(window.location.search).get("token") || "";
const LEVEL_RANK = { debug: 10, info: 20, warn: 30, error: 40 };

function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = value;
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else if (value !== undefined && value !== null) node[key] = value;
  }
  for (const child of children) {
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

async function fetchJSON(path, options = {}) {
  const resp = await fetch(path, { cache: "no-store", ...options });
  if (!resp.ok) {
    const text = (await resp.text()).trim();
    throw new Error(`${resp.status} ${text || resp.statusText}`);
  }
  return resp.json();
}

function isoTime(value) {
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? String(value ?? "—") : d.toISOString();
}

function levelRank(level) {
  return LEVEL_RANK[String(level || "").toLowerCase().replace(/[+-].*$/, "")] || 0;
}

// Badges of the top bar.
function badge(label) {
  const node = el("span", { class: "badge warn", id: `badge-${label.toLowerCase()}`, text: `${label}: …` });
  node.dataset.kind = "warn";
  return {
    node,
    set(kind, text) {
      node.className = `badge ${kind}`;
      node.dataset.kind = kind;
      node.textContent = text;
    },
  };
}

async function pollProbe(path, label, target, pendingIsWarn) {
  try {
    const resp = await fetch(path, { cache: "no-store" });
    const body = (await resp.text()).trim();
    if (resp.ok) {
      target.set("ok", `${label}: ${body || "ok"}`);
    } else {
      const kind = pendingIsWarn && body.toLowerCase().includes("pending") ? "warn" : "bad";
      target.set(kind, `${label}: ${body || `HTTP ${resp.status}`}`);
    }
  } catch {
    target.set("bad", `${label}: error`);
  }
}

// The Logs tab.
function logsTab(connection) {
  const state = {
    events: [],
    paused: null,
    filter: "",
    minRank: 0,
    autoscroll: true,
    showAttrs: false,
    busy: true,
  };
  const view = el("div", { class: "logview", id: "log-lines" });
  const errors = el("div", { class: "error-text" });
  const levelSelect = el("select", { disabled: true }, ["debug", "info", "warn"].map((l) => el("option", { value: l, text: l })));
  levelSelect.value = "info";
  const levelNote = el("span", { class: "muted" });
  const applyButton = el("button", { text: "Apply", disabled: true });

  function fail(step, err) {
    errors.append(el("div", { text: `error ${step}: ${err.message || err}` }));
  }

  function line(ev) {
    const attrs = ev.attrs || {};
    const parts = [isoTime(ev.time), String(ev.level || "").toUpperCase()];
    if (attrs.component) parts.push(`[${attrs.component}]`);
    parts.push(ev.message);
    const extra = [
      ["req", attrs.request_id],
      ["ts", attrs.tunnel_request_id],
      ["sess", attrs.session_id],
      ["error", attrs.error === undefined ? undefined : JSON.stringify(attrs.error)],
      ["retry_in_ms", attrs.retry_in_ms],
      ["poll_timeout_ms", attrs.poll_timeout_ms],
    ];
    for (const [k, v] of extra) if (v !== undefined) parts.push(`${k}=${v}`);
    if (state.showAttrs && ev.attrs) parts.push(JSON.stringify(ev.attrs));
    return parts.join(" ");
  }

  function render() {
    const source = state.paused || state.events;
    const needle = state.filter.toLowerCase();
    view.replaceChildren();
    for (const ev of source) {
      if (state.minRank && levelRank(ev.level) < state.minRank) continue;
      const text = line(ev);
      const full = ev.attrs ? `${text} ${JSON.stringify(ev.attrs)}` : text;
      if (needle && !full.toLowerCase().includes(needle)) continue;
      const kind = String(ev.level || "").toLowerCase().replace(/[+-].*$/, "");
      view.append(el("div", { class: `logline ${kind}`, text }));
    }
    if (state.autoscroll && !state.paused) view.scrollTop = view.scrollHeight;
  }

  function add(events) {
    state.events.push(...events);
    if (state.events.length > MAX_LOG_EVENTS) state.events.splice(0, state.events.length - MAX_LOG_EVENTS);
    render();
  }

  function showLevel(doc) {
    const levels = doc.supported_levels || ["debug", "info", "warn"];
    levelSelect.replaceChildren(...levels.map((l) => el("option", { value: l, text: l })));
    levelSelect.value = doc.level;
    levelNote.textContent = `runtime log level: ${doc.level}`;
  }

  function setBusy(busy) {
    state.busy = busy;
    levelSelect.disabled = busy;
    applyButton.disabled = busy || !TOKEN;
  }

  applyButton.addEventListener("click", async () => {
    setBusy(true);
    try {
      showLevel(
        await fetchJSON("/api/log-level", {
          method: "PUT",
          headers: { "Content-Type": "application/json", "X-Grellix-Token": TOKEN },
          body: JSON.stringify({ level: levelSelect.value }),
        }),
      );
    } catch (err) {
      fail("updating the runtime level", err);
    }
    setBusy(false);
  });

  const pause = el("button", { text: "Pause" });
  pause.addEventListener("click", () => {
    state.paused = state.paused ? null : [...state.events];
    pause.textContent = state.paused ? "Resume" : "Pause";
    render();
  });
  const checkbox = (label, initial, onChange) => {
    const box = el("input", { type: "checkbox", checked: initial });
    box.addEventListener("change", () => onChange(box.checked));
    return el("label", {}, [box, ` ${label}`]);
  };
  const filter = el("input", { type: "text", placeholder: "filter" });
  filter.addEventListener("input", () => {
    state.filter = filter.value;
    render();
  });
  const levelFilter = el("select", {}, [
    el("option", { value: "0", text: "all levels" }),
    el("option", { value: "10", text: "debug and above" }),
    el("option", { value: "20", text: "info and above" }),
    el("option", { value: "30", text: "warn and above" }),
    el("option", { value: "40", text: "error only" }),
  ]);
  levelFilter.addEventListener("change", () => {
    state.minRank = Number(levelFilter.value);
    render();
  });

  const panel = el("section", { class: "card", id: "panel-logs" }, [
    el("div", { class: "controls" }, [
      checkbox("autoscroll", true, (v) => {
        state.autoscroll = v;
        render();
      }),
      checkbox("show attrs", false, (v) => {
        state.showAttrs = v;
        render();
      }),
      pause,
      el("button", {
        text: "Clear",
        onclick: () => {
          state.events = [];
          state.paused = state.paused ? [] : null;
          render();
        },
      }),
    ]),
    el("div", { class: "controls" }, [
      filter,
      levelFilter,
      el("label", {}, ["runtime level ", levelSelect]),
      applyButton,
      levelNote,
    ]),
    errors,
    view,
  ]);

  async function start() {
    const [recent, level] = await Promise.allSettled([
      fetchJSON("/api/logs?limit=500"),
      fetchJSON("/api/log-level"),
    ]);
    if (recent.status === "fulfilled") add(recent.value.events || []);
    else fail("loading initial logs", recent.reason);
    if (level.status === "fulfilled") showLevel(level.value);
    else fail("loading the runtime level", level.reason);
    setBusy(false);
    try {
      const stream = new EventSource("/api/logs/stream");
      stream.addEventListener("open", () => connection.set("ok", "Logs: connected"));
      stream.addEventListener("error", () => connection.set("warn", "Logs: connecting"));
      stream.addEventListener("log", (msg) => {
        try {
          add([JSON.parse(msg.data)]);
        } catch {
          // a frame that is not an event is ignored
        }
      });
    } catch (err) {
      fail("starting the log stream", err);
    }
  }

  return { panel, start };
}

function main() {
  const mount = document.getElementById("app");
  if (!mount) throw new Error("grellix: mount element #app is missing");

  const health = badge("Health");
  const ready = badge("Ready");
  const connection = badge("Logs");
  connection.set("warn", "Logs: connecting");

  const logs = logsTab(connection);
  const tabs = [{ id: "logs", label: "Logs", panel: logs.panel }];
  const tabButtons = tabs.map((t) => el("button", { class: "tab", text: t.label, onclick: () => select(t.id, true) }));
  const content = el("main", {}, tabs.map((t) => t.panel));

  function select(id, fromClick) {
    const chosen = tabs.find((t) => t.id === id) || tabs[0];
    tabs.forEach((t, i) => {
      t.panel.hidden = t !== chosen;
      tabButtons[i].classList.toggle("active", t === chosen);
    });
    if (fromClick) history.replaceState(null, "", `${location.pathname}${location.search}#${chosen.id}`);
  }

  mount.replaceChildren(
    el("header", { class: "topbar" }, [
      el("span", { class: "brand", text: "grellix" }),
      el("span", { class: "subtitle", text: "admin UI at / and /ui" }),
      el("span", { class: "badges" }, [health.node, ready.node, connection.node]),
    ]),
    el("nav", { class: "tabs" }, [...tabButtons, el("a", { href: "/metrics", target: "_blank", rel: "noopener", text: "/metrics" })]),
    content,
  );
  select(location.hash.slice(1), false);
  window.addEventListener("hashchange", () => select(location.hash.slice(1), false));

  const probes = () => {
    pollProbe("/healthz", "Health", health, false);
    pollProbe("/readyz", "Ready", ready, true);
  };
  probes();
  setInterval(probes, 5000);
  logs.start();
}

main();
