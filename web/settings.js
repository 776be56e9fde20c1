(function () {
  "use strict";

  const STATUS_MS = 2200;
  const CONNECTED_PREFIX = "Connected to ";

  // The build writes the service's host into the markup only, so this script (and with it
  // its content-security hash) is the same for every build; the three tables take the host
  // from the English text there before it is replaced.
  function markupHost() {
    const element = document.querySelector('[data-i18n="connected"]');
    const text = element ? element.textContent.trim() : "";
    return text.startsWith(CONNECTED_PREFIX) ? text.slice(CONNECTED_PREFIX.length) : text;
  }

  const host = markupHost();

  const messages = {
    en: {
      title: "Settings",
      subtitle: "Control how the app behaves on this computer.",
      startupTitle: "Startup and windows",
      startupSubtitle: "Keep QMR close without getting in your way.",
      autostart: "Launch at login",
      autostartSub: "Start QMR when you sign in to your computer.",
      closeToTray: "Close to system tray",
      closeToTraySub: "Keep chat and notifications connected after closing the window.",
      notificationsTitle: "Notifications",
      notificationsSubtitle: "Use native system notifications for account and chat updates.",
      notifications: "Native notifications",
      notificationsSub: "Show updates even while the main window is hidden.",
      notificationSound: "Notification sound",
      notificationSoundSub: "Use the system notification sound when supported.",
      connected: CONNECTED_PREFIX + host,
      open: "Open QMR",
      saved: "Saved",
      saveError: "Could not save settings.",
      loadError: "Could not load settings.",
      bridgeError: "Desktop bridge is unavailable.",
      version: "Version",
    },
    ru: {
      title: "Настройки",
      subtitle: "Настройте поведение приложения на этом компьютере.",
      startupTitle: "Запуск и окна",
      startupSubtitle: "Держите QMR рядом, не отвлекаясь на лишние окна.",
      autostart: "Запускать при входе",
      autostartSub: "Открывать QMR при входе в систему.",
      closeToTray: "Закрывать в трей",
      closeToTraySub: "Оставлять чат и уведомления подключенными после закрытия окна.",
      notificationsTitle: "Уведомления",
      notificationsSubtitle: "Получайте обновления аккаунта и чата через систему.",
      notifications: "Системные уведомления",
      notificationsSub: "Показывать обновления, даже когда главное окно скрыто.",
      notificationSound: "Звук уведомлений",
      notificationSoundSub: "Использовать системный звук, если он поддерживается.",
      connected: "Подключено к " + host,
      open: "Открыть QMR",
      saved: "Сохранено",
      saveError: "Не удалось сохранить настройки.",
      loadError: "Не удалось загрузить настройки.",
      bridgeError: "Связь с приложением недоступна.",
      version: "Версия",
    },
    es: {
      title: "Ajustes",
      subtitle: "Controla cómo se comporta la aplicación en este equipo.",
      startupTitle: "Inicio y ventanas",
      startupSubtitle: "Mantén QMR cerca sin ventanas innecesarias.",
      autostart: "Abrir al iniciar sesión",
      autostartSub: "Inicia QMR cuando entres en el equipo.",
      closeToTray: "Cerrar a la bandeja",
      closeToTraySub: "Mantiene conectados el chat y las notificaciones al cerrar la ventana.",
      notificationsTitle: "Notificaciones",
      notificationsSubtitle: "Usa notificaciones del sistema para el chat y la cuenta.",
      notifications: "Notificaciones nativas",
      notificationsSub: "Muestra novedades aunque la ventana principal esté oculta.",
      notificationSound: "Sonido de notificación",
      notificationSoundSub: "Usa el sonido del sistema cuando sea compatible.",
      connected: "Conectado a " + host,
      open: "Abrir QMR",
      saved: "Guardado",
      saveError: "No se pudieron guardar los ajustes.",
      loadError: "No se pudieron cargar los ajustes.",
      bridgeError: "El puente de escritorio no está disponible.",
      version: "Versión",
    },
  };

  const status = document.querySelector("[data-save-state]");
  let timer = null;
  const language = pageLanguage();
  document.documentElement.setAttribute("lang", language);

  // The bridge is read once; invoke is called on its own, apart from the object.
  const bridge = window.desktopBridge;
  const invoke = bridge && typeof bridge.invoke === "function" ? bridge.invoke : null;

  // Only the first preferred language counts: German, then Russian, gives English.
  function pageLanguage() {
    const preferred = navigator.languages;
    let tag = preferred && preferred.length > 0 && preferred[0] ? preferred[0] : "";
    if (!tag) tag = navigator.language || "en";
    const base = String(tag).toLowerCase().split("-")[0];
    return base === "ru" || base === "es" ? base : "en";
  }

  function entry(table, key) {
    return Object.hasOwn(table, key) ? table[key] : "";
  }

  // The page language's text, else the English one, else the key itself.
  function message(key) {
    return entry(messages[language], key) || entry(messages.en, key) || key;
  }

  // A promise of the command's reply; a bridge that throws counts as a rejection.
  function call(command, args) {
    return new Promise((resolve) => {
      resolve(args === undefined ? invoke(command) : invoke(command, args));
    });
  }

  function setStatus(text, isError) {
    if (timer !== null) clearTimeout(timer);
    status.textContent = text;
    status.classList.toggle("is-error", isError === true);
    timer = setTimeout(() => {
      timer = null;
      status.textContent = "";
    }, STATUS_MS);
  }

  function checkboxes() {
    return Array.from(document.querySelectorAll("[data-setting]"));
  }

  // Setting checked from script fires no change event, so applying a reply never saves.
  function apply(record) {
    if (record === null || typeof record !== "object") throw new TypeError("no settings");
    const boxes = checkboxes();
    for (const key of Object.keys(record)) {
      const box = boxes.find((candidate) => candidate.getAttribute("data-setting") === key);
      if (box) box.checked = Boolean(record[key]);
    }
  }

  // The checkboxes are the page's only record of the settings.
  function controls() {
    const settings = {};
    for (const box of checkboxes()) {
      settings[box.getAttribute("data-setting")] = box.checked;
    }
    return settings;
  }

  // Only an enabled switch fires change, so the bridge is there and the state has been read.
  function save() {
    call("desktop_save_settings", { settings: controls() })
      .then((record) => {
        apply(record);
        setStatus(message("saved"), false);
      })
      .catch(() => setStatus(message("saveError"), true));
  }

  // The switches come disabled in the markup and are enabled only once the stored settings
  // are on them: a click before that would save the drawn values over the user's own. A reply
  // that lacks a switch's value is a failed load, and the switches stay disabled.
  function load() {
    call("desktop_get_state")
      .then((state) => {
        const boxes = checkboxes();
        const settings = state.settings;
        if (!boxes.every((box) => Object.hasOwn(settings, box.getAttribute("data-setting"))))
          throw new TypeError("incomplete settings");
        apply(settings);
        document.querySelector("[data-version]").textContent =
          message("version") + " " + state.version + " - " + state.platform;
        for (const box of boxes) box.disabled = false;
      })
      .catch(() => setStatus(message("loadError"), true));
  }

  function openSite() {
    if (!invoke) return;
    // A failure (say, the main window is gone) is not the settings page's to report.
    call("desktop_open_path", { path: "/" }).catch(() => {});
  }

  for (const element of document.querySelectorAll("[data-i18n]")) {
    element.textContent = message(element.getAttribute("data-i18n"));
  }

  document.addEventListener("change", (event) => {
    if (event.target instanceof Element && event.target.matches("[data-setting]")) save();
  });
  const openButton = document.querySelector("[data-open-site]");
  if (openButton) openButton.addEventListener("click", openSite);

  if (!invoke) {
    setStatus(message("bridgeError"), true);
    return;
  }
  load();
})();
