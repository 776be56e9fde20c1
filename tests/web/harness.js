// Injected at document start, before the page's own script. The runner defines
// `qmrCase` ({ bridge, navigator, markup }) in front of this file.
(function () {
  "use strict";

  const realSetTimeout = window.setTimeout.bind(window);
  const problems = [];

  // Everything the policy blocks and every uncaught error counts against the case.
  document.addEventListener("securitypolicyviolation", (event) => {
    problems.push("policy violation: " + event.violatedDirective + " " + event.blockedURI);
  });
  window.addEventListener("error", (event) => problems.push("error: " + event.message));
  window.addEventListener("unhandledrejection", (event) => {
    problems.push("unhandled rejection: " + String(event.reason));
  });

  // Language information the engine's own setting cannot express (none at all, or a
  // POSIX-style tag that the engine would normalise).
  if (qmrCase.navigator) {
    const { languages, language } = qmrCase.navigator;
    Object.defineProperty(Navigator.prototype, "languages", { get: () => languages });
    Object.defineProperty(Navigator.prototype, "language", { get: () => language });
  }

  // A virtual clock for the page's timers, so the status line is tested without waiting.
  const clock = { now: 0, nextId: 1, pending: new Map() };
  window.setTimeout = (fn, delay) => {
    const id = clock.nextId++;
    clock.pending.set(id, { due: clock.now + (Number(delay) || 0), fn });
    return id;
  };
  window.clearTimeout = (id) => clock.pending.delete(id);
  function advance(ms) {
    const end = clock.now + ms;
    for (;;) {
      let next = null;
      for (const [id, timer] of clock.pending) {
        if (timer.due <= end && (next === null || timer.due < clock.pending.get(next).due)) next = id;
      }
      if (next === null) break;
      const timer = clock.pending.get(next);
      clock.pending.delete(next);
      clock.now = timer.due;
      timer.fn();
    }
    clock.now = end;
  }

  // The fake bridge records every call and leaves its promise for the case to settle.
  const calls = [];
  if (qmrCase.bridge) {
    window.desktopBridge = {
      invoke(command, args) {
        return new Promise((resolve, reject) => {
          calls.push({
            command,
            argCount: arguments.length,
            args: args === undefined ? undefined : JSON.stringify(args),
            resolve,
            reject,
          });
        });
      },
    };
  }

  const host = qmrCase.host;
  const texts = {
    en: { title: "Settings", connected: "Connected to " + host,
          bridgeError: "Desktop bridge is unavailable.", version: "Version" },
    ru: { title: "Настройки", connected: "Подключено к " + host,
          bridgeError: "Связь с приложением недоступна.", version: "Версия" },
    es: { title: "Ajustes", connected: "Conectado a " + host,
          bridgeError: "El puente de escritorio no está disponible.", version: "Versión" },
  };

  const $ = (selector) => document.querySelector(selector);
  const row = (key) => $(`[data-setting="${key}"]`).closest("label");

  function makeTest() {
    const failures = [];
    let checks = 0;
    const t = {
      calls,
      texts,
      advance,
      $,
      eq(actual, expected, what) {
        checks++;
        const a = JSON.stringify(actual);
        const e = JSON.stringify(expected);
        if (a !== e) failures.push(`${what}: got ${a}, expected ${e}`);
      },
      later: (fn, ms) => realSetTimeout(fn, ms),
      // Waits (boundedly) for something the engine delivers on its own schedule, such as
      // real key presses; the case's checks follow.
      async until(condition) {
        for (let i = 0; i < 2000 && !condition(); i++) await new Promise((resolve) => realSetTimeout(resolve, 10));
      },
      // Lets the page's promise callbacks run.
      flush: () => new Promise((resolve) => realSetTimeout(resolve, 0)),
      // A user's click on a switch row: the label toggles its checkbox and fires change.
      toggle: async (key) => {
        row(key).click();
        await t.flush();
      },
      settle: async (index, ok, value) => {
        if (ok) calls[index].resolve(value);
        else calls[index].reject(value);
        await t.flush();
      },
      switches: () =>
        Array.from(document.querySelectorAll("[data-setting]"), (box) => box.checked),
      disabled: () =>
        Array.from(document.querySelectorAll("[data-setting]"), (box) => box.disabled),
      status: () => ({ text: $("[data-save-state]").textContent,
                       error: $("[data-save-state]").classList.contains("is-error") }),
      version: () => $("[data-version]").textContent,
      sent: () => calls.map((call) => [call.command, call.args === undefined ? null : JSON.parse(call.args)]),
      markupTexts() {
        const markup = new DOMParser().parseFromString(qmrCase.markup, "text/html");
        return Array.from(markup.querySelectorAll("[data-i18n]"), (element) => element.textContent);
      },
      takeProblems: () => problems.splice(0),
      pageTexts: () => Array.from(document.querySelectorAll("[data-i18n]"), (element) => element.textContent),
    };
    return { t, finish: () => ({ checks, failures: failures.concat(problems) }) };
  }

  window.qmrTest = {
    async run(body) {
      await new Promise((resolve) => realSetTimeout(resolve, 0));
      const { t, finish } = makeTest();
      try {
        await body(t);
      } catch (error) {
        problems.push("case threw: " + (error && error.stack ? error.stack : String(error)));
      }
      await t.flush();  // violation reports arrive as tasks of their own
      return JSON.stringify(finish());
    },
  };
})();
