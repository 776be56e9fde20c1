// Placeholder: attaches the notification helpers to desktopBridge when it exists.
(function () {
  "use strict";
})();
