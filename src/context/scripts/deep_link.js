// Deep-link helpers on desktopBridge.deepLink.
(function () {
  "use strict";
  var bridge = window.desktopBridge;
  if (!bridge) return;
  bridge.deepLink = Object.freeze({
    getCurrent: function () { return bridge.invoke("plugin:deep-link|get_current"); },
    register: function (scheme) {
      return bridge.invoke("plugin:deep-link|register", { protocol: scheme });
    },
    unregister: function (scheme) {
      return bridge.invoke("plugin:deep-link|unregister", { protocol: scheme });
    },
    isRegistered: function (scheme) {
      return bridge.invoke("plugin:deep-link|is_registered", { protocol: scheme });
    },
    // handler(urls): called with the list of URLs of each deep-link event.
    onOpenUrl: function (handler) {
      return bridge.event.listen("deep-link://new-url", function (event) {
        handler(event.payload);
      });
    }
  });
})();
