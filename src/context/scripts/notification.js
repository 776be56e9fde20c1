// Notification helpers on desktopBridge.notification.
(function () {
  "use strict";
  var bridge = window.desktopBridge;
  if (!bridge) return;
  bridge.notification = Object.freeze({
    isPermissionGranted: function () {
      return bridge.invoke("plugin:notification|is_permission_granted");
    },
    requestPermission: function () {
      return bridge.invoke("plugin:notification|request_permission");
    },
    // options: a title text, or {title, body, sound, silent, extra}.
    sendNotification: function (options) {
      var request = typeof options === "string" ? { title: options } : options;
      return bridge.invoke("plugin:notification|notify", { options: request });
    }
  });
})();
