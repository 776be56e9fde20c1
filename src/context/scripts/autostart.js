// Login-start helpers on desktopBridge.autostart.
(function () {
  "use strict";
  var bridge = window.desktopBridge;
  if (!bridge) return;
  bridge.autostart = Object.freeze({
    enable: function () { return bridge.invoke("plugin:autostart|enable"); },
    disable: function () { return bridge.invoke("plugin:autostart|disable"); },
    isEnabled: function () { return bridge.invoke("plugin:autostart|is_enabled"); }
  });
})();
