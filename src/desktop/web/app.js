// Polls the state document and shows it as it comes. The full interface replaces this page.
"use strict";

(function () {
  const meta = (name) => document.querySelector(`meta[name="${name}"]`).content;
  const token = meta("vezed-token");
  const native = meta("vezed-native") === "true";
  document.getElementById("version").textContent = meta("vezed-version") + (native ? "" : " (browser)");

  const status = document.getElementById("status");
  const view = document.getElementById("state");

  function busy(state) {
    return state.sync.running || state.flash.active;
  }

  async function poll() {
    let wait = 3000;
    try {
      const res = await fetch("api/state", { headers: { "X-Vezed-Token": token }, cache: "no-store" });
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      const state = await res.json();
      view.textContent = JSON.stringify(state, null, 2);
      status.textContent = `${new Date().toLocaleTimeString()}`;
      wait = busy(state) ? 700 : 4000;
    } catch (err) {
      status.textContent = `无法读取状态 / Cannot read the state: ${err.message}`;
    }
    setTimeout(poll, wait);
  }

  poll();
})();
