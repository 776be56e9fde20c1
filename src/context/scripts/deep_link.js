// Placeholder: attaches the deep_link helpers to desktopBridge when it exists.
(function () {
  "use strict";
})();
