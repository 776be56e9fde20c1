// Placeholder: attaches the autostart helpers to desktopBridge when it exists.
(function () {
  "use strict";
})();
